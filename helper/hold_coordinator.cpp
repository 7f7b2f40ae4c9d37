#include "helper/hold_coordinator.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdio>
#include <future>
#include <set>
#include <variant>

#include "helper/helper_log.h"
#include "helper/hold_state_persistence.h"

namespace velunor {

namespace {

void flushAndExit(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

std::vector<HeldTarget> asPlaceholders(const std::vector<TargetService>& targets) {
    std::vector<HeldTarget> held;
    held.reserve(targets.size());
    for (const TargetService& target : targets) {
        held.push_back(HeldTarget{target.label, target.domain, std::nullopt, target.controlMode});
    }
    return held;
}

std::string sortedDistinctLabels(const std::vector<HeldTarget>& targets) {
    std::set<std::string> labels;
    for (const HeldTarget& target : targets) labels.insert(target.label);
    std::string joined;
    for (const std::string& label : labels) {
        if (!joined.empty()) joined += ", ";
        joined += label;
    }
    return joined;
}

// A mute pass whose outcome and error are dropped, for paths that cannot do anything about them;
// a failure leaves only a debug line saying what failed.
void setMuteIgnoringErrors(MicrophoneControlling& microphone, bool muted) {
    runIgnoringErrors(muted ? "microphone mute" : "microphone unmute", [&] { microphone.setInputMute(muted); });
}

void unmuteIgnoringErrors(MicrophoneControlling* microphone) {
    if (microphone) setMuteIgnoringErrors(*microphone, false);
}

std::string describe(const std::exception& error) { return error.what(); }

// The state file as start-up and the emergency restore read it, whoever reads the file.
PersistedStateLoadOutcome loadOutcome(const std::function<std::optional<HoldState>()>& load) {
    try {
        std::optional<HoldState> state = load();
        if (!state) return PersistedStateLoadOutcome::missing();
        return PersistedStateLoadOutcome::loaded(std::move(*state));
    } catch (const std::exception& error) {
        return PersistedStateLoadOutcome::invalid(describe(error));
    }
}

// Saves the state; when that fails, puts the previous one back and logs. False when not saved.
bool saveOrPutBack(HoldStatePersisting& persistence, HoldState& state, const HoldState& previous) {
    try {
        persistence.save(state);
        return true;
    } catch (const std::exception& error) {
        state = previous;
        helperLog("state persistence failed: " + describe(error));
        return false;
    }
}

// One mute pass for a request: the outcome, or the answer text of a failed pass. A partial pass
// is taken back before it is reported.
std::variant<MicrophoneMuteOutcome, std::string> applyMute(MicrophoneControlling& microphone, bool muted,
                                                           const char* notEveryDevice) {
    MicrophoneMuteOutcome outcome;
    try {
        outcome = microphone.setInputMute(muted);
    } catch (const std::exception& error) {
        return describe(error);
    }
    if (outcome.failedDevices > 0) {
        setMuteIgnoringErrors(microphone, !muted);
        return std::string(notEveryDevice);
    }
    return outcome;
}

constexpr const char* restoreIssuedWithMicrophoneFailure = "Restore issued, but the microphone could not be unmuted.";

}  // namespace

// The queue: one thread running an Asio context, plus the timer and signal sources bound to it.
struct HoldCoordinator::Runtime {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> keepAlive{context.get_executor()};
    std::thread thread;
    std::optional<asio::steady_timer> enforcementTimer;
    std::vector<std::unique_ptr<asio::signal_set>> signalSources;
};

HoldCoordinator::HoldCoordinator(HoldCoordinatorCollaborators collaborators)
    : collaborators_(std::move(collaborators)),
      clock_(collaborators_.clock ? collaborators_.clock : platform::sharedSystemMonotonicClock()),
      holdState_(HoldState::idle()),
      published_(holdState_),
      runtime_(std::make_unique<Runtime>()) {
    if (!collaborators_.exitProcess) collaborators_.exitProcess = flushAndExit;
    if (!collaborators_.wallClock) collaborators_.wallClock = [] { return std::chrono::system_clock::now(); };
    runtime_->thread = std::thread([runtime = runtime_.get()] { runtime->context.run(); });
    // Thread names are limited to 15 characters.
    pthread_setname_np(runtime_->thread.native_handle(), "HoldCoordinator");
}

std::unique_ptr<HoldCoordinator> HoldCoordinator::create(HoldCoordinatorCollaborators collaborators,
                                                         HoldCoordinatorOptions options) {
    std::unique_ptr<HoldCoordinator> coordinator(new HoldCoordinator(std::move(collaborators)));
    coordinator->runSync([&] { coordinator->startupRestore(); });
    if (options.installSignalHandlers) coordinator->installSignalHandlers();
    if (options.startEnforcementTimer) coordinator->startEnforcementTimer();
    return coordinator;
}

HoldCoordinator::~HoldCoordinator() {
    // Sources are cancelled on the queue so that no handler runs against a dying coordinator.
    runSync([&] {
        enforcementEnabled_ = false;
        enforcementArmed_ = false;
        if (runtime_->enforcementTimer) runtime_->enforcementTimer->cancel();
        for (auto& source : runtime_->signalSources) source->cancel();
    });
    runtime_->keepAlive.reset();
    runtime_->context.stop();
    if (runtime_->thread.joinable()) runtime_->thread.join();
}

void HoldCoordinator::beginQueueWork() {
    std::lock_guard lock(publishedMutex_);
    ++queueWork_;
}

void HoldCoordinator::endQueueWork() {
    std::lock_guard lock(publishedMutex_);
    published_ = holdState_;
    --queueWork_;
}

// Ends the count of a piece of queue work however the work ends.
struct HoldCoordinator::QueueWork {
    HoldCoordinator* coordinator;
    ~QueueWork() { coordinator->endQueueWork(); }
};

void HoldCoordinator::runSync(const std::function<void()>& work) {
    if (std::this_thread::get_id() == runtime_->thread.get_id()) {
        work();  // within queue work that is counted already
        syncEnforcementTimer();
        return;
    }
    // Counted from before it is queued, so no status request answers past it.
    beginQueueWork();
    std::packaged_task<void()> task([&] {
        const QueueWork counted{this};
        work();
        syncEnforcementTimer();
    });
    std::future<void> done = task.get_future();
    asio::post(runtime_->context, [&task] { task(); });
    done.get();
}

// MARK: Requests

OperationResult HoldCoordinator::hold(const HoldRequest& request) {
    return onQueue([&] { return holdOnQueue(request); });
}

OperationResult HoldCoordinator::renew(const std::string& leaseID) {
    return onQueue([&] { return renewOnQueue(leaseID); });
}

OperationResult HoldCoordinator::release(const std::optional<std::string>& leaseID) {
    return onQueue([&] { return releaseOnQueue(leaseID); });
}

OperationResult HoldCoordinator::restoreAll(const std::string& reason) {
    return onQueue([&] { return restore(reason, true, "Restore issued."); });
}

OperationResult HoldCoordinator::muteMic() {
    return onQueue([&] { return muteMicOnQueue(); });
}

OperationResult HoldCoordinator::unmuteMic() {
    return onQueue([&] { return unmuteMicOnQueue(); });
}

HoldState HoldCoordinator::currentState() {
    {
        std::lock_guard lock(publishedMutex_);
        if (queueWork_ == 0) return published_;
    }
    return onQueue([&] { return holdState_; });
}

DetectionResult HoldCoordinator::detectTargets() const { return collaborators_.detectTargets(); }

void HoldCoordinator::enforcementTick() {
    runSync([&] { enforcementTickOnQueue(); });
}

OperationResult HoldCoordinator::answer(bool success, std::string message) const {
    return OperationResult{success, std::move(message), holdState_};
}

MicrophoneControlling* HoldCoordinator::microphone() const {
    return dynamic_cast<MicrophoneControlling*>(collaborators_.controller.get());
}

HoldState HoldCoordinator::idleState(std::optional<std::string> reason) const {
    HoldState state = HoldState::idle();
    state.lastRestoreReason = std::move(reason);
    return state;
}

HoldState HoldCoordinator::mutedState(std::optional<std::string> reason, Date heartbeat) const {
    HoldState state;
    state.mode = toString(HoldMode::micMuted);
    state.leaseID = leaseOrNew();
    state.startedAt = startedOrNow();
    state.lastHeartbeatAt = heartbeat;
    state.lastRestoreReason = std::move(reason);
    state.micMuted = true;
    return state;
}

HoldState HoldCoordinator::withMicrophone(bool muted) const {
    if (holdState_.heldTargets.empty()) {
        return muted ? mutedState(holdState_.lastRestoreReason, collaborators_.wallClock())
                     : idleState(holdState_.lastRestoreReason);
    }
    HoldState next = holdState_;
    next.leaseID = leaseOrNew();
    next.startedAt = startedOrNow();
    next.lastHeartbeatAt = collaborators_.wallClock();
    next.micMuted = muted;
    return next;
}

std::string HoldCoordinator::leaseOrNew() const { return holdState_.leaseID ? *holdState_.leaseID : makeLeaseID(); }

Date HoldCoordinator::startedOrNow() const {
    return holdState_.startedAt ? *holdState_.startedAt : collaborators_.wallClock();
}

void HoldCoordinator::persistState() {
    try {
        collaborators_.persistence->save(holdState_);
    } catch (const std::exception& error) {
        helperLog("state persistence failed: " + describe(error));
    }
}

OperationResult HoldCoordinator::renewOnQueue(const std::string& leaseID) {
    if (!holdState_.leaseID || *holdState_.leaseID != leaseID) return answer(false, "Lease mismatch.");

    const HoldState previous = holdState_;
    const bool active = holdsOrMutes(holdState_);
    if (active) {
        holdState_.lastHeartbeatAt = collaborators_.wallClock();
    } else {
        holdState_ = idleState(previous.lastRestoreReason);
    }
    if (!saveOrPutBack(*collaborators_.persistence, holdState_, previous)) {
        return answer(false, "Lease could not be renewed safely.");
    }
    return answer(true, active ? "Lease renewed." : "No active protection to renew.");
}

OperationResult HoldCoordinator::releaseOnQueue(const std::optional<std::string>& leaseID) {
    if (leaseID && (!holdState_.leaseID || *holdState_.leaseID != *leaseID)) {
        return answer(false, "Lease mismatch.");
    }
    if (holdState_.heldTargets.empty()) return answer(true, "Camera already restored.");
    return restore("user_release", false, "Camera restored.");
}

bool HoldCoordinator::unmuteForRestore() {
    MicrophoneControlling* mic = microphone();
    if (!mic) return true;
    try {
        MicrophoneMuteOutcome outcome = mic->setInputMute(false);
        if (outcome.failedDevices > 0) {
            helperLog(
                "microphone unmute failed during restore: failedDevices=" + std::to_string(outcome.failedDevices) +
                " updatedDevices=" + std::to_string(outcome.updatedDevices));
            return false;
        }
    } catch (const MicrophoneControlError& error) {
        // A muted input that was unplugged since leaves nothing muted behind.
        const bool nothingLeftMuted = error.kind() == MicrophoneControlError::Kind::noInputDevices ||
                                      error.kind() == MicrophoneControlError::Kind::noControllableInputs;
        helperLog(std::string(nothingLeftMuted ? "microphone restore found nothing to unmute: "
                                               : "microphone unmute failed during restore: ") +
                  describe(error));
        return nothingLeftMuted;
    } catch (const std::exception& error) {
        helperLog("microphone unmute failed during restore: " + describe(error));
        return false;
    }
    return true;
}

OperationResult HoldCoordinator::restore(const std::string& reason, bool restoreMicrophone,
                                         const std::string& message) {
    if (!holdState_.heldTargets.empty()) {
        helperLog("restore " + reason + " for " + sortedDistinctLabels(holdState_.heldTargets));
        collaborators_.controller->restoreHeldTargets(holdState_.heldTargets);
    }

    bool microphoneRestored = true;
    HoldState next;
    if (restoreMicrophone) {
        if (holdState_.micMuted) microphoneRestored = unmuteForRestore();
        next = idleState(reason);
    } else if (holdState_.micMuted) {
        // The mute outlives the camera restore, and so does its lease.
        next = mutedState(reason, collaborators_.wallClock());
    } else {
        next = idleState(reason);
    }

    holdState_ = std::move(next);
    persistState();
    // The daemon no longer enforces the mute, but devices may still be muted: say so.
    if (!microphoneRestored) return answer(false, restoreIssuedWithMicrophoneFailure);
    return answer(true, message);
}

OperationResult HoldCoordinator::muteMicOnQueue() {
    constexpr const char* notEveryDevice = "Microphone mute could not be applied to every input device.";
    if (holdState_.micMuted) return answer(true, "Microphone already muted.");
    MicrophoneControlling* mic = microphone();
    if (!mic) return answer(false, notEveryDevice);

    // Recorded before it is applied: a daemon that dies in between restarts from a file that says
    // muted, and its start-up restore unmutes. Muting first could leave the inputs muted for good.
    const HoldState previous = holdState_;
    holdState_ = withMicrophone(true);
    if (!saveOrPutBack(*collaborators_.persistence, holdState_, previous)) {
        return answer(false, "Microphone mute could not be saved safely.");
    }
    auto applied = applyMute(*mic, true, notEveryDevice);
    if (auto* failure = std::get_if<std::string>(&applied)) {
        holdState_ = previous;
        persistState();
        return answer(false, *failure);
    }
    const bool nothingUpdated = std::get<MicrophoneMuteOutcome>(applied).updatedDevices == 0;
    return answer(true, nothingUpdated ? "Microphone mute enabled." : "Microphone muted.");
}

OperationResult HoldCoordinator::unmuteMicOnQueue() {
    constexpr const char* notEveryDevice = "Microphone restore could not be applied to every input device.";
    if (!holdState_.micMuted) return answer(true, "Microphone already unmuted.");
    MicrophoneControlling* mic = microphone();
    if (!mic) return answer(false, notEveryDevice);
    auto applied = applyMute(*mic, false, notEveryDevice);
    if (auto* failure = std::get_if<std::string>(&applied)) return answer(false, *failure);

    const HoldState previous = holdState_;
    holdState_ = withMicrophone(false);
    if (!saveOrPutBack(*collaborators_.persistence, holdState_, previous)) {
        setMuteIgnoringErrors(*mic, true);
        return answer(false, "Microphone restore could not be saved safely.");
    }
    return answer(true, "Microphone unmuted.");
}

// MARK: Enforcement

// A file that is there but unreadable is not a sign that anything was given back.
bool HoldCoordinator::stateFileRemoved() { return collaborators_.persistence->missing(); }

void HoldCoordinator::enforcementTickOnQueue() {
    const auto tickTime = clock_->now();

    // The state file goes away while something is held only when it was released behind the
    // daemon's back (the "emergency-restore" verb deletes it). Enforcing on would take back what was
    // given back, and a later crash would leave it held with no record; restore and record instead.
    const bool active = holdsOrMutes(holdState_);
    if (active && stateFileRemoved()) {
        helperLog("state file removed while active; restoring");
        restore("state_file_removed", true, "Restore issued.");
        return;
    }

    if (holdState_.micMuted &&
        (!lastMicEnforcementAt_ || tickTime - *lastMicEnforcementAt_ >= micEnforcementInterval)) {
        if (MicrophoneControlling* mic = microphone()) mic->enforceMute();
        lastMicEnforcementAt_ = tickTime;
    }

    if (holdState_.heldTargets.empty()) return;
    if (lastHeldTargetRefreshAt_ && tickTime - *lastHeldTargetRefreshAt_ < heldTargetRefreshInterval) return;
    lastHeldTargetRefreshAt_ = tickTime;

    std::vector<HeldTarget> refreshed = collaborators_.controller->refreshHeldTargets(holdState_.heldTargets);
    if (heldTargetsMatch(holdState_.heldTargets, refreshed)) return;

    HoldState next;
    if (refreshed.empty()) {
        if (holdState_.micMuted) {
            next = mutedState("camera_hold_lost", holdState_.lastHeartbeatAt ? *holdState_.lastHeartbeatAt
                                                                              : collaborators_.wallClock());
        } else {
            next = idleState("camera_hold_lost");
        }
    } else {
        next = holdState_;
        next.heldTargets = std::move(refreshed);
        next.leaseID = leaseOrNew();
        next.startedAt = startedOrNow();
        if (!next.lastHeartbeatAt) next.lastHeartbeatAt = collaborators_.wallClock();
    }
    holdState_ = std::move(next);
    persistState();
}

void HoldCoordinator::startEnforcementTimer() {
    runSync([&] {
        runtime_->enforcementTimer.emplace(runtime_->context);
        enforcementEnabled_ = true;
    });
}

// With nothing held or muted there is nothing to enforce, so the timer does not run at all.
void HoldCoordinator::syncEnforcementTimer() {
    if (!enforcementEnabled_) return;
    const bool active = holdsOrMutes(holdState_);
    if (active && !enforcementArmed_) {
        enforcementArmed_ = true;
        runtime_->enforcementTimer->expires_after(enforcementTimerInterval);
        scheduleNextTick();
    } else if (!active && enforcementArmed_) {
        enforcementArmed_ = false;
        runtime_->enforcementTimer->cancel();
    }
}

void HoldCoordinator::scheduleNextTick() {
    runtime_->enforcementTimer->async_wait([this](const asio::error_code& error) {
        beginQueueWork();
        const QueueWork counted{this};
        if (error || !enforcementArmed_) return;  // cancelled: idle, or the coordinator is going away
        enforcementTickOnQueue();
        if (!holdsOrMutes(holdState_)) {
            enforcementArmed_ = false;
            return;
        }
        // Ticks missed while the queue was busy are not made up, as with a repeating dispatch timer.
        auto next = runtime_->enforcementTimer->expiry() + enforcementTimerInterval;
        const auto now = asio::steady_timer::clock_type::now();
        if (next <= now) {
            const auto behind = now - next;
            next += (behind / enforcementTimerInterval + 1) * enforcementTimerInterval;
        }
        runtime_->enforcementTimer->expires_at(next);
        scheduleNextTick();
    });
}

// MARK: Termination signals

namespace {

sigset_t terminationSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : HoldCoordinator::terminationSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void HoldCoordinator::blockTerminationSignals() {
    const sigset_t set = terminationSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HoldCoordinator::installSignalHandlers() {
    runSync([&] {
        for (int signal : terminationSignals) {
            auto source = std::make_unique<asio::signal_set>(runtime_->context, signal);
            asio::signal_set* raw = source.get();
            runtime_->signalSources.push_back(std::move(source));
            struct Rearm {
                HoldCoordinator* coordinator;
                asio::signal_set* source;
                void operator()(const asio::error_code& error, int number) const {
                    if (error) return;
                    coordinator->beginQueueWork();
                    const QueueWork counted{coordinator};
                    coordinator->handleTerminationSignal(number);
                    source->async_wait(*this);  // only reached when the exit is not real (tests)
                }
            };
            raw->async_wait(Rearm{this, raw});
        }
    });
    // Not ignored while the sources did not exist yet: that would have dropped a signal sent then.
    // Blocked instead, it stays pending and is delivered here, to its source.
    const sigset_t set = terminationSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void HoldCoordinator::handleTerminationSignal(int signal) {
    runSync([&] {
        restore("helper_signal_" + std::to_string(signal), true, "Restore issued.");
        collaborators_.exitProcess(0);
    });
}

// MARK: Start-up restore

void HoldCoordinator::restoreDetectedTargets(bool unmute) {
    std::vector<HeldTarget> detected = asPlaceholders(collaborators_.detectTargets().resolvedTargets);
    if (!detected.empty()) collaborators_.controller->restoreHeldTargets(detected);
    // Whether a mute was in force is unknown here, so an asked-for unmute always happens.
    if (unmute) unmuteForRestore();
}

void HoldCoordinator::startupRestore() {
    PersistedStateLoadOutcome outcome = loadOutcome([&] { return collaborators_.persistence->load(); });
    switch (outcome.kind) {
        case PersistedStateLoadOutcome::Kind::missing:
            runIgnoringErrors("clearing the state file", [&] { collaborators_.persistence->clear(); });
            // Nothing on record (a first start, or a file removed behind the daemon's back): the
            // detected camera daemons are resumed all the same, which costs nothing when they run.
            restoreDetectedTargets(false);
            return;
        case PersistedStateLoadOutcome::Kind::invalid:
            helperLog("persisted state rejected: " + outcome.description);
            restoreDetectedTargets(true);
            holdState_ = idleState("helper_startup_state_invalid");
            break;
        case PersistedStateLoadOutcome::Kind::loaded: {
            const HoldState& stored = outcome.state;
            std::vector<HeldTarget> sanitized = collaborators_.sanitizePersistedHeldTargets(stored.heldTargets);
            if (sanitized.size() < stored.heldTargets.size()) {
                // No pid from an untrusted file is signalled; the detected daemons are resumed instead.
                helperLog("persisted state rejected: contained unexpected held targets");
                restoreDetectedTargets(true);
                holdState_ = idleState("helper_startup_state_invalid");
            } else {
                // A hold puts the daemons it may stop on record before it stops any (as placeholders,
                // whose current process is resumed), so the record covers a hold cut short.
                if (!sanitized.empty()) collaborators_.controller->restoreHeldTargets(sanitized);
                // Beyond the record, whatever is detected now.
                restoreDetectedTargets(false);
                if (stored.micMuted) unmuteForRestore();
                holdState_ = idleState("helper_startup_restore");
            }
            break;
        }
    }
    persistState();
}

// MARK: Emergency restore

PersistedStateLoadOutcome HoldCoordinator::loadPersistedState(const std::filesystem::path& stateFile) {
    return loadOutcome([&] { return loadHoldStateFile(stateFile); });
}

void HoldCoordinator::emergencyRestore(const EmergencyRestoreCollaborators& collaborators) {
    MicrophoneControlling* mic = dynamic_cast<MicrophoneControlling*>(collaborators.controller.get());
    auto resumeDetected = [&] {
        std::vector<HeldTarget> detected = asPlaceholders(collaborators.detectTargets().resolvedTargets);
        if (!detected.empty()) collaborators.controller->restoreHeldTargets(detected);
    };

    PersistedStateLoadOutcome outcome = loadPersistedState(collaborators.stateFile);
    switch (outcome.kind) {
        case PersistedStateLoadOutcome::Kind::loaded: {
            const HoldState& stored = outcome.state;
            std::vector<HeldTarget> sanitized = collaborators.sanitizePersistedHeldTargets(stored.heldTargets);
            if (sanitized.size() == stored.heldTargets.size() && !sanitized.empty()) {
                collaborators.controller->restoreHeldTargets(sanitized);
            } else {
                resumeDetected();
            }
            if (stored.micMuted) unmuteIgnoringErrors(mic);
            break;
        }
        case PersistedStateLoadOutcome::Kind::invalid:
            resumeDetected();
            unmuteIgnoringErrors(mic);
            break;
        case PersistedStateLoadOutcome::Kind::missing: break;
    }
    ::unlink(collaborators.stateFile.c_str());
}

int HoldCoordinator::runEmergencyRestore(const EmergencyRestoreCollaborators& collaborators, uid_t effectiveUID) {
    if (effectiveUID != 0) {
        // Without root nothing can be resumed or deleted; claiming success would hide that.
        helperLog("emergency-restore refused: must run as root uid=" + std::to_string(effectiveUID));
        return 1;
    }
    emergencyRestore(collaborators);
    return 0;
}

// MARK: Helpers

std::vector<TargetService> HoldCoordinator::dedupeTargets(const std::vector<TargetService>& targets) {
    std::set<std::string> seen;
    std::vector<TargetService> kept;
    for (const TargetService& target : targets) {
        if (seen.insert(toString(target.domain) + ":" + target.label).second) kept.push_back(target);
    }
    return kept;
}

bool HoldCoordinator::heldTargetsMatch(const std::vector<HeldTarget>& lhs, const std::vector<HeldTarget>& rhs) {
    // The usual answer of a refresh, every 1.5 s while holding: the same list in the same order.
    if (lhs == rhs) return true;
    auto signatures = [](const std::vector<HeldTarget>& targets) {
        std::vector<std::string> result;
        result.reserve(targets.size());
        for (const HeldTarget& target : targets) {
            result.push_back(toString(target.domain) + ":" + target.label + ":" +
                             std::to_string(target.pid.value_or(-1)) + ":" + toString(target.controlMode));
        }
        std::sort(result.begin(), result.end());
        return result;
    };
    return signatures(lhs) == signatures(rhs);
}

std::string HoldCoordinator::messageForError(const std::exception_ptr& error, const std::string& defaultText) {
    if (!error) return defaultText;
    try {
        std::rethrow_exception(error);
    } catch (const SignalControllerError& signalError) {
        if (signalError.kind() == SignalControllerError::Kind::noPID) {
            return "No daemon PID available for " + signalError.label() + ".";
        }
        return "Signal delivery failed while protecting " + signalError.label() + ".";
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return defaultText;
    }
}

std::string HoldCoordinator::makeLeaseID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

// MARK: Hold frame

void HoldCoordinator::restorePreviousHoldForReplacement() {
    if (!holdState_.heldTargets.empty()) restore("replaced_hold", false, "Camera restored.");
}

std::optional<OperationResult> HoldCoordinator::recordHoldIntent(const std::vector<TargetService>& targets,
                                                                 const std::string& cameraID) {
    HoldState intent = holdingState(asPlaceholders(targets), cameraID);
    try {
        collaborators_.persistence->save(intent);
    } catch (const std::exception& error) {
        helperLog("state persistence failed: " + describe(error));
        return answer(false, "Camera daemon hold could not be saved safely.");
    }
    holdIntent_ = std::move(intent);
    return std::nullopt;
}

OperationResult HoldCoordinator::failHold(const std::string& message) {
    // The restore's save takes the intent off the file.
    holdIntent_.reset();
    restore("hold_failed", false, "Camera restored.");
    return answer(false, message);
}

HoldState HoldCoordinator::holdingState(const std::vector<HeldTarget>& heldTargets, const std::string& cameraID) const {
    HoldState state;
    state.mode = toString(HoldMode::holding);
    state.leaseID = leaseOrNew();
    state.heldTargets = heldTargets;
    state.startedAt = startedOrNow();
    state.lastHeartbeatAt = collaborators_.wallClock();
    state.sourceCameraID = cameraID;
    state.lastRestoreReason = std::nullopt;
    state.micMuted = holdState_.micMuted;
    return state;
}

OperationResult HoldCoordinator::commitHold(const std::vector<HeldTarget>& heldTargets, const std::string& cameraID,
                                            const std::vector<HeldTarget>& resumeOnSaveFailure) {
    const HoldState previous = holdState_;
    holdState_ = holdingState(heldTargets, cameraID);
    const bool intentOnFile = holdIntent_.has_value();
    if (holdIntent_) {
        holdState_.leaseID = holdIntent_->leaseID;
        holdState_.startedAt = holdIntent_->startedAt;
        holdIntent_.reset();
    }
    if (!saveOrPutBack(*collaborators_.persistence, holdState_, previous)) {
        collaborators_.controller->restoreHeldTargets(resumeOnSaveFailure);
        // The file still names the targets just resumed; what is in force goes back on it.
        if (intentOnFile) persistState();
        return answer(false, "Camera daemon hold could not be saved safely.");
    }
    return answer(true, "Camera daemon hold engaged.");
}

}  // namespace velunor
