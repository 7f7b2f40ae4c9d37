/*
 * Sets up the application and runs its launch hooks. The constructor first checks the environment.
 * It then builds preferences, trust store, model, commands, update controller, the automation
 * feature and its bridge, the hotkey coordinator, the runtime controller, the quit and bootstrap
 * coordinators and the presenter, in that order. The constructor also stores a one-shot launch
 * action that calls the bootstrap. applicationDidFinishLaunching consumes that action and
 * menuContentAppeared calls the bootstrap directly, so whichever comes first starts the model and
 * runtime controller; the coordinator's flag turns later calls into no-ops.
 */
#include "app/entry/velunor_application.h"

#include <stdexcept>
#include <utility>

#include "app/automation/automation_model.h"
#include "app/automation/ui/automation_settings_section.h"
#include "app/shell/menu_bar_status_item_priority.h"

namespace velunor {

namespace {

// Until a global hotkey coordinator is plugged in: nothing is registered and nothing is heard.
class NoGlobalHotkeys final : public HotkeyCoordinating {
public:
    // Reports 0, the same status a real coordinator gives when its handler is installed, so
    // callers see success even though nothing is registered.
    int installEventHandlerIfNeeded() override { return 0; }
    void applyHotkeySettings(const HotkeySettingsSnapshot&) override {}
};

// Only these nine members are required; the two read-only defaults and the hotkey factory may be
// empty.
void requireParts(const ApplicationEnvironment& environment) {
    if (!environment.mainExecutor || !environment.clock || !environment.logger || !environment.defaults ||
        !environment.loginItem || !environment.lifecycleEvents || !environment.workspace || !environment.statusBar ||
        !environment.exit)
        throw std::invalid_argument("the application needs every part of its environment");
}

}  // namespace

void AppBootstrapCoordinator::bootstrap(const std::shared_ptr<VelunorModel>& model,
                                        const std::shared_ptr<AppRuntimeController>& runtimeController) {
    // The flag is set before anything starts, so a second trigger arriving while the model or
    // controller is starting returns here.
    if (didBootstrap_) return;
    didBootstrap_ = true;
    logLaunchMilestone(logger_, "bootstrap-start");
    // The quit coordinator learns the model before the model starts.
    quit_.setTerminationModel(model);
    model->start();
    runtimeController->start();
    // completeBootstrap runs on a later turn of the main executor; the task's shared_ptr copy
    // keeps the controller alive until then.
    mainExecutor_.post([runtimeController] { runtimeController->completeBootstrap(); });
}

VelunorApplication::VelunorApplication(ApplicationEnvironment environment) : environment_(std::move(environment)) {
    // Runs before any environment pointer is dereferenced, such as *env.logger on the next lines.
    requireParts(environment_);
    auto& env = environment_;
    preferences_ = std::make_shared<AppPreferences>(env.defaults, env.loginItem, *env.logger);

    VelunorModel::Collaborators collaborators = env.model;
    // A supplied trust store is kept; otherwise one is built on the defaults. Writing it back into
    // the collaborators makes the model and this object share the same instance.
    trustStore_ = collaborators.trustStore ? collaborators.trustStore
                                           : std::make_shared<ProtectionTrustStore>(env.defaults);
    collaborators.trustStore = trustStore_;
    model_ = VelunorModel::make(std::move(collaborators), env.modelEnvironment);
    commands_ = std::make_unique<ModelCommands>(model_, *env.mainExecutor);

    updateController_ = std::make_shared<AppUpdateController>(env.updates, env.makeUpdater);

    // Automation joins through the feature plug point; it becomes the model's protection-state
    // observer (held weakly) as it is made, and mirrors its status line into the bridge.
    featureBridge_ = std::make_shared<AppFeatureBridge>();
    AutomationFeatureController::Environment automationEnvironment;
    automationEnvironment.mainExecutor = env.mainExecutor;
    automation_ = AutomationFeatureController::make(std::make_shared<VelunorAutomationModel>(model_), env.defaults,
                                                    env.workspace, std::move(automationEnvironment));
    // The bridge is captured weakly, so the automation controller's callback does not keep it
    // alive, and status text that arrives after the bridge is gone is dropped.
    automation_->setMenuStatusMirror(
        [bridge = std::weak_ptr<AppFeatureBridge>(featureBridge_)](const std::optional<std::string>& text) {
            if (auto strong = bridge.lock()) strong->setMenuStatusText(text);
        });
    featureBridge_->setSettingsSection(AutomationSettingsSection::factory(automation_));
    featureSet_ = AppFeatureSet{featureBridge_, automation_};

    // The global hotkey coordinator, from the environment's factory (desktop_environment.cpp).
    std::function<void(HotkeyActionID)> hotkeyHandler = [commands = commands_.get(),
                                                         preferences = preferences_](HotkeyActionID action) {
        // The raw commands pointer relies on commands_ outliving the hotkey coordinator that holds
        // this handler.
        AppRuntimeController::handleHotkeyAction(action, *commands, preferences);
    };
    std::shared_ptr<HotkeyCoordinating> hotkeys =
        env.makeHotkeyCoordinator ? env.makeHotkeyCoordinator(preferences_, std::move(hotkeyHandler)) : nullptr;
    // The no-op coordinator is used both when no factory is given and when the factory returns
    // null.
    if (!hotkeys) hotkeys = std::make_shared<NoGlobalHotkeys>();

    runtimeController_ = AppRuntimeController::make({std::move(hotkeys), preferences_, model_, featureSet_.runtime,
                                                     env.lifecycleEvents, env.mainExecutor, env.clock, env.logger});

    quitCoordinator_ = std::make_unique<QuitCoordinator>(*env.mainExecutor, env.exit);
    bootstrapCoordinator_ =
        std::make_unique<AppBootstrapCoordinator>(*env.logger, *env.mainExecutor, *quitCoordinator_);
    presenter_ = std::make_unique<ModelPresenter>(model_);
    // Captures this; std::exchange in applicationDidFinishLaunching ensures it runs at most once.
    pendingLaunchAction_ = [this] { bootstrapCoordinator_->bootstrap(model_, runtimeController_); };
}

VelunorApplication::~VelunorApplication() = default;

void VelunorApplication::applicationWillFinishLaunching() {
    // The two read-only defaults may be null here, which .get() passes on as is.
    MenuBarStatusItemPriority::seedPreferredPosition(*environment_.defaults, environment_.controlCenterDefaults.get(),
                                                     environment_.textInputMenuAgentDefaults.get(),
                                                     *environment_.logger);
}

void VelunorApplication::applicationDidFinishLaunching() {
    logLaunchMilestone(*environment_.logger, "app-did-finish-launching");
    // The action is cleared before it runs, so a repeated call finds nothing; the bootstrap's own
    // flag covers the case where the panel already ran it.
    if (auto action = std::exchange(pendingLaunchAction_, nullptr)) action();
    // After this turn, when the icon exists.
    environment_.mainExecutor->post([statusBar = environment_.statusBar, logger = environment_.logger] {
        MenuBarStatusItemPriority::bindStatusItemAutosaveName(*statusBar, *logger);
    });
}

// Called on every appearance; after the first bootstrap this returns at once.
void VelunorApplication::menuContentAppeared() { bootstrapCoordinator_->bootstrap(model_, runtimeController_); }

}  // namespace velunor
