// Keeps the application's background machinery current while it runs: at start it starts the
// feature runtime, installs and applies the hotkeys and forces a first feature pass; afterwards it
// refreshes hotkeys, the feature and the model when the machine wakes, when the user's session
// becomes active again and when the application is activated, at most once a second. It also turns
// a hotkey press into one command of the command port.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "app/async/clock.h"
#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/model/privacy_types.h"
#include "app/shell/app_feature.h"
#include "app/shell/app_preferences.h"
#include "app/shell/model_commands.h"
#include "platform/desktop/app_logger.h"
#include "platform/desktop/lifecycle_events.h"

namespace velunor {

class VelunorModel;

// The global hotkey coordinator, as the runtime controller drives it.
class HotkeyCoordinating {
public:
    virtual ~HotkeyCoordinating() = default;
    // Installs the handler that hears the shortcuts unless it is installed; 0, or the failure's status.
    virtual int installEventHandlerIfNeeded() = 0;
    // Registers the enabled bindings of settings afresh.
    virtual void applyHotkeySettings(const HotkeySettingsSnapshot& settings) = 0;
};

// "Launch milestone: <name>" in the launch category.
void logLaunchMilestone(desktop::AppLogger& logger, std::string_view name);

class AppRuntimeController : public std::enable_shared_from_this<AppRuntimeController> {
public:
    struct Dependencies {
        std::shared_ptr<HotkeyCoordinating> hotkeys;
        std::shared_ptr<AppPreferences> preferences;  // where the hotkey settings are read
        std::shared_ptr<VelunorModel> model;
        std::shared_ptr<AppFeatureRuntime> featureRuntime;
        std::shared_ptr<desktop::LifecycleEventSource> lifecycleEvents;
        async::Executor* mainExecutor = nullptr;
        // Monotonic: a wall clock stepped back (time sync after wake, the user changing the time)
        // would hold the throttle closed for as long as it was stepped.
        async::Clock* clock = nullptr;
        desktop::AppLogger* logger = nullptr;
    };

    static constexpr std::chrono::seconds lifecycleRefreshInterval{1};

    // Throws std::invalid_argument when a dependency is missing.
    static std::shared_ptr<AppRuntimeController> make(Dependencies dependencies);

    // Runs once: the feature starts, the hotkeys are installed and applied, the feature refreshes
    // with forced apply and the lifecycle observers are installed.
    void start();
    bool hasStarted() const { return hasStarted_; }
    // Once; each event starts a task on the main executor that runs the throttled refresh while
    // the controller exists.
    void installLifecycleObservers();
    // Drops the event when the last accepted one started less than a second ago (exactly a second
    // is accepted).
    async::Task<void> refreshAfterLifecycleEvent();
    async::Task<void> refreshRuntime(bool forceApply);
    // The launch's second phase: hotkeys and a forced feature pass again, then the last milestone.
    void completeBootstrap();

    // The hotkey handler: starts the action's command and returns; the command reads the state it
    // needs (the preset too) when it runs.
    static async::TaskHandle handleHotkeyAction(HotkeyActionID action, ModelCommands& commands,
                                                std::shared_ptr<AppPreferences> preferences);

    explicit AppRuntimeController(Dependencies dependencies);

private:
    void applyCurrentHotkeys();

    Dependencies dependencies_;
    bool hasStarted_ = false;
    bool observersInstalled_ = false;
    std::optional<async::Clock::Instant> lastLifecycleRefreshAt_;  // none: the distant past
};

}  // namespace velunor
