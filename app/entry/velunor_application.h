// The application's spine: its long-lived objects are built here, once, in one order, and every
// other part receives them from here; the launch steps and the one-shot bootstrap that starts the
// model and the runtime controller, whichever of its two triggers (the end of launching, the
// panel's first appearance) comes first.
#pragma once

#include <functional>
#include <memory>

#include "app/async/clock.h"
#include "app/async/executor.h"
#include "app/automation/automation_feature_controller.h"
#include "app/entry/quit_coordinator.h"
#include "app/model/engine/velunor_model.h"
#include "app/shell/app_feature.h"
#include "app/shell/app_preferences.h"
#include "app/shell/app_runtime_controller.h"
#include "app/shell/app_update.h"
#include "app/shell/model_commands.h"
#include "app/shell/model_presenter.h"
#include "platform/desktop/app_logger.h"
#include "platform/desktop/lifecycle_events.h"
#include "platform/desktop/login_item.h"
#include "platform/desktop/status_bar.h"
#include "platform/desktop/workspace.h"
#include "platform/user_defaults.h"

namespace velunor {

// Builds the global hotkey coordinator on the preferences, with the handler a press goes to.
using HotkeyCoordinatorFactory = std::function<std::shared_ptr<HotkeyCoordinating>(
    std::shared_ptr<AppPreferences> preferences, std::function<void(HotkeyActionID)> handler)>;

// What the application is built on: the desktop's services, or fakes.
struct ApplicationEnvironment {
    async::Executor* mainExecutor = nullptr;
    async::Clock* clock = nullptr;  // monotonic
    desktop::AppLogger* logger = nullptr;
    std::shared_ptr<platform::UserDefaults> defaults;  // the application's standard user defaults
    // Read only, for the status item's first place; none when they cannot be opened.
    std::shared_ptr<const platform::UserDefaults> controlCenterDefaults;
    std::shared_ptr<const platform::UserDefaults> textInputMenuAgentDefaults;
    std::shared_ptr<desktop::LoginItem> loginItem;
    // The one client of the daemon, the installer and the providers; the trust store is built here on
    // the defaults unless one is given.
    VelunorModel::Collaborators model;
    VelunorModel::Environment modelEnvironment;
    AppUpdateConfiguration updates;
    AppUpdateController::UpdaterFactory makeUpdater = &AppUpdateController::makeProductionUpdater;
    std::shared_ptr<desktop::LifecycleEventSource> lifecycleEvents;
    std::shared_ptr<desktop::Workspace> workspace;
    HotkeyCoordinatorFactory makeHotkeyCoordinator;  // empty: no global hotkeys
    std::shared_ptr<desktop::StatusBar> statusBar;   // where the menu-bar icon is registered
    QuitCoordinator::Exit exit;                      // ends the event loop
};

// Runs the bootstrap once per coordinator, whichever trigger calls first.
class AppBootstrapCoordinator {
public:
    AppBootstrapCoordinator(desktop::AppLogger& logger, async::Executor& mainExecutor, QuitCoordinator& quit)
        : logger_(logger), mainExecutor_(mainExecutor), quit_(quit) {}

    bool didBootstrap() const { return didBootstrap_; }
    // Starts the model and the runtime controller; the launch's second phase follows in a later
    // turn of the main executor.
    void bootstrap(const std::shared_ptr<VelunorModel>& model,
                   const std::shared_ptr<AppRuntimeController>& runtimeController);

private:
    desktop::AppLogger& logger_;
    async::Executor& mainExecutor_;
    QuitCoordinator& quit_;
    bool didBootstrap_ = false;
};

class VelunorApplication {
public:
    // Builds the whole object graph. Throws std::invalid_argument when the environment lacks a part.
    explicit VelunorApplication(ApplicationEnvironment environment);
    ~VelunorApplication();
    VelunorApplication(const VelunorApplication&) = delete;
    VelunorApplication& operator=(const VelunorApplication&) = delete;

    // Launch steps, in this order; the panel's appearance may come at any point after the first.
    // Seeds the menu-bar icon's stored place, before the icon exists.
    void applicationWillFinishLaunching();
    // Logs the first milestone, runs the bootstrap unless the panel already did, and binds the
    // icon's stored name in a later turn.
    void applicationDidFinishLaunching();
    // Every appearance of the panel: the bootstrap, which only the first trigger runs.
    void menuContentAppeared();

    const std::shared_ptr<AppPreferences>& preferences() const { return preferences_; }
    const std::shared_ptr<VelunorModel>& model() const { return model_; }
    const std::shared_ptr<AppFeatureBridge>& featureBridge() const { return featureBridge_; }
    const std::shared_ptr<AppRuntimeController>& runtimeController() const { return runtimeController_; }
    const std::shared_ptr<AppUpdateController>& updateController() const { return updateController_; }
    const std::shared_ptr<AutomationFeatureController>& automation() const { return automation_; }
    AppBootstrapCoordinator& bootstrapCoordinator() { return *bootstrapCoordinator_; }
    QuitCoordinator& quitCoordinator() { return *quitCoordinator_; }
    // Widgets read the model through this.
    ModelPresenter& presenter() { return *presenter_; }
    // And start its operations through this, as the hotkeys do.
    ModelCommands& commands() { return *commands_; }
    desktop::StatusBar& statusBar() { return *environment_.statusBar; }
    async::Executor& mainExecutor() { return *environment_.mainExecutor; }

private:
    ApplicationEnvironment environment_;
    std::shared_ptr<AppPreferences> preferences_;
    std::shared_ptr<ProtectionTrustStore> trustStore_;
    std::shared_ptr<VelunorModel> model_;
    // Before the hotkeys, whose handler uses it, so that it goes after them.
    std::unique_ptr<ModelCommands> commands_;
    std::shared_ptr<AppUpdateController> updateController_;
    std::shared_ptr<AppFeatureBridge> featureBridge_;
    std::shared_ptr<AutomationFeatureController> automation_;
    AppFeatureSet featureSet_;
    std::shared_ptr<AppRuntimeController> runtimeController_;
    std::unique_ptr<QuitCoordinator> quitCoordinator_;
    std::unique_ptr<AppBootstrapCoordinator> bootstrapCoordinator_;
    std::unique_ptr<ModelPresenter> presenter_;
    std::function<void()> pendingLaunchAction_;
};

}  // namespace velunor
