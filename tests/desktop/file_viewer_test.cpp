// Showing a file in the file manager over a private session bus: a connection of the test owns the
// FileManager1 name and records or refuses what it is asked; without it, the folder is opened.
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

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");

class FakeFileManager final : public QDBusVirtualObject {
public:
    bool refuses = false;
    std::vector<QDBusMessage> calls;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.push_back(message);
        connection.send(refuses ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                           QStringLiteral("no window"))
                                : message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
};

struct Row {
    const char* name;
    bool fileManager;  // a peer owns the name
    bool refuses;
    bool folderOpened;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FileViewerTest : public ::testing::TestWithParam<Row> {};

TEST_P(FileViewerTest, AsksTheFileManagerAndOpensTheFolderWhenNoneTakesIt) {
    const Row& row = GetParam();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (package dbus-daemon) is needed";
    BusConnection managerConnection(bus.address());
    BusConnection appConnection(bus.address());
    FakeFileManager manager;
    manager.refuses = row.refuses;
    if (row.fileManager) {
        ASSERT_TRUE(managerConnection->registerVirtualObject("/org/freedesktop/FileManager1", &manager));
        ASSERT_TRUE(managerConnection->registerService(fileManagerService));
    }

    std::vector<QUrl> opened;
    FreedesktopFileViewer viewer({*appConnection, fileManagerService, [&](const QUrl& url) { opened.push_back(url); }});
    viewer.revealFile("/home/ana/My Exports/Velunor-Diagnostics-20250131-091502.zip");
    ASSERT_TRUE(waitUntil([&] { return !opened.empty() || (!manager.calls.empty() && !row.refuses); }));
    // Let a late fallback show, if there were one.
    appConnection->call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetId"));
    QCoreApplication::processEvents();

    if (row.fileManager) {
        ASSERT_EQ(manager.calls.size(), 1u);
        const QDBusMessage& call = manager.calls.front();
        EXPECT_EQ(call.interface(), "org.freedesktop.FileManager1");
        EXPECT_EQ(call.member(), "ShowItems");
        EXPECT_EQ(call.arguments().value(0).toStringList(),
                  QStringList{"file:///home/ana/My%20Exports/Velunor-Diagnostics-20250131-091502.zip"});
        EXPECT_EQ(call.arguments().value(1).toString(), QString());
    }
    const std::vector<QUrl> folder{QUrl::fromLocalFile("/home/ana/My Exports")};
    EXPECT_EQ(opened, row.folderOpened ? folder : std::vector<QUrl>{});
}

INSTANTIATE_TEST_SUITE_P(Peers, FileViewerTest,
                         ::testing::Values(Row{"file manager shows it", true, false, false},
                                           Row{"file manager refuses", true, true, true},
                                           Row{"no file manager", false, false, true}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(FileViewer, WithoutASessionBusTheFolderOpens) {
    std::vector<QUrl> opened;
    FreedesktopFileViewer viewer({QDBusConnection(QStringLiteral("not connected")), fileManagerService,
                                  [&](const QUrl& url) { opened.push_back(url); }});
    viewer.revealFile("/srv/exports/report.zip");
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile("/srv/exports")});
}

}  // namespace
}  // namespace velunor::desktop
