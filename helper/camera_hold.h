// Putting the camera daemons on hold for one hold request: the request's targets are sanitized
// against the allowlist and merged with the built-in camera's own daemons, then either the first
// daemon that can be signalled is stopped (ordinary hold), or, when the built-in camera is already
// capturing, every daemon is ended so that its sessions end, and the fresh instances that launchd
// starts are stopped as they come up (teardown hold).
//
// Runs on the coordinator's queue. Before the first signal the daemons it may stop are put on file
// through the coordinator's hold frame, so that a daemon that dies in the middle restarts from a
// record of them. The coordinator's state changes only at the end, through the same frame: to the
// saved holding state, back to the previous state when that cannot be saved, or through its restore
// ("hold_failed") when nothing suitable could be held.
//
// Everything queued behind a hold waits for it, so its work is bounded: a requested daemon that
// launchd does not know is dropped before anything waits for it, at most maxTargets daemons are
// worked on, and every wait for a process comes out of one budget per request.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_controlling.h"
#include "helper/helper_service_controller.h"
#include "shared/protocol_models.h"

namespace velunor {

// What a hold works with. The coordinator lends its controller and its hold frame, which owns the
// state: the answers carry its state, and only the frame changes it.
struct CameraHoldEnvironment {
    HelperControlling& controller;
    // Respawn waits.
    const platform::MonotonicClock& clock;
    // Live launchd states of the camera daemons.
    std::function<std::vector<LaunchdServiceState>()> serviceStates;
    // Only allowlisted targets, with the allowlist's priority and mode and the live pid.
    std::function<std::vector<TargetService>(const std::vector<TargetService>&,
                                             const std::vector<LaunchdServiceState>&)>
        sanitizeRequestedTargets;
    // The built-in camera's daemons.
    std::function<std::vector<TargetService>(const std::vector<LaunchdServiceState>&)> builtInTargets;
    // Releases a previous hold ("replaced_hold"; a mute survives).
    std::function<void()> restorePreviousHold;
    // Saves the holding state that names targets before any of them is stopped; none when saved,
    // else the answer to give (nothing stopped, the state as it was).
    std::function<std::optional<OperationResult>(const std::vector<TargetService>& targets,
                                                 const std::string& cameraID)>
        recordIntent;
    // Restores ("hold_failed", a mute survives) and answers failure with message.
    std::function<OperationResult(const std::string& message)> failHold;
    // Records and saves the holding state; when the save fails, puts the previous state back,
    // resumes resumeOnSaveFailure and answers that the hold could not be saved safely.
    std::function<OperationResult(const std::vector<HeldTarget>& held, const std::string& cameraID,
                                  const std::vector<HeldTarget>& resumeOnSaveFailure)>
        commitHold;
    // The answer text for an error (none: defaultText).
    std::function<std::string(const std::exception_ptr& error, const std::string& defaultText)> messageForError;
    // Later duplicates of one daemon dropped.
    std::function<std::vector<TargetService>(const std::vector<TargetService>&)> dedupeTargets;
};

// Last error per daemon ("domain:label").
using HoldFailureMap = std::map<std::string, std::exception_ptr>;

class CameraHold {
public:
    static constexpr double respawnWaitInterval = 0.08;
    static constexpr int respawnWaitRounds = 3;
    static constexpr double primaryRetryTimeout = 5.5;
    static constexpr double defaultRecoveryTimeout = 1.0;
    // Every camera's own chain fits: two primary daemons and the two services behind them.
    static constexpr std::size_t maxTargets = 4;
    // Waits for processes within one request; with the termination waits of maxTargets daemons and a
    // restore after it, a request queued behind the hold is still answered within the client's 12 s.
    static constexpr double waitBudget = 7.0;

    // The budget starts now.
    explicit CameraHold(CameraHoldEnvironment environment)
        : env_(std::move(environment)), deadline_(env_.clock.now() + platform::MonotonicClock::seconds(waitBudget)) {}

    // The whole request: release a previous hold, resolve the targets, choose the strategy.
    OperationResult hold(const HoldRequest& request);

    // Requested targets (later ones win) with the fallback's pids filled in and its other daemons
    // added; by priority, then those with a pid, then label.
    static std::vector<TargetService> mergeTargets(const std::vector<TargetService>& requested,
                                                   const std::vector<TargetService>& fallback);

    // Stops the first target that can be signalled and records it alone.
    OperationResult holdFirstAvailableTarget(const std::vector<TargetService>& targets, const std::string& cameraID);
    // Ends every target, lets launchd start them again and stops the fresh processes.
    OperationResult restartHold(const std::vector<TargetService>& targets, const HoldRequest& request,
                                bool requirePrimary);

    // One entry per target in order: the stopped process, or a placeholder for a daemon that could
    // not be stopped (its error recorded).
    std::vector<HeldTarget> holdEach(const std::vector<TargetService>& targets, std::exception_ptr& lastError,
                                     HoldFailureMap& failures);
    // Up to three refreshes, 0.08 s apart, while placeholders remain.
    std::vector<HeldTarget> waitForRespawn(std::vector<HeldTarget> held);

    static bool isPrimaryTarget(const TargetService& target);
    static bool containsPrimaryCameraDaemon(const std::vector<TargetService>& targets);
    static std::vector<TargetService> tornDownPrimaries(const std::vector<TargetService>& primaries,
                                                        const std::vector<TargetService>& tornDown);
    static bool anyPrimarySignalFailure(const std::vector<TargetService>& primaries, const HoldFailureMap& failures);
    // The primaries' recorded errors: the first signal failure, else the first missing pid, else the
    // first of any kind; none when none is recorded.
    static std::exception_ptr failureForPrimaries(const std::vector<TargetService>& primaries,
                                                  const HoldFailureMap& failures);

private:
    // A recovery time of `wanted` seconds (none: the default), cut to what is left of the budget.
    std::optional<double> recoveryTime(std::optional<double> wanted) const;
    double budgetLeft() const;

    CameraHoldEnvironment env_;
    platform::MonotonicClock::Instant deadline_;
};

}  // namespace velunor
