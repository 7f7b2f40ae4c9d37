// A D-Bus daemon of the test's own, from a temporary configuration, and connections to it that
// are closed at the end of the test; peers answer in their own time, so waits run the event loop.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace velunor::testing {

// Runs the event loop until done() holds or the limit passes; a real peer answers in its own time.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// A bus of our own, from a temporary configuration.
class PrivateBus {
public:
    PrivateBus() {
        const std::string config = directory_.filePath("bus.conf").toStdString();
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << directory_.filePath("bus").toStdString()
                              << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        daemon_.start("dbus-daemon", {"--nofork", "--nopidfile", "--print-address=1",
                                      "--config-file=" + QString::fromStdString(config)});
        if (!daemon_.waitForStarted(10000)) return;
        waitUntil([&] { return daemon_.canReadLine(); });
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        daemon_.terminate();
        daemon_.waitForFinished(10000);
    }
    const QString& address() const { return address_; }

private:
    QTemporaryDir directory_;
    QProcess daemon_;
    QString address_;
};

// A connection to the private bus under a name of its own, closed at the end of the test.
class BusConnection {
public:
    explicit BusConnection(const QString& address) : name_(QStringLiteral("test-%1").arg(++count_)) {
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, name_));
    }
    ~BusConnection() {
        connection_.reset();
        QDBusConnection::disconnectFromBus(name_);
    }
    QDBusConnection& operator*() { return *connection_; }
    QDBusConnection* operator->() { return connection_.get(); }

private:
    static inline int count_ = 0;
    QString name_;
    std::unique_ptr<QDBusConnection> connection_;
};

}  // namespace velunor::testing
