/*
 * Assembles the desktop platform's ApplicationEnvironment: shared clock and logger, the standard
 * defaults and two other suites, an autostart login item, the helper client and installer, update
 * configuration from the main bundle, lifecycle events, a process workspace, a hotkey coordinator
 * factory, the status bar and an exit hook. Several lambdas capture the main executor by
 * reference, so it must outlive the environment. prepareDesktopThemeFolder is separate: it only
 * creates qt6ct's configuration folder when that theme is selected, reporting a failure on stderr.
 */
#include "app/entry/desktop_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>

#include "app/service/smjobbless_installer.h"
#include "app/hotkeys/global_hotkey_coordinator.h"
#include "app/shell/menu_bar_status_item_priority.h"
#include "platform/bundle_info.h"
#include "platform/desktop/app_defaults.h"
#include "platform/desktop/process_workspace.h"
#include "platform/desktop/x11_hotkey_registrar.h"

namespace velunor {

ApplicationEnvironment desktopApplicationEnvironment(async::Executor& mainExecutor, HelperClient::Options clientOptions,
                                                     HelperInstallPlaces installPlaces,
                                                     std::shared_ptr<desktop::StatusBar> statusBar) {
    ApplicationEnvironment environment;
    environment.mainExecutor = &mainExecutor;
    environment.clock = &async::BootTimeClock::shared();
    environment.logger = &desktop::SystemAppLogger::shared();
    environment.defaults = desktop::standardUserDefaults();
    environment.controlCenterDefaults = desktop::otherSuite(MenuBarStatusItemPriority::controlCenterSuite);
    environment.textInputMenuAgentDefaults = desktop::otherSuite(MenuBarStatusItemPriority::textInputMenuAgentSuite);
    environment.loginItem =
        std::make_shared<desktop::AutostartLoginItem>(desktop::AutostartLoginItem::forThisApplication());
    // The one client, with the authorization precheck before it connects.
    clientOptions.skipClientAuthorizationPrecheck = false;
    // The caller's value for the precheck flag never survives, because the flag is cleared before
    // the options are moved into the client.
    environment.model.helperClient = std::make_shared<HelperClient>(std::move(clientOptions));
    environment.model.installer = std::make_shared<SMJobBlessInstaller>(std::move(installPlaces));
    // The model's own environment is bound to the same main executor as the rest.
    environment.modelEnvironment = VelunorModel::Environment::application(mainExecutor);
    environment.updates = AppUpdateConfiguration::fromInfo(platform::mainBundleInfo());
    environment.lifecycleEvents = std::make_shared<desktop::DesktopLifecycleEvents>();
    // Scanned on a thread of its own; launches and quits reach the automation on the main executor.
    environment.workspace = std::make_shared<desktop::ProcessWorkspace>(
        [&mainExecutor](std::function<void()> work) { mainExecutor.post(std::move(work)); });
    // Global hotkeys through X11 key grabs; without an X11 display every enabled binding shows the
    // installation failure.
    environment.makeHotkeyCoordinator = [&mainExecutor](std::shared_ptr<AppPreferences> preferences,
                                                        std::function<void(HotkeyActionID)> handler) {
        // Each call of the factory makes a fresh X11 registrar, so a coordinator never shares its
        // key grabs with another one.
        return std::make_shared<GlobalHotkeyCoordinator>(std::move(preferences), std::move(handler),
                                                         std::make_shared<desktop::X11HotkeyRegistrar>(), mainExecutor);
    };
    environment.statusBar = std::move(statusBar);
    // QCoreApplication::exit makes the running event loop return code from exec(); it does not end
    // the process by itself.
    environment.exit = [](int code) { QCoreApplication::exit(code); };
    return environment;
}

void prepareDesktopThemeFolder() {
    // The variable may list several themes separated by colons; only an exact "qt6ct" entry
    // counts, so "qt6ct:gtk3" matches while "qt5ct" does not, and an unset variable yields one
    // empty entry and no match.
    if (qEnvironmentVariable("QT_QPA_PLATFORMTHEME").split(QLatin1Char(':')).contains(QLatin1String("qt6ct"))) {
        // On Linux this is usually ~/.config, giving ~/.config/qt6ct.
        const QString folder =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1String("/qt6ct");
        // mkpath also creates missing parents and returns true when the folder already exists, so
        // only a real failure prints; the launch carries on either way.
        if (!QDir().mkpath(folder))
            std::fprintf(stderr,
                         "Velunor could not make the desktop theme's folder %s: a light or dark palette chosen "
                         "there takes effect from the next start.\n",
                         qPrintable(folder));
    }
}

}  // namespace velunor
