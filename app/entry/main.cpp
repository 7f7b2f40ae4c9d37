// Velunor, the menu-bar application. It runs as the desktop user and reaches the root daemon only
// through its client.
#include <unistd.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "app/entry/application_windows.h"
#include "app/entry/desktop_environment.h"
#include "app/entry/session_end.h"
#include "app/entry/single_instance.h"
#include "app/entry/termination_signals.h"
#include "app/entry/velunor_application.h"
#include "app/shell/qt_main_executor.h"
#include "platform/desktop/first_paint_report.h"
#include "platform/desktop/status_bar.h"

namespace {

velunor::HelperClient::Options clientOptions() {
    velunor::HelperClient::Options options;
#ifdef VELUNOR_APP_TRANSPORT_DIRECTORY
    options.transportDirectory = VELUNOR_APP_TRANSPORT_DIRECTORY;
#endif
    return options;
}

// Where setup may install the daemon: fixed by the build, never by the bundle or the environment.
velunor::HelperInstallPlaces installPlaces() {
#ifdef VELUNOR_INSTALL_PLACES_ROOT
    return velunor::HelperInstallPlaces::relocated(VELUNOR_INSTALL_PLACES_ROOT, VELUNOR_INSTALL_PLACES_LABEL);
#else
    return velunor::HelperInstallPlaces::product();
#endif
}

// Runs the launch's remaining work once the tray icon is drawn: queued before the icon's first paint,
// the model's start would hold back the icon the person is waiting for. The first click on the icon
// comes after that paint. Without a tray icon window (no tray, or a host that draws the icon itself)
// it runs on the loop's first turn, and a host that never has the icon drawn delays it a second.
class AfterTrayIconDrawn final : public QObject {
public:
    AfterTrayIconDrawn(QWidget* icon, std::function<void()> work) : work_(std::move(work)) {
        if (icon && icon->isVisible()) icon_ = icon;
        if (icon_) icon_->installEventFilter(this);
        QTimer::singleShot(icon_ ? 1000 : 0, this, &AfterTrayIconDrawn::run);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // After this paint's turn, so the icon reaches the display first.
        if (watched == icon_ && event->type() == QEvent::Paint) QTimer::singleShot(0, this, &AfterTrayIconDrawn::run);
        return false;
    }

private:
    void run() {
        if (icon_) icon_->removeEventFilter(this);
        icon_ = nullptr;
        if (auto work = std::exchange(work_, nullptr)) work();
    }

    std::function<void()> work_;
    QPointer<QWidget> icon_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace velunor;
    if (::geteuid() == 0) {
        std::fputs(
            "Velunor runs as the desktop user, not as root: start it from your own session. "
            "It reaches the protection service through its client.\n",
            stderr);
        return 1;
    }
    // One copy per user and display: a later start asks the running one to open its panel, and ends.
    SingleInstanceClaim claim;
    claim.outcome = SingleInstanceClaim::Outcome::unguarded;
    if (const auto place = singleInstancePlace(std::getenv("XDG_RUNTIME_DIR"), std::getenv("DISPLAY"),
                                               std::getenv("WAYLAND_DISPLAY")))
        claim = claimSingleInstance(*place, openPanelRequest, std::chrono::seconds(5));
    else
        claim.problem = "no private directory for it";
    switch (claim.outcome) {
        case SingleInstanceClaim::Outcome::handedOver: return 0;
        case SingleInstanceClaim::Outcome::failed:
            std::fprintf(stderr, "Velunor is already running in this session, but %s.\n", claim.problem.c_str());
            return 1;
        case SingleInstanceClaim::Outcome::unguarded:
            std::fprintf(stderr, "Velunor cannot tell whether it already runs in this session (%s); starting anyway.\n",
                         claim.problem.c_str());
            break;
        case SingleInstanceClaim::Outcome::first: break;
    }
    // Before any thread starts, so that every thread leaves them to the loop.
    TerminationSignals::block();

    prepareDesktopThemeFolder();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velunor"));
    QApplication::setDesktopFileName(QStringLiteral("app.velunor.mac"));
    // The panel's window closing is not a quit; quits go through the one quit path.
    QApplication::setQuitOnLastWindowClosed(false);
    TerminationSignals terminationSignals;

    auto statusBar = std::make_shared<desktop::TrayStatusBar>();
    VelunorApplication velunor(
        desktopApplicationEnvironment(QtMainExecutor::application(), clientOptions(), installPlaces(), statusBar));
    auto& quit = velunor.quitCoordinator();
    velunor.applicationWillFinishLaunching();

    // Where the windows and their controls are, for end-to-end tests.
    GeometryReport report(qEnvironmentVariable("VELUNOR_GEOMETRY_REPORT_FILE"));
    ApplicationWindows::Options windowOptions;
    windowOptions.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    windowOptions.report = &report;
    ApplicationWindows windows(velunor, std::move(windowOptions));
    auto& extra = windows.extra();
    if (extra.trayIcon()) statusBar->addItem(extra.trayIcon());
    // Benchmarks time a click on the icon to the painted panel with this.
    if (qEnvironmentVariableIsSet("VELUNOR_PANEL_PAINT_FILE"))
        new desktop::FirstPaintReport(extra.panel(), qEnvironmentVariable("VELUNOR_PANEL_PAINT_FILE"));
    extra.show();

    // A copy that is quitting takes no request: the later start then waits for it to end and starts anew.
    SingleInstanceServer laterStarts(std::move(claim), [&quit, &extra](const std::string&) {
        if (quit.isQuitting()) return false;
        extra.openPanel();
        return true;
    });

    QObject::connect(&terminationSignals, &TerminationSignals::received, [&quit](int) { quit.requestQuit(); });
    SessionEnd sessionEnd(application, quit);

    AfterTrayIconDrawn didFinishLaunching(extra.trayIconWindow(), [&velunor, &extra] {
        velunor.applicationDidFinishLaunching();
        extra.prepareFirstOpeningOnceSettled(std::chrono::seconds(1));
    });
    return QApplication::exec();
}
