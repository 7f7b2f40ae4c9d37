// The model's actions: camera privacy, microphone, restore, repair and removal, the primary action
// and presets, and the restore at quit. Each action is exclusive through the busy flag, reports
// through transientMessage and the published snapshots, and never throws.
#include "app/async/sleep.h"
#include "app/model/engine/failure_messages.h"
#include "app/model/engine/model_work.h"
#include "app/model/engine/velunor_model.h"
#include "system/camera_detection_engine.h"

namespace velunor {

using namespace std::chrono_literals;
using model_work::attemptOn;
using model_work::runOn;

namespace {

// Slept on the model's clock before a hold request, only when the camera looks busy capturing, so
// the capture can settle before its daemons are stopped.
constexpr auto captureSettlePause = 500ms;
// Slept after a first release that succeeded, while the action is still busy, so no other action
// starts straight away; the retry paths return without it.
constexpr auto releaseSettlePause = 500ms;
// Copied into every hold request as its durationHint.
constexpr double holdDurationHint = 30.0;

// A system-domain target with this label and a pid is taken as the camera capture daemon running.
const char* const captureServiceLabel = "com.apple.cameracaptured";

// Holds only a weak reference, so a refresh deferred past the model's destruction does nothing
// instead of keeping the model alive.
async::Task<void> runDeferredRefresh(std::weak_ptr<VelunorModel> weakModel) {
    if (auto model = weakModel.lock()) co_await model->refresh();
}

// No check comes before the restore at quit, so the client makes its own.
async::Task<OperationResult> restoreAllRequest(std::shared_ptr<ProtectionServiceClient> client, async::Executor* work) {
    // The job captures the client's shared_ptr, so the client lives for as long as the job runs on
    // the work executor, even if the model is gone.
    auto job = [client] { return client->restoreAll(ServiceCheck{}); };
    co_return co_await runOn(*work, job);
}

// A result without a hold state counts as idle, so a successful answer that carries no state
// clears holdState_.
HoldState stateOf(const OperationResult& result) { return result.holdState ? *result.holdState : HoldState::idle(); }

}  // namespace

// ---- Busy discipline

void VelunorModel::beginBusy() {
    // The flag is set before publishing so the snapshot shows the action as under way, and the
    // counter lets a refresh whose read was out see that an action started meanwhile.
    isBusy_ = true;
    ++actionsBegun_;
    publishStatus();
}

// Clears the flag before spawning the deferred refresh: refresh() defers while busy, so with the
// flag still set it would be deferred again.
void VelunorModel::endBusy() {
    isBusy_ = false;
    if (deferredRefreshAfterBusy_) {
        deferredRefreshAfterBusy_ = false;
        // Spawned rather than awaited because endBusy is synchronous; the refresh runs later on
        // the main executor.
        async::spawn(*environment_.mainExecutor, runDeferredRefresh(weak_from_this()));
    }
    publishStatus();
}

// ---- Camera privacy

std::vector<TargetService> VelunorModel::holdTargets(const DetectionResult& result) {
    // The detection's resolved targets are used only for a selected built-in camera with at least
    // one resolved target; any other case (no selection, another kind, none resolved) falls back
    // to the built-in targets found in the service states.
    const auto selected = CameraDetectionEngine::selectedCamera(result);
    if (selected && selected->kind == CameraKind::builtIn && !result.resolvedTargets.empty())
        return result.resolvedTargets;
    return CameraDetectionEngine::builtInTargets(result.serviceStates);
}

bool VelunorModel::isCameraCaptureServiceRunning(const std::vector<TargetService>& targets) {
    // True as soon as one target matches the domain, the label and has a pid; an empty list gives
    // false.
    for (const auto& target : targets) {
        if (target.domain == ServiceDomain::system && target.label == captureServiceLabel && target.pid) return true;
    }
    return false;
}

async::Task<void> VelunorModel::setCameraPrivacy(bool enabled, PrivacyActionSource source) {
    // Keeps the model alive across every suspension below; make() owns the model through a
    // shared_ptr, which shared_from_this needs.
    auto keepAlive = shared_from_this();
    // A call while busy, or one asking for the state already in effect, returns with no message
    // and nothing published.
    if (isBusy_ || enabled == isHolding()) co_return;
    beginBusy();
    // Turning off passes interactive as false, so a release never installs, repairs or updates the
    // daemon, whatever the source.
    if (!enabled) {
        co_await releaseCamera(source, false);
        endBusy();
        co_return;
    }

    const bool interactive = isUserInitiated(source);
    // One look at launchd serves the service check and the detection.
    auto launchd = co_await lookAtLaunchd(true);
    // Only a caller that may update the daemon is held up by an outdated one.
    if (!co_await ensureProtectionService({.interactive = interactive, .updateIfOutdated = interactive}, launchd)) {
        endBusy();
        co_return;
    }

    // Uses the look handed back by ensureProtectionService, which is a newer one when it installed
    // the daemon.
    const auto detection = co_await detectCameras(launchd);
    applyDetectionResult(detection);
    // Three refusals in order: no camera at all, no built-in camera selected, then no target to
    // hold; each ends the action with its own text.
    if (detection.cameras.empty()) {
        setTransientMessage("No camera detected.");
        endBusy();
        co_return;
    }
    const auto camera = selectedBuiltInCamera(detection);
    if (!camera) {
        setTransientMessage(unsupportedCameraText(detection));
        endBusy();
        co_return;
    }
    auto targets = holdTargets(detection);
    if (targets.empty()) {
        setTransientMessage("Camera control unavailable. Try again.");
        endBusy();
        co_return;
    }

    // A camera already capturing gets a moment before its daemons are stopped.
    const bool captureActive = camera->isInUseByAnotherApplication || isCameraCaptureServiceRunning(targets);
    // Example: the camera is used by another app, so the model waits 500 ms before the hold is
    // sent.
    if (captureActive) co_await async::sleepFor(*environment_.clock, captureSettlePause);

    HoldRequest request;
    request.cameraID = camera->id;
    request.kind = CameraKind::builtIn;
    request.targets = std::move(targets);
    request.captureWasActiveAtRequestTime = captureActive;
    request.durationHint = holdDurationHint;
    // Built from the same service states the targets came from.
    request.correlationSnapshot = CameraDetectionEngine::makeCorrelationSnapshot(detection.serviceStates);
    co_await holdCamera(std::move(request), source);
    endBusy();
}

async::Task<void> VelunorModel::holdCamera(HoldRequest request, PrivacyActionSource source) {
    auto answer = co_await sendHold(std::move(request));
    // A thrown error: the model reports it, then reads the daemon's state again, because the hold
    // may have taken effect anyway and the source must then hear of it.
    if (answer.error) {
        handleOperationFailure(answer.error);
        setTransientMessage(operationFailureMessage(answer.error, "Could not turn camera on."));
        const std::optional<PrivacyActionSource> changeSource = source;
        co_await readDaemonStateAfterFailure(changeSource);
        co_return;
    }
    // The daemon answered but refused: only the text changes, the hold state stays as it was and
    // no observer is told.
    if (!answer.value->success) {
        setTransientMessage(helperFailureDetail(answer.value->message, "Could not turn camera on."));
        co_return;
    }
    holdState_ = stateOf(*answer.value);
    publishStatus();
    setTransientMessage("Camera on.");
    recordHelperContact();
    notifyProtectionStateChanged(source);
}

async::Task<void> VelunorModel::releaseCamera(PrivacyActionSource source, bool interactive) {
    // No detection follows, so the look skips the console user's domain.
    auto launchd = co_await lookAtLaunchd(false);
    // With givesAccessBack an answering daemon is enough even if it would want a repair.
    if (!co_await ensureProtectionService({.interactive = interactive, .givesAccessBack = true}, launchd)) {
        setTransientMessage("Service unavailable. Repair Protection to regain control.");
        co_return;
    }

    // First try releases the lease the model knows of.
    auto first = co_await sendRelease(holdState_.leaseID);
    if (first.value && first.value->success) {
        applyReleaseResult(*first.value, source);
        co_await async::sleepFor(*environment_.clock, releaseSettlePause);  // still busy meanwhile
        co_return;
    }

    // The daemon answered with a refusal; a lease-free retry is sent only when a lease was sent
    // first, otherwise the same request would just be repeated.
    if (first.value) {
        // The daemon may hold under another lease; a release without one ends whatever it holds.
        if (holdState_.leaseID) {
            auto retry = co_await sendRelease(std::nullopt);
            if (retry.value && retry.value->success) {
                applyReleaseResult(*retry.value, source);
                co_return;
            }
        }
        // The text comes from the first answer, not from the retry's.
        setTransientMessage(helperFailureDetail(first.value->message, "Could not turn camera off."));
        co_return;
    }

    // The first release threw: one lease-free retry is sent whether or not a lease was known.
    auto retry = co_await sendRelease(std::nullopt);
    if (retry.value && retry.value->success) {
        holdState_ = stateOf(*retry.value);
        publishStatus();
        // A fixed text here, while a first release that succeeds passes the daemon's message
        // through helperFailureDetail.
        setTransientMessage("Camera off.");
        recordHelperContact();
        notifyProtectionStateChanged(source);
        co_return;
    }
    // Reports the first request's error, not the retry's.
    handleOperationFailure(first.error);
    setTransientMessage(operationFailureMessage(first.error, "Could not turn camera off."));
    const std::optional<PrivacyActionSource> changeSource = source;
    co_await readDaemonStateAfterFailure(changeSource);
}

// Shared by the first release and the lease-free retry after a refusal; the text is built by
// helperFailureDetail from the daemon's message with "Camera off." as its fallback.
void VelunorModel::applyReleaseResult(const OperationResult& result, const PrivacyActionSource& source) {
    holdState_ = stateOf(result);
    publishStatus();
    setTransientMessage(helperFailureDetail(result.message, "Camera off."));
    recordHelperContact();
    notifyProtectionStateChanged(source);
}

// ---- Microphone

async::Task<void> VelunorModel::setMicrophoneMuted(bool muted, PrivacyActionSource source) {
    auto keepAlive = shared_from_this();
    // Like the camera action, an unchanged request or a busy model returns silently.
    if (isBusy_ || muted == holdState_.micMuted) co_return;
    beginBusy();
    const bool interactive = isUserInitiated(source);
    auto launchd = co_await lookAtLaunchd(false);
    // Muting checks for an outdated daemon when it may update it; unmuting gives access back.
    if (!co_await ensureProtectionService(
            {.interactive = interactive, .updateIfOutdated = muted && interactive, .givesAccessBack = !muted},
            launchd)) {
        endBusy();
        co_return;
    }
    co_await microphoneFlow(muted, source);
    endBusy();
}

async::Task<void> VelunorModel::microphoneFlow(bool mute, PrivacyActionSource source) {
    const char* successText = mute ? "Mic muted." : "Mic unmuted.";
    const char* failureText = mute ? "Could not mute mic." : "Could not unmute mic.";
    auto answer = co_await sendMicrophoneMute(mute);
    if (answer.error) {
        handleOperationFailure(answer.error);
        setTransientMessage(operationFailureMessage(answer.error, failureText));
        const std::optional<PrivacyActionSource> changeSource = source;
        co_await readDaemonStateAfterFailure(changeSource);
        co_return;
    }
    const auto& result = *answer.value;
    // Unlike the camera paths, an answer without a hold state leaves holdState_ untouched rather
    // than resetting it to idle.
    if (result.holdState) {
        holdState_ = *result.holdState;
        publishStatus();
    }
    recordHelperContact();  // any answer counts as contact
    setTransientMessage(helperFailureDetail(result.message, result.success ? successText : failureText));
    // Only a successful answer is reported as a protection change.
    if (result.success) notifyProtectionStateChanged(source);
}

// ---- Restore, repair, removal

async::Task<void> VelunorModel::restoreAllAccess(PrivacyActionSource source, bool interactive) {
    auto keepAlive = shared_from_this();
    if (isBusy_) co_return;
    beginBusy();
    auto launchd = co_await lookAtLaunchd(false);
    // Reads status first so the check below sees the current install facts, reachability and hold
    // state.
    co_await refreshStatus(launchd);

    const auto& install = helperInstallState_;
    const bool serviceUp = install.binaryInstalled && install.plistInstalled && helperStatus_.reachable;
    // Example: nothing held, daemon installed but not reachable, so the service is not up and the
    // action ends with "Already off." without asking anything.
    if (!isProtecting(holdState_) && !serviceUp) {
        setTransientMessage("Already off.");
        endBusy();
        co_return;
    }
    if (!co_await ensureProtectionService(
            {.interactive = interactive && isUserInitiated(source), .givesAccessBack = true}, launchd)) {
        endBusy();
        co_return;
    }

    auto answer = co_await sendRestoreAll();
    if (answer.error) {
        handleOperationFailure(answer.error);
        setTransientMessage(operationFailureMessage(answer.error, "Could not restore access."));
        const std::optional<PrivacyActionSource> changeSource = source;
        co_await readDaemonStateAfterFailure(changeSource);
    } else if (answer.value->success) {
        holdState_ = stateOf(*answer.value);
        publishStatus();
        recordHelperContact();
        setTransientMessage(helperFailureDetail(answer.value->message, "Access restored."));
        notifyProtectionStateChanged(source);
    } else {
        setTransientMessage(helperFailureDetail(answer.value->message, "Could not restore access."));
    }
    endBusy();
}

async::Task<void> VelunorModel::repairProtection() {
    auto keepAlive = shared_from_this();
    if (isBusy_) co_return;
    beginBusy();
    auto launchd = co_await lookAtLaunchd(false);
    co_await refreshStatus(launchd);

    // Gives access back before reinstalling, so the reinstall does not leave something held or
    // muted.
    if (helperStatus_.reachable && holdsOrMutes(holdState_)) {
        auto answer = co_await sendRestoreAll();
        if (answer.value) {  // its success flag is not consulted; a thrown error lets the repair go on
            holdState_ = stateOf(*answer.value);
            publishStatus();
            setTransientMessage("Access restored before repair.");
        }
    }

    // Its texts report the outcome; it looks at launchd again after installing.
    co_await ensureProtectionService({.interactive = true, .forceReinstall = true}, launchd);
    // Uses the look ensureProtectionService replaced after installing.
    co_await refreshStatus(launchd);
    endBusy();
}

async::Task<void> VelunorModel::removeProtectionService() {
    auto keepAlive = shared_from_this();
    if (isBusy_) co_return;
    beginBusy();
    auto launchd = co_await lookAtLaunchd(false);
    co_await refreshStatus(launchd);

    // Removal is refused while protecting unless the daemon can first give access back; a thrown
    // restore ends the removal, while any answer lets it go on with the state it carries.
    if (isProtecting(holdState_)) {
        if (!helperStatus_.reachable) {
            setTransientMessage("Service lost. Repair Protection first.");
            endBusy();
            co_return;
        }
        auto answer = co_await sendRestoreAll();
        if (answer.error) {
            setTransientMessage("Restore access before removing the service.");
            const std::optional<PrivacyActionSource> noSource;  // removal reports no protection change
            co_await readDaemonStateAfterFailure(noSource);
            endBusy();
            co_return;
        }
        holdState_ = stateOf(*answer.value);
        publishStatus();
    }

    setTransientMessage("Removing...");
    auto removal = co_await runUninstall();
    if (removal.error) {
        setTransientMessage(uninstallErrorMessage(removal.error));
        endBusy();
        co_return;
    }
    // After the uninstall the model sets the hold state to idle itself rather than asking the
    // daemon.
    collaborators_.helperClient->restartPresence();
    holdState_ = HoldState::idle();
    publishStatus();
    launchd = co_await lookAtLaunchd(false);  // the removal changed launchd
    co_await refreshStatus(launchd);
    setTransientMessage("Removed.");
    endBusy();
}

// ---- Primary action and presets

async::Task<void> VelunorModel::performMenuPrimaryAction() {
    auto keepAlive = shared_from_this();
    // The action is chosen from the state at the moment of the call, not from what the menu
    // showed.
    switch (menuPrimaryAction(presentationState(), isHolding())) {
        case MenuPrimaryAction::turnCameraPrivacyOn:
            co_await setCameraPrivacy(true, PrivacyActionSource::menu());
            break;
        case MenuPrimaryAction::turnCameraPrivacyOff:
            co_await setCameraPrivacy(false, PrivacyActionSource::menu());
            break;
        case MenuPrimaryAction::repairProtection: co_await repairProtection(); break;
    }
}

// Camera first, then microphone; each step has its own busy check, so a preset applied during
// another action changes nothing.
async::Task<void> VelunorModel::applyPrivacyPreset(PrivacyPreset preset, PrivacyActionSource source) {
    auto keepAlive = shared_from_this();
    if (isHolding() != wantsCameraPrivacy(preset)) co_await setCameraPrivacy(wantsCameraPrivacy(preset), source);
    // Read again: the camera step may have changed the state, or failed and left it.
    if (holdState_.micMuted != wantsMicrophoneMute(preset))
        co_await setMicrophoneMuted(wantsMicrophoneMute(preset), source);
}

async::Task<void> VelunorModel::togglePrivacyPreset(PrivacyPreset preset, PrivacyActionSource source) {
    auto keepAlive = shared_from_this();
    // Example: a preset wanting the camera held and the mic muted, with both already so, toggles
    // off through restoreAllAccess.
    if (isHolding() == wantsCameraPrivacy(preset) && holdState_.micMuted == wantsMicrophoneMute(preset)) {
        co_await restoreAllAccess(source, true);
    } else {
        co_await applyPrivacyPreset(preset, source);
    }
}

// ---- Restore at quit

async::Task<void> VelunorModel::restoreForTermination() {
    // Skips the busy check on purpose, and sends a request only when something is held or muted.
    auto keepAlive = shared_from_this();
    if (holdsOrMutes(holdState_)) {
        auto client = collaborators_.helperClient;
        auto* work = environment_.userInitiatedWork;
        // Whatever happens (answer, failure, time limit) the application quits idle; a late
        // answer is ignored.
        std::function<async::Task<OperationResult>()> operation = [client, work] {
            return restoreAllRequest(client, work);
        };
        co_await model_work::withTaskTimeout<OperationResult>(*environment_.clock, *environment_.mainExecutor,
                                                              terminationRestoreLimit, operation);
    }
    // Reached after an answer, an error or the 3 s limit, and also when no request was sent.
    holdState_ = HoldState::idle();
    publishStatus();
}

}  // namespace velunor
