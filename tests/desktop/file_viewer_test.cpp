// Showing a file in the file manager over a private session bus: a connection of the test owns the
// FileManager1 name and records or refuses what it is asked; without it, the folder is opened, and
// where nothing opens folders the caller hears why.
#include "platform/desktop/file_viewer.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <optional>
#include <vector>

#include "tests/desktop/private_bus.h"

namespace velunor::desktop {
namespace {

using testing::BusConnection;
using testing::PrivateBus;
using testing::waitUntil;

// The well-known name the viewer is told to ask for; it is registered only in rows with a file
// manager, so the same string is either owned by the fake or has no owner at all.
const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");

// Stands in for the name's owner: every message on its object path is recorded, then answered with
// an empty reply or, when refusing, a Failed error whose text "no window" the third row expects to
// find inside the caller's failure.
class FakeFileManager final : public QDBusVirtualObject {
public:
    // Set from the row before registration and read on each incoming call.
    bool refuses = false;
    // Every message received, in order, so the test can require exactly one ShowItems and no
    // retry.
    std::vector<QDBusMessage> calls;

    // The answer goes back on the connection the call came in on; returning true tells Qt the
    // message is handled, so no automatic error reply is sent as well.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.push_back(message);
        connection.send(refuses ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                           QStringLiteral("no window"))
                                : message.createReply());
        return true;
    }
    // Empty introspection data; nothing in these tests introspects the object.
    QString introspect(const QString&) const override { return {}; }
};

// The viewer appends this to the reason the file manager was not used when the folder opener fails
// too, so each expected failure is a reason plus this suffix.
const QString noFolderOpener = QStringLiteral(", and no program that opens folders is installed");

// One scenario: what the bus and the system offer, and what must follow. folderAsked only says the
// opener was called, whatever it returned.
struct Row {
    const char* name;
    bool fileManager;  // a peer owns the name
    bool refuses;
    bool folderOpens;  // something on the system opens folders
    bool folderAsked;
    QString failure;  // what the caller hears; empty: nothing
};
// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FileViewerTest : public ::testing::TestWithParam<Row> {};

TEST_P(FileViewerTest, AsksTheFileManagerThenTheFolderAndSaysWhyNeitherCame) {
    const Row& row = GetParam();
    PrivateBus bus;
    // An empty address means no private daemon could be started, so the test stops here rather
    // than timing out later.
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (package dbus-daemon) is needed";
    // Two separate connections make the fake and the viewer distinct peers on the bus, as a real
    // file manager and the application would be.
    BusConnection managerConnection(bus.address());
    BusConnection appConnection(bus.address());
    FakeFileManager manager;
    manager.refuses = row.refuses;
    if (row.fileManager) {
        // The object is registered before the name is taken, so a call arriving as soon as the
        // name is owned already finds a handler.
        ASSERT_TRUE(managerConnection->registerVirtualObject("/org/freedesktop/FileManager1", &manager));
        ASSERT_TRUE(managerConnection->registerService(fileManagerService));
    }

    std::vector<QUrl> opened;
    std::vector<QString> failures;
    // The folder opener stub records the URL it was given and reports the row's folderOpens as
    // whether opening worked.
    FreedesktopFileViewer viewer({*appConnection, fileManagerService, [&](const QUrl& url) {
                                      opened.push_back(url);
                                      return row.folderOpens;
                                  }});
    // The space in the path checks that the URI sent to the file manager is percent-encoded.
    viewer.revealFile("/home/ana/My Exports/Velunor-Diagnostics-20250131-091502.zip",
                      [&](const QString& reason) { failures.push_back(reason); });
    // Waits for the outcome: either the opener ran, or the fake got a call it accepted. A refused
    // call alone is not enough, because the fallback only follows once the error reply reaches the
    // viewer.
    ASSERT_TRUE(waitUntil([&] { return !opened.empty() || (!manager.calls.empty() && !row.refuses); }));
    // Let a late fallback show, if there were one.
    appConnection->call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetId"));
    // The blocking GetId round trip above has made earlier replies arrive; this delivers whatever
    // they queued, so a fallback that came late would still appear in opened.
    QCoreApplication::processEvents();

    if (row.fileManager) {
        ASSERT_EQ(manager.calls.size(), 1u);
        const QDBusMessage& call = manager.calls.front();
        EXPECT_EQ(call.interface(), "org.freedesktop.FileManager1");
        EXPECT_EQ(call.member(), "ShowItems");
        // The first argument is a list holding one file URI, with the space written as %20.
        EXPECT_EQ(call.arguments().value(0).toStringList(),
                  QStringList{"file:///home/ana/My%20Exports/Velunor-Diagnostics-20250131-091502.zip"});
        // The second argument, the startup id of the FileManager1 interface, is sent empty.
        EXPECT_EQ(call.arguments().value(1).toString(), QString());
    }
    // The folder asked for is the file's parent directory, as a file URL.
    const std::vector<QUrl> folder{QUrl::fromLocalFile("/home/ana/My Exports")};
    EXPECT_EQ(opened, row.folderAsked ? folder : std::vector<QUrl>{});
    // At most one failure is reported, and none when the file manager or the folder opener
    // succeeded.
    EXPECT_EQ(failures, row.failure.isEmpty() ? std::vector<QString>{} : std::vector<QString>{row.failure});
}

// For example, row 2: the name is owned but refuses, so the folder is asked for and opens, and the
// caller hears nothing. Test names are the row indexes because the row names contain spaces and
// commas, which gtest does not allow.
INSTANTIATE_TEST_SUITE_P(Peers, FileViewerTest,
                         ::testing::Values(Row{"file manager shows it", true, false, false, false, {}},
                                           Row{"file manager refuses, the folder opens", true, true, true, true, {}},
                                           Row{"file manager refuses, nothing opens folders", true, true, false, true,
                                               "the file manager refused (no window)" + noFolderOpener},
                                           Row{"no file manager, the folder opens", false, false, true, true, {}},
                                           Row{"no file manager, nothing opens folders", false, false, false, true,
                                               "none is running" + noFolderOpener}),
                         [](const auto& info) { return std::to_string(info.index); });

// Nothing is awaited here: with a connection that was never made, the viewer must skip the file
// manager and call the folder opener before revealFile returns.
TEST(FileViewer, WithoutASessionBusTheFolderOpensOrTheCallerHearsWhyNot) {
    for (const bool folderOpens : {true, false}) {
        std::vector<QUrl> opened;
        std::vector<QString> failures;
        FreedesktopFileViewer viewer(
            {QDBusConnection(QStringLiteral("not connected")), fileManagerService, [&](const QUrl& url) {
                 opened.push_back(url);
                 return folderOpens;
             }});
        viewer.revealFile("/srv/exports/report.zip", [&](const QString& reason) { failures.push_back(reason); });
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile("/srv/exports")});
        EXPECT_EQ(failures, folderOpens ? std::vector<QString>{}
                                        : std::vector<QString>{"there is no session bus" + noFolderOpener});
    }
}

}  // namespace
}  // namespace velunor::desktop
