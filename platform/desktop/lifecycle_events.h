// What the application hears of the machine and the session: waking from sleep, the user's session
// becoming active again (switched back to, or unlocked), and the application being activated.
// Wake and session come from logind over the system bus; activation from Qt.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace velunor::desktop {

enum class LifecycleEvent { didWake, sessionDidBecomeActive, applicationDidBecomeActive };

class LifecycleEventSource {
public:
    using Handler = std::function<void(LifecycleEvent)>;
    virtual ~LifecycleEventSource() = default;
    // The one handler, called on the GUI thread for every event; replaces an earlier one.
    virtual void setHandler(Handler handler) = 0;
};

// logind's signals: PrepareForSleep(false) of the manager, and the own session's Active property
// turning true and its Unlock signal. Only signals sent by the logind service count: anyone may
// emit a signal on the system bus.
class LogindLifecycleMonitor final : public QObject, public LifecycleEventSource {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection connection{QString()};  // none; systemOptions() gives the system bus
        QString service = QStringLiteral("org.freedesktop.login1");
        // The session to watch: GetSession of this id on the manager ("auto": the caller's own
        // session, or the user's display session).
        QString sessionID = QStringLiteral("auto");
    };

    explicit LogindLifecycleMonitor(Options options, QObject* parent = nullptr);
    // XDG_SESSION_ID when set, else "auto", on the system bus.
    static Options systemOptions();

    void setHandler(Handler handler) override { handler_ = std::move(handler); }
    // The watched session's object path; empty until the manager has named it (or when it could not).
    const QString& sessionPath() const { return sessionPath_; }

signals:
    // The session lookup ended; sessionPath() tells whether it found one, and when it did, the
    // bus passes the session's signals on to us from now on.
    void sessionLookupFinished();

private slots:
    void prepareForSleep(bool starting);
    void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void sessionUnlocked();

private:
    void lookUpSession();
    void watchSession(const QString& path);
    void emitEvent(LifecycleEvent event);

    Options options_;
    Handler handler_;
    QString sessionPath_;
};

// Application activation from Qt (the application turning active) plus logind's events.
class DesktopLifecycleEvents final : public QObject, public LifecycleEventSource {
public:
    explicit DesktopLifecycleEvents(LogindLifecycleMonitor::Options options = LogindLifecycleMonitor::systemOptions(),
                                    QObject* parent = nullptr);
    void setHandler(Handler handler) override;

private:
    LogindLifecycleMonitor* logind_;
    Handler handler_;
};

}  // namespace velunor::desktop
