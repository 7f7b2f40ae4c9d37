/*
 * Collects lifecycle events from logind over D-Bus and from Qt's application state, and delivers
 * them to a single handler. The monitor subscribes to the manager's PrepareForSleep signal right
 * away. It then asks the manager for the session asynchronously, and only once that session is
 * named does it subscribe to the session's PropertiesChanged and Unlock signals.
 * sessionLookupFinished fires after that step either fails or its match rules are confirmed.
 * DesktopLifecycleEvents owns a monitor, forwards its events, and adds application activation.
 */
#include "platform/desktop/lifecycle_events.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>

namespace velunor::desktop {

namespace {
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
}  // namespace

LogindLifecycleMonitor::Options LogindLifecycleMonitor::systemOptions() {
    Options options;
    options.connection = QDBusConnection::systemBus();
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    // An unset or empty variable keeps the default "auto", which lets logind choose the session.
    if (!id.isEmpty()) options.sessionID = id;
    return options;
}

LogindLifecycleMonitor::LogindLifecycleMonitor(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    // A match with the service name is resolved by the bus to its owner, so only logind's own
    // signals arrive here.
    options_.connection.connect(options_.service, managerPath, managerInterface, QStringLiteral("PrepareForSleep"),
                                this, SLOT(prepareForSleep(bool)));
    // Sleep and wake are matched before the lookup starts, so wake is heard even if the lookup
    // fails or is still pending.
    lookUpSession();
}

void LogindLifecycleMonitor::lookUpSession() {
    auto call =
        QDBusMessage::createMethodCall(options_.service, managerPath, managerInterface, QStringLiteral("GetSession"));
    call << options_.sessionID;
    // The watcher has the monitor as parent, so a reply that never arrives cannot leak it past the
    // monitor. deleteLater disposes of it once it has been handled.
    auto* watcher = new QDBusPendingCallWatcher(options_.connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<QDBusObjectPath> reply = *finished;
        finished->deleteLater();
        // Without a session only wake is heard; nothing else depends on it.
        if (!reply.isValid()) {
            emit sessionLookupFinished();
            return;
        }
        watchSession(reply.value().path());
    });
}

void LogindLifecycleMonitor::watchSession(const QString& path) {
    // The path is stored before the subscriptions so that a Get for an invalidated Active property
    // has a target.
    sessionPath_ = path;
    options_.connection.connect(options_.service, path, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                                SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    options_.connection.connect(options_.service, path, sessionInterface, QStringLiteral("Unlock"), this,
                                SLOT(sessionUnlocked()));
    // Qt sends the match rules without waiting for the bus; until it has taken them, the session's
    // signals pass us by. The bus handles a connection's messages in order, so its answer to a
    // later call (an error as much as a reply) means they are in place.
    auto ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                               QStringLiteral("/org/freedesktop/DBus"),
                                               QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    auto* watcher = new QDBusPendingCallWatcher(options_.connection.asyncCall(ping), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        // Fires on the ping's reply or its error alike, since either one shows that the earlier
        // match rules have been processed.
        emit sessionLookupFinished();
    });
}

void LogindLifecycleMonitor::prepareForSleep(bool starting) {
    // logind sends true before suspending and false after resuming; only the resume is reported.
    if (!starting) emitEvent(LifecycleEvent::didWake);
}

void LogindLifecycleMonitor::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                      const QStringList& invalidated) {
    if (interface != sessionInterface) return;
    if (auto active = changed.constFind(QStringLiteral("Active")); active != changed.constEnd()) {
        // Active turning false reports nothing. Either way, a value sent with the signal settles
        // the matter, so any invalidation of it is not consulted.
        if (active->toBool()) emitEvent(LifecycleEvent::sessionDidBecomeActive);
        return;
    }
    if (!invalidated.contains(QStringLiteral("Active"))) return;
    // Announced without its value: ask for it.
    auto call =
        QDBusMessage::createMethodCall(options_.service, sessionPath_, propertiesInterface, QStringLiteral("Get"));
    call << sessionInterface << QStringLiteral("Active");
    auto* watcher = new QDBusPendingCallWatcher(options_.connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<QDBusVariant> reply = *finished;
        finished->deleteLater();
        // A failed Get, or a value that reads false, produces no event.
        if (reply.isValid() && reply.value().variant().toBool()) emitEvent(LifecycleEvent::sessionDidBecomeActive);
    });
}

void LogindLifecycleMonitor::sessionUnlocked() { emitEvent(LifecycleEvent::sessionDidBecomeActive); }

void LogindLifecycleMonitor::emitEvent(LifecycleEvent event) {
    // Events that arrive before a handler is set are dropped, not queued.
    if (handler_) handler_(event);
}

DesktopLifecycleEvents::DesktopLifecycleEvents(LogindLifecycleMonitor::Options options, QObject* parent)
    : QObject(parent), logind_(new LogindLifecycleMonitor(std::move(options), this)) {
    // The lambda reads handler_ at call time, so a handler set later through setHandler still
    // receives logind's events.
    logind_->setHandler([this](LifecycleEvent event) {
        if (handler_) handler_(event);
    });
    // Under a plain QCoreApplication, or with no application at all, the cast yields null and
    // activation is never reported; logind's events still arrive.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Only the change to ApplicationActive counts; changes to inactive, hidden or
            // suspended are ignored.
            if (state == Qt::ApplicationActive && handler_) handler_(LifecycleEvent::applicationDidBecomeActive);
        });
    }
}

void DesktopLifecycleEvents::setHandler(Handler handler) { handler_ = std::move(handler); }

}  // namespace velunor::desktop
