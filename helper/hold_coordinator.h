// The daemon's one owner of the hold state: holds, leases, restores, microphone mute, the periodic
// enforcement, the termination signals and the restores at start-up and in an emergency.
//
// All state lives on one serial queue (a dedicated thread, "Velunor.HoldCoordinator"). The public
// operations run synchronously on it and may block for seconds while camera daemons or devices
// answer; requests queue up behind them. Called from the queue itself they run inline. The
// enforcement timer runs only while something is held or muted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_controlling.h"
#include "platform/monotonic_clock.h"
#include "shared/protocol_models.h"

namespace velunor {

// Everything the coordinator works through. Built once by the daemon's start-up.
struct HoldCoordinatorCollaborators {
    // The camera daemons; when the same object is also a MicrophoneControlling, the microphones.
    std::shared_ptr<HelperControlling> controller;
    std::shared_ptr<HoldStatePersisting> persistence;
    // A fresh camera detection (non-built-in cameras allowed); its resolvedTargets are "every
    // detected camera daemon". Never fails; may block for its tools' time limits.
    std::function<DetectionResult()> detectTargets;
    // Live launchd states of the camera daemons (for hold requests). Never fails.
    std::function<std::vector<LaunchdServiceState>()> serviceStates;
    // Keeps only allowlisted held targets (same control mode, first per daemon, positive pids).
    std::function<std::vector<HeldTarget>(const std::vector<HeldTarget>&)> sanitizePersistedHeldTargets;
    // Keeps only allowlisted requested targets (allowlist priority and mode, the live pid, first per
    // daemon). Empty: no requested target is accepted.
    std::function<std::vector<TargetService>(const std::vector<TargetService>&,
                                             const std::vector<LaunchdServiceState>&)>
        sanitizeRequestedTargets;
    // The built-in camera's daemons among the live states. Empty: none.
    std::function<std::vector<TargetService>(const std::vector<LaunchdServiceState>&)> builtInTargets;
    // The enforcement intervals. Empty: the system's monotonic clock.
    std::shared_ptr<const platform::MonotonicClock> clock;
    // The dates the state records. Empty: the system's wall clock.
    std::function<Date()> wallClock;
    // Blocking waits inside a hold (respawn waits). Empty: the system's monotonic clock.
    std::shared_ptr<const platform::MonotonicClock> holdWaitClock;
    // Ends the process after a termination signal's restore. Empty: flush stdio, then _exit, so no
    // static destructor runs while other threads are still inside the coordinator.
    std::function<void(int status)> exitProcess;
};

struct HoldCoordinatorOptions {
    bool installSignalHandlers = true;
    bool startEnforcementTimer = true;
};

// Result of reading the state file.
struct PersistedStateLoadOutcome {
    enum class Kind { loaded, invalid, missing };
    Kind kind = Kind::missing;
    HoldState state;          // loaded
    std::string description;  // invalid: why the file was refused

    static PersistedStateLoadOutcome loaded(HoldState state) { return {Kind::loaded, std::move(state), {}}; }
    static PersistedStateLoadOutcome invalid(std::string why) { return {Kind::invalid, {}, std::move(why)}; }
    static PersistedStateLoadOutcome missing() { return {}; }
};

// What the emergency restore needs; it runs without a coordinator.
struct EmergencyRestoreCollaborators {
    std::filesystem::path stateFile;
    std::shared_ptr<HelperControlling> controller;  // also the microphones when it implements them
    std::function<DetectionResult()> detectTargets;
    std::function<std::vector<HeldTarget>(const std::vector<HeldTarget>&)> sanitizePersistedHeldTargets;
};

class HoldCoordinator {
public:
    static constexpr std::chrono::milliseconds enforcementTimerInterval{500};
    static constexpr std::chrono::milliseconds micEnforcementInterval{2000};
    static constexpr std::chrono::milliseconds heldTargetRefreshInterval{1500};
    static constexpr int terminationSignals[4] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

    // Blocks the termination signals in the calling thread and so in every thread it starts later.
    // The daemon calls it before it starts any thread: a signal sent before the sources exist then
    // waits for them, and installing them unblocks it.
    static void blockTerminationSignals();

    // Starts the queue, runs the start-up restore on it, then (as the options say) installs the
    // termination-signal sources and starts the enforcement timer.
    static std::unique_ptr<HoldCoordinator> create(HoldCoordinatorCollaborators collaborators,
                                                   HoldCoordinatorOptions options = {});
    ~HoldCoordinator();
    HoldCoordinator(const HoldCoordinator&) = delete;
    HoldCoordinator& operator=(const HoldCoordinator&) = delete;

    // Requests; each runs synchronously on the queue and answers with the state after it.
    OperationResult hold(const HoldRequest& request);
    OperationResult renew(const std::string& leaseID);
    OperationResult release(const std::optional<std::string>& leaseID);
    OperationResult restoreAll(const std::string& reason);
    OperationResult muteMic();
    OperationResult unmuteMic();
    HoldState currentState();

    // The detection collaborator, run on the caller's thread; touches no coordinator state.
    DetectionResult detectTargets() const;

    // One enforcement pass, on the queue (the timer calls it every 0.5 s).
    void enforcementTick();
    // Restore for a termination signal, then end the process with status 0; on the queue.
    void handleTerminationSignal(int signal);

    // The state file as the emergency restore reads it.
    static PersistedStateLoadOutcome loadPersistedState(const std::filesystem::path& stateFile);
    // Resumes what the state file records (every detected camera daemon when it records none or
    // cannot be trusted), unmutes when it records a mute or cannot be read, deletes it. Logs nothing.
    static void emergencyRestore(const EmergencyRestoreCollaborators& collaborators);
    // The "emergency-restore" verb: refuses (one log line, status 1) unless effectiveUID is 0;
    // otherwise restores and answers 0.
    static int runEmergencyRestore(const EmergencyRestoreCollaborators& collaborators, uid_t effectiveUID);

    // Later duplicates ("domain:label") dropped, order and fields kept.
    static std::vector<TargetService> dedupeTargets(const std::vector<TargetService>& targets);
    // The same held targets as multisets of domain, label, pid and control mode.
    static bool heldTargetsMatch(const std::vector<HeldTarget>& lhs, const std::vector<HeldTarget>& rhs);
    // The answer text for a strategy's last error (none: the default).
    static std::string messageForError(const std::exception_ptr& error, const std::string& defaultText);
    // Random version-4 UUID, upper-case canonical text.
    static std::string makeLeaseID();

private:
    struct Runtime;
    friend struct HoldCoordinatorTestAccess;  // tests reach the hold frame and seed states

    explicit HoldCoordinator(HoldCoordinatorCollaborators collaborators);

    void runSync(const std::function<void()>& work);
    // Around every piece of work on the queue; the end publishes the state it left.
    void beginQueueWork();
    void endQueueWork();
    struct QueueWork;
    template <typename Work>
    auto onQueue(Work work) {
        std::optional<decltype(work())> result;
        runSync([&] { result.emplace(work()); });
        return std::move(*result);
    }

    // Everything below runs on the queue.
    OperationResult renewOnQueue(const std::string& leaseID);
    OperationResult releaseOnQueue(const std::optional<std::string>& leaseID);
    OperationResult muteMicOnQueue();
    OperationResult unmuteMicOnQueue();
    void enforcementTickOnQueue();
    // The state file is missing (a file that cannot be read does not count).
    bool stateFileRemoved();

    // Resumes every held daemon, unmutes when asked and muted, records the reason, saves (a failed
    // save is only logged) and answers success with message, unless the unmute failed.
    OperationResult restore(const std::string& reason, bool restoreMicrophone, const std::string& message);
    void persistState();
    OperationResult answer(bool success, std::string message) const;
    MicrophoneControlling* microphone() const;
    // Unmutes for a restore; on failure logs and returns false. Nothing to unmute (no microphone side,
    // no input left) is not a failure.
    bool unmuteForRestore();

    // State builders.
    HoldState idleState(std::optional<std::string> reason) const;
    // Only the microphone muted: the lease and start kept or new.
    HoldState mutedState(std::optional<std::string> reason, Date heartbeat) const;
    // The state with the microphone muted or not and the camera side as it is.
    HoldState withMicrophone(bool muted) const;
    std::string leaseOrNew() const;
    Date startedOrNow() const;

    // Start-up and signals.
    void startupRestore();
    void restoreDetectedTargets(bool unmute);
    void installSignalHandlers();
    void startEnforcementTimer();
    // Arms the timer while something is held or muted and stops it otherwise; after every operation.
    void syncEnforcementTimer();
    void scheduleNextTick();

    // Hold. holdOnQueue (hold_coordinator_hold.cpp) hands the request to CameraHold (camera_hold.cpp),
    // where the target resolution and both hold strategies live.
    OperationResult holdOnQueue(const HoldRequest& request);
    // The frame every hold strategy shares:
    // a previous hold is released first ("replaced_hold"; a mute survives);
    void restorePreviousHoldForReplacement();
    // before the first daemon is stopped, the holding state naming every target the hold may stop
    // (without pids) is saved, as a mute is saved before it is applied: a daemon that dies during
    // the hold restarts from a file that names them. When that save fails nothing is stopped, the
    // state stays, and the answer (returned) says the hold could not be saved safely;
    std::optional<OperationResult> recordHoldIntent(const std::vector<TargetService>& targets,
                                                    const std::string& cameraID);
    // a failed hold restores ("hold_failed", microphone left as it is) and answers message;
    OperationResult failHold(const std::string& message);
    // the holding state a successful hold records (lease and start kept or new, heartbeat now,
    // no restore reason, mute unchanged);
    HoldState holdingState(const std::vector<HeldTarget>& heldTargets, const std::string& cameraID) const;
    // records it (with the lease and start of the recorded intent) and saves; when the save fails the
    // previous state is put back (also on file, in place of the intent), the given targets are
    // resumed and the answer says the hold could not be saved safely.
    OperationResult commitHold(const std::vector<HeldTarget>& heldTargets, const std::string& cameraID,
                               const std::vector<HeldTarget>& resumeOnSaveFailure);

    HoldCoordinatorCollaborators collaborators_;
    std::shared_ptr<const platform::MonotonicClock> clock_;
    HoldState holdState_;
    std::optional<HoldState> holdIntent_;  // on file while a hold runs; never the in-force state
    std::optional<platform::MonotonicClock::Instant> lastMicEnforcementAt_;     // none: distant past
    std::optional<platform::MonotonicClock::Instant> lastHeldTargetRefreshAt_;  // none: distant past
    bool enforcementEnabled_ = false;                                           // startEnforcementTimer() was called
    bool enforcementArmed_ = false;                                             // a tick is due
    // The state as the last work on the queue left it, and how much work is queued or running
    // there: with none, it is the state, and a status request reads it without waiting for the
    // queue's thread.
    mutable std::mutex publishedMutex_;
    HoldState published_;
    uint64_t queueWork_ = 0;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace velunor
