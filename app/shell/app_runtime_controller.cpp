/*
 * Drives the background refresh. start runs the one-time setup in a fixed order. Each lifecycle
 * event becomes a task on the main executor that holds only a weak reference. An accepted event
 * then passes a clock throttle before hotkeys, the feature and the model are refreshed in turn.
 */
#include "app/shell/app_runtime_controller.h"

#include <stdexcept>
#include <string>

#include "app/model/engine/velunor_model.h"

namespace velunor {

void logLaunchMilestone(desktop::AppLogger& logger, std::string_view name) {
    logger.log("Launch", "Launch milestone: " + std::string(name));
}

std::shared_ptr<AppRuntimeController> AppRuntimeController::make(Dependencies dependencies) {
    // Every dependency is checked up front, so later code dereferences them without tests.
    if (!dependencies.hotkeys || !dependencies.preferences || !dependencies.model || !dependencies.featureRuntime ||
        !dependencies.lifecycleEvents || !dependencies.mainExecutor || !dependencies.clock || !dependencies.logger)
        throw std::invalid_argument("the runtime controller needs every dependency");
    return std::make_shared<AppRuntimeController>(std::move(dependencies));
}

AppRuntimeController::AppRuntimeController(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

void AppRuntimeController::applyCurrentHotkeys() {
    dependencies_.hotkeys->installEventHandlerIfNeeded();
    dependencies_.hotkeys->applyHotkeySettings(dependencies_.preferences->hotkeySettings());
}

void AppRuntimeController::start() {
    if (hasStarted_) return;
    hasStarted_ = true;
    // The feature starts before its first refresh, and observers come last, so no lifecycle
    // refresh runs before setup ends.
    dependencies_.featureRuntime->start();
    applyCurrentHotkeys();
    dependencies_.featureRuntime->refresh(true);
    installLifecycleObservers();
}

namespace {
async::Task<void> refreshIfAlive(std::weak_ptr<AppRuntimeController> weakController) {
    auto controller = weakController.lock();
    // The local shared_ptr keeps the controller alive through the refresh; if it is already gone,
    // the event is dropped.
    if (!controller) co_return;
    co_await controller->refreshAfterLifecycleEvent();
}
}  // namespace

void AppRuntimeController::installLifecycleObservers() {
    if (observersInstalled_) return;
    observersInstalled_ = true;
    // weak_from_this is empty unless a shared_ptr owns the controller, as make ensures; otherwise
    // every event would be dropped.
    std::weak_ptr<AppRuntimeController> weakSelf = weak_from_this();
    async::Executor* mainExecutor = dependencies_.mainExecutor;
    dependencies_.lifecycleEvents->setHandler(
        [weakSelf, mainExecutor](desktop::LifecycleEvent) { async::spawn(*mainExecutor, refreshIfAlive(weakSelf)); });
}

async::Task<void> AppRuntimeController::refreshAfterLifecycleEvent() {
    const auto now = dependencies_.clock->now();
    // Example: events at 0 s, 0.4 s and 1.0 s run the first and third refresh. The stamp is set
    // before awaiting, so events during a slow refresh are throttled too.
    if (lastLifecycleRefreshAt_ && now - *lastLifecycleRefreshAt_ < lifecycleRefreshInterval) co_return;
    lastLifecycleRefreshAt_ = now;
    co_await refreshRuntime(false);
}

async::Task<void> AppRuntimeController::refreshRuntime(bool forceApply) {
    applyCurrentHotkeys();
    dependencies_.featureRuntime->refresh(forceApply);
    co_await dependencies_.model->refresh();
}

void AppRuntimeController::completeBootstrap() {
    applyCurrentHotkeys();
    dependencies_.featureRuntime->refresh(true);
    logLaunchMilestone(*dependencies_.logger, "bootstrap-complete");
}

async::TaskHandle AppRuntimeController::handleHotkeyAction(HotkeyActionID action, ModelCommands& commands,
                                                           std::shared_ptr<AppPreferences> preferences) {
    const auto source = PrivacyActionSource::hotkey(action);
    switch (action) {
        case HotkeyActionID::toggleMicrophone: return commands.toggleMicrophone(source);
        case HotkeyActionID::toggleCameraPrivacy: return commands.toggleCameraPrivacy(source);
        case HotkeyActionID::restoreAll: return commands.restoreAll(source);
        case HotkeyActionID::togglePrivacyPreset:
            return commands.togglePrivacyPreset(
                [preferences = std::move(preferences)] { return preferences->hotkeySettings().quickPreset; }, source);
    }
    // Reached only for a value outside the listed enumerators.
    throw std::invalid_argument("unknown hotkey action");
}

}  // namespace velunor
