#include "app/entry/desktop_environment.h"

#include <QCoreApplication>

#include "app/service/smjobbless_installer.h"
#include "app/shell/menu_bar_status_item_priority.h"
#include "platform/bundle_info.h"
#include "platform/desktop/app_defaults.h"
#include "platform/desktop/process_workspace.h"

namespace velunor {

ApplicationEnvironment desktopApplicationEnvironment(async::Executor& mainExecutor, HelperClient::Options clientOptions,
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
    environment.model.helperClient = std::make_shared<HelperClient>(std::move(clientOptions));
    environment.model.installer = std::make_shared<SMJobBlessInstaller>();
    environment.modelEnvironment = VelunorModel::Environment::application(mainExecutor);
    environment.updates = AppUpdateConfiguration::fromInfo(platform::mainBundleInfo());
    environment.lifecycleEvents = std::make_shared<desktop::DesktopLifecycleEvents>();
    environment.workspace = std::make_shared<desktop::ProcessWorkspace>();
    // The global hotkey coordinator plugs in here, as environment.makeHotkeyCoordinator: built on the
    // preferences and the handler it is given, with the desktop's hotkey registrar and this main
    // executor. Until then the application has no global hotkeys.
    environment.statusBar = std::move(statusBar);
    environment.exit = [](int code) { QCoreApplication::exit(code); };
    return environment;
}

}  // namespace velunor
