// logind's lifecycle signals on a private bus: a connection of the test owns logind's name and
// answers for it, and dbus-send forges the same signals from a connection that does not.
#include "platform/desktop/lifecycle_events.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/desktop/private_bus.h"

namespace velunor::desktop {
namespace {

using testing::BusConnection;
using testing::PrivateBus;
using testing::waitUntil;

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
// The fake answers every GetSession with this path, whatever id is asked for.
const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_37");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Answers GetSession on the manager and Get of the session's Active property.
class FakeLogind final : public QDBusVirtualObject {
public:
    // The id argument of each GetSession, so the test can check the monitor asked once, for "7".
    std::vector<QString> requestedSessions;
    // Returned as the Active property; it stays true in these tests.
    bool active = true;

    // Registered with SubPath, so calls to the manager path and to the session path below it both
    // land here; anything else returns false and Qt answers with an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("GetSession") && message.path() == managerPath) {
            requestedSessions.push_back(message.arguments().value(0).toString());
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath))));
            return true;
        }
        if (message.member() == QLatin1String("Get") && message.path() == sessionPath) {
            // Properties.Get returns a variant, so the boolean is wrapped in QDBusVariant.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(active))));
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

// arguments are used only for a genuine signal and dbusSendArguments only for a forged one; events
// is what the monitor must report for this signal alone.
struct Signal {
    std::string name;
    bool forged;  // sent by dbus-send instead of logind's owner
    QString path, interface, member;
    QVariantList arguments;         // the genuine signal's
    QStringList dbusSendArguments;  // the forged one's
    std::vector<LifecycleEvent> events;
};
void PrintTo(const Signal& signal, std::ostream* out) { *out << signal.name; }

class LogindSignalTest : public ::testing::TestWithParam<Signal> {};

// Forged signals, sent from a connection that does not own logind's name, must yield no events
// even when their path, interface and body match a genuine one.
TEST_P(LogindSignalTest, OnlyLogindsOwnSignalsMakeEvents) {
    const auto& signal = GetParam();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (package dbus-daemon) is needed";
    BusConnection logindConnection(bus.address());
    BusConnection monitorConnection(bus.address());
    ASSERT_TRUE(logindConnection->isConnected() && monitorConnection->isConnected());
    FakeLogind logind;
    // SubPath lets the single object also serve the session path beneath the manager path.
    ASSERT_TRUE(logindConnection->registerVirtualObject(managerPath, &logind, QDBusConnection::SubPath));
    // Owning the name makes this connection the logind the monitor looks up and listens to.
    ASSERT_TRUE(logindConnection->registerService(logindService));

    LogindLifecycleMonitor::Options options;
    options.connection = *monitorConnection;
    options.sessionID = QStringLiteral("7");
    LogindLifecycleMonitor monitor(options);
    std::vector<LifecycleEvent> events;
    monitor.setHandler([&](LifecycleEvent event) { events.push_back(event); });
    bool looked = false;
    QObject::connect(&monitor, &LogindLifecycleMonitor::sessionLookupFinished, [&] { looked = true; });
    // Signals are sent only after the lookup has finished, so the monitor already has the session
    // path it will compare session signals against.
    ASSERT_TRUE(waitUntil([&] { return looked; }));
    EXPECT_EQ(monitor.sessionPath(), sessionPath);
    EXPECT_EQ(logind.requestedSessions, std::vector<QString>{"7"});

    if (signal.forged) {
        // dbus-send takes the private bus address, the signal type, the object path and
        // interface.member, followed by typed arguments such as boolean:false.
        QStringList arguments = {"--bus=" + bus.address(), "--type=signal", signal.path,
                                 signal.interface + "." + signal.member};
        arguments += signal.dbusSendArguments;
        QProcess send;
        send.start("dbus-send", arguments);
        ASSERT_TRUE(send.waitForFinished(10000));
        // On failure the tool's error output is shown with the assertion.
        ASSERT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    } else {
        auto message = QDBusMessage::createSignal(signal.path, signal.interface, signal.member);
        message.setArguments(signal.arguments);
        ASSERT_TRUE(logindConnection->send(message));
    }
    // For rows that expect no events this passes at once, which is why the barrier below is
    // needed.
    ASSERT_TRUE(waitUntil([&] { return events.size() >= signal.events.size(); }));

    // A genuine signal of another kind marks the end of what this one caused.
    const bool aboutSleep = signal.member == QLatin1String("PrepareForSleep");
    // The barrier's own event is known: an Unlock of this session gives sessionDidBecomeActive,
    // and PrepareForSleep with false gives didWake.
    auto barrier = aboutSleep ? QDBusMessage::createSignal(sessionPath, sessionInterface, "Unlock")
                              : QDBusMessage::createSignal(managerPath, managerInterface, "PrepareForSleep");
    // PrepareForSleep carries one boolean; false announces waking up.
    if (!aboutSleep) barrier << false;
    logindConnection->send(barrier);
    ASSERT_TRUE(waitUntil([&] { return events.size() > signal.events.size(); }));
    auto expected = signal.events;
    expected.push_back(aboutSleep ? LifecycleEvent::sessionDidBecomeActive : LifecycleEvent::didWake);
    // Comparing the whole list catches extra, missing or reordered events, not just the count.
    EXPECT_EQ(events, expected);
}

// Builds the PropertiesChanged body: the interface name, the changed values and the names of
// properties invalidated without a value.
QVariantList propertiesChanged(const QString& interface, QVariantMap changed, QStringList invalidated = {}) {
    return {interface, changed, invalidated};
}

// For example, ActiveAnnouncedWithoutValue names Active only as invalidated and must still give
// sessionDidBecomeActive, while the fake's Get answers true; GoingToSleep (true), an unlock of
// another session's path and both forged rows must give nothing.
INSTANTIATE_TEST_SUITE_P(
    Logind, LogindSignalTest,
    ::testing::Values(
        Signal{"WakeFromSleep",
               false,
               managerPath,
               managerInterface,
               "PrepareForSleep",
               {false},
               {},
               {LifecycleEvent::didWake}},
        Signal{"GoingToSleep", false, managerPath, managerInterface, "PrepareForSleep", {true}, {}, {}},
        Signal{"ForgedWake", true, managerPath, managerInterface, "PrepareForSleep", {}, {"boolean:false"}, {}},
        Signal{"SessionBecameActive",
               false,
               sessionPath,
               propertiesInterface,
               "PropertiesChanged",
               propertiesChanged(sessionInterface, {{"Active", true}}),
               {},
               {LifecycleEvent::sessionDidBecomeActive}},
        Signal{"SessionBecameInactive",
               false,
               sessionPath,
               propertiesInterface,
               "PropertiesChanged",
               propertiesChanged(sessionInterface, {{"Active", false}}),
               {},
               {}},
        Signal{"OtherPropertyChanged",
               false,
               sessionPath,
               propertiesInterface,
               "PropertiesChanged",
               propertiesChanged(sessionInterface, {{"IdleHint", true}}),
               {},
               {}},
        Signal{"ActiveAnnouncedWithoutValue",
               false,
               sessionPath,
               propertiesInterface,
               "PropertiesChanged",
               propertiesChanged(sessionInterface, {}, {"Active"}),
               {},
               {LifecycleEvent::sessionDidBecomeActive}},
        Signal{"SessionUnlocked",
               false,
               sessionPath,
               sessionInterface,
               "Unlock",
               {},
               {},
               {LifecycleEvent::sessionDidBecomeActive}},
        Signal{"AnotherSessionUnlocked",
               false,
               "/org/freedesktop/login1/session/_38",
               sessionInterface,
               "Unlock",
               {},
               {},
               {}},
        Signal{"ForgedUnlock", true, sessionPath, sessionInterface, "Unlock", {}, {}, {}}),
    [](const auto& info) { return info.param.name; });

// No fake logind owns a name on this bus; the event comes from Qt when the window is activated,
// which needs a window system to show the window.
TEST(DesktopLifecycleEvents, ApplicationActivationFromQt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    BusConnection connection(bus.address());
    LogindLifecycleMonitor::Options options;
    options.connection = *connection;
    DesktopLifecycleEvents lifecycle(options);
    std::vector<LifecycleEvent> events;
    lifecycle.setHandler([&](LifecycleEvent event) { events.push_back(event); });

    QWindow window;
    window.show();
    window.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    // Only the first event is checked, since others may follow it.
    EXPECT_EQ(events.front(), LifecycleEvent::applicationDidBecomeActive);
}

}  // namespace
}  // namespace velunor::desktop
