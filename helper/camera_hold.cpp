/*
 * Decides how the daemon holds camera daemons for a request and carries the hold out through the
 * controller, then records the result through env_. hold restores any previous hold first. It then
 * keeps only targets launchd knows, merges them with the built-in fallback targets, caps the list
 * and picks a strategy. The ordinary strategy holds the first target it can. The restart strategy,
 * used for active built-in captures, terminates the daemons, waits for them to respawn and holds
 * the new processes. Both strategies save the intent before signalling anything, and every wait
 * and recovery timeout draws on the single deadline_ budget through budgetLeft.
 */
#include "helper/camera_hold.h"

#include <algorithm>
#include <set>

#include "helper/helper_log.h"
#include "system/launchctl_inspector.h"

namespace velunor {

namespace {

const char* const noTargetHeldMessage = "No daemon target could be held.";

// An empty pointer gives an empty string; exceptions not derived from std::exception get a fixed
// text.
std::string describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

// Any error that is not a SignalControllerError has no kind, so comparisons with a kind are false
// for it.
std::optional<SignalControllerError::Kind> signalErrorKind(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const SignalControllerError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// Entries without a pid are logged as -1.
std::string pidText(const std::optional<int64_t>& pid) { return std::to_string(pid.value_or(-1)); }

// Merging and failure maps are keyed by domain and label only, so two entries for one daemon with
// different pids share a key.
std::string keyOf(const TargetService& target) { return groupKey(target.domain, target.label); }

bool sameDaemon(const HeldTarget& held, const TargetService& target) {
    return held.label == target.label && held.domain == target.domain;
}

TargetService withoutPID(TargetService target) {
    target.pid.reset();
    return target;
}

// The entry has no pid, which is what makes waitForRespawn keep waiting for this daemon.
HeldTarget placeholderFor(const TargetService& target) {
    return HeldTarget{target.label, target.domain, std::nullopt, target.controlMode};
}

bool anyWithPID(const std::vector<HeldTarget>& held) {
    return std::any_of(held.begin(), held.end(), [](const HeldTarget& entry) { return entry.pid.has_value(); });
}

}  // namespace

// A primary-looking label at a priority other than 0 is not treated as primary.
bool CameraHold::isPrimaryTarget(const TargetService& target) {
    return target.priority == 0 && isPrimaryCameraDaemonLabel(target.label);
}

bool CameraHold::containsPrimaryCameraDaemon(const std::vector<TargetService>& targets) {
    return std::any_of(targets.begin(), targets.end(), isPrimaryTarget);
}

// ---------------------------------------------------------------------------------------------
// The request

double CameraHold::budgetLeft() const {
    // Clamped at zero, so once the deadline has passed every wait check sees no time left.
    return std::max(0.0, std::chrono::duration<double>(deadline_ - env_.clock.now()).count());
}

// A wanted timeout is passed on unchanged only while the budget covers it, or covers
// defaultRecoveryTimeout when none is wanted (then nullopt is returned). For example, 20 s left
// and 10 wanted gives 10, while 5 s left gives 5.
std::optional<double> CameraHold::recoveryTime(std::optional<double> wanted) const {
    const double left = budgetLeft();
    if (left >= wanted.value_or(defaultRecoveryTimeout)) return wanted;
    return left;
}

OperationResult CameraHold::hold(const HoldRequest& request) {
    // The previous hold is undone before service states are read, so the states and everything
    // derived from them reflect the restored daemons.
    env_.restorePreviousHold();

    const auto states = env_.serviceStates();
    auto sanitized = env_.sanitizeRequestedTargets(request.targets, states);
    // A daemon launchd does not know can't be found however long one waits for it.
    std::set<std::string> known;
    for (const auto& state : states) known.insert(state.id());
    const auto before = sanitized.size();
    // Targets are matched by id against launchd's states, and any id not in them is removed.
    std::erase_if(sanitized, [&](const TargetService& target) { return !known.contains(target.id()); });
    if (sanitized.size() < before) {
        helperLog("hold request dropped targets launchd does not know count=" +
                  std::to_string(before - sanitized.size()));
    }
    // Only built-in requests get fallback targets; for other kinds the merged list is just the
    // surviving requested targets.
    const auto fallback =
        request.kind == CameraKind::builtIn ? env_.builtInTargets(states) : std::vector<TargetService>{};
    auto merged = mergeTargets(sanitized, fallback);
    // The merged list is already sorted, so truncation drops the entries with the highest priority
    // values and, among equals, those without a pid.
    if (merged.size() > maxTargets) {
        helperLog("hold request limited to " + std::to_string(maxTargets) +
                  " targets dropped=" + std::to_string(merged.size() - maxTargets));
        merged.resize(maxTargets);
    }

    if (merged.empty()) {
        helperLog("hold request had no resolved targets");
        return env_.failHold("No daemon targets were resolved.");
    }
    // Non-built-in requests and built-in requests with no active capture use the ordinary
    // strategy. Only an active built-in capture goes through teardown, and that path requires the
    // primary daemon in the list.
    if (request.kind != CameraKind::builtIn || !request.captureWasActiveAtRequestTime) {
        return holdFirstAvailableTarget(merged, request.cameraID);
    }
    if (!containsPrimaryCameraDaemon(merged)) return env_.failHold("Primary camera daemon could not be resolved.");
    helperLog("active built-in request using restart hold to terminate active sessions");
    return restartHold(merged, request, true);
}

std::vector<TargetService> CameraHold::mergeTargets(const std::vector<TargetService>& requested,
                                                    const std::vector<TargetService>& fallback) {
    std::map<std::string, TargetService> byKey;
    // When requested targets repeat a key, the last one wins. A fallback target only adds a new
    // key, or fills in the pid of a requested entry that has none.
    for (const auto& target : requested) byKey.insert_or_assign(keyOf(target), target);
    for (const auto& target : fallback) {
        auto [found, inserted] = byKey.try_emplace(keyOf(target), target);
        if (!inserted && !found->second.pid) found->second.pid = target.pid;
    }
    std::vector<TargetService> merged;
    for (auto& [key, target] : byKey) merged.push_back(std::move(target));
    // The order is priority ascending, then entries with a pid, then label. For example, at
    // priority 0 a daemon with a pid comes before one without, whatever their labels.
    std::stable_sort(merged.begin(), merged.end(), [](const TargetService& lhs, const TargetService& rhs) {
        if (lhs.priority != rhs.priority) return lhs.priority < rhs.priority;
        if (lhs.pid.has_value() != rhs.pid.has_value()) return lhs.pid.has_value();
        return lhs.label < rhs.label;
    });
    return merged;
}

// ---------------------------------------------------------------------------------------------
// Ordinary strategy

OperationResult CameraHold::holdFirstAvailableTarget(const std::vector<TargetService>& targets,
                                                     const std::string& cameraID) {
    if (!targets.empty()) {
        // A result returned by recordIntent ends the request before any daemon is signalled.
        if (auto unsaved = env_.recordIntent(targets, cameraID)) return *unsaved;
    }
    std::exception_ptr lastError;
    // Targets are tried in merged order; the first that holds is committed alone, and later
    // targets are never tried.
    for (const auto& target : targets) {
        std::optional<HeldTarget> held;
        try {
            held = env_.controller.holdTarget(target, recoveryTime(std::nullopt));
        } catch (const std::exception& error) {
            lastError = std::current_exception();
            helperLog("hold attempt failed for " + target.label + ": " + error.what());
            continue;
        }
        OperationResult result = env_.commitHold({*held}, cameraID, {*held});
        if (result.success) helperLog("hold engaged for " + held->label + " pid=" + pidText(held->pid));
        return result;
    }
    // The message comes from the last target's error, or the fixed text when there were no
    // targets.
    return env_.failHold(env_.messageForError(lastError, noTargetHeldMessage));
}

// ---------------------------------------------------------------------------------------------
// Teardown strategy

std::vector<HeldTarget> CameraHold::holdEach(const std::vector<TargetService>& targets, std::exception_ptr& lastError,
                                             HoldFailureMap& failures) {
    // Every target leaves exactly one entry: a held process or a pid-less placeholder. The failure
    // is also stored by key in failures and in lastError, which both belong to the caller.
    std::vector<HeldTarget> held;
    for (const auto& original : targets) {
        // Whatever runs now (a respawned instance) is looked up afresh.
        const TargetService target = withoutPID(original);
        try {
            HeldTarget entry = env_.controller.holdTarget(target, recoveryTime(std::nullopt));
            // A hold that returns without a pid is treated as a failure, so the daemon becomes a
            // placeholder to wait for.
            if (!entry.pid) throw SignalControllerError::noPID(target.label);
            helperLog("hold engaged for " + target.label + " pid=" + pidText(entry.pid));
            held.push_back(std::move(entry));
        } catch (const std::exception& error) {
            lastError = std::current_exception();
            failures.insert_or_assign(keyOf(target), lastError);
            helperLog("watching " + target.label + " for respawn: " + error.what());
            held.push_back(placeholderFor(target));
        }
    }
    return held;
}

std::vector<HeldTarget> CameraHold::waitForRespawn(std::vector<HeldTarget> held) {
    // The loop runs at most respawnWaitRounds rounds. It returns early once every entry has a pid,
    // or when the budget cannot cover another interval, and refreshes all entries after each
    // sleep.
    for (int round = 0; round < respawnWaitRounds; ++round) {
        const bool waiting = std::any_of(held.begin(), held.end(), [](const HeldTarget& e) { return !e.pid; });
        if (!waiting || budgetLeft() < respawnWaitInterval) return held;
        env_.clock.sleepFor(platform::MonotonicClock::seconds(respawnWaitInterval));
        held = env_.controller.refreshHeldTargets(held);
    }
    return held;
}

// Primaries are matched to torn-down targets by label and domain, and returned as they appear in
// primaries, not as the torn-down copies with their new pids.
std::vector<TargetService> CameraHold::tornDownPrimaries(const std::vector<TargetService>& primaries,
                                                         const std::vector<TargetService>& tornDown) {
    std::vector<TargetService> result;
    for (const auto& primary : primaries) {
        const bool found = std::any_of(tornDown.begin(), tornDown.end(), [&](const TargetService& target) {
            return target.label == primary.label && target.domain == primary.domain;
        });
        if (found) result.push_back(primary);
    }
    return result;
}

bool CameraHold::anyPrimarySignalFailure(const std::vector<TargetService>& primaries, const HoldFailureMap& failures) {
    return std::any_of(primaries.begin(), primaries.end(), [&](const TargetService& primary) {
        auto found = failures.find(keyOf(primary));
        return found != failures.end() && signalErrorKind(found->second) == SignalControllerError::Kind::signalFailed;
    });
}

// Among the primaries' failures, signalFailed is preferred over noPID, which is preferred over the
// first one recorded; with no failures the result is null.
std::exception_ptr CameraHold::failureForPrimaries(const std::vector<TargetService>& primaries,
                                                   const HoldFailureMap& failures) {
    std::vector<std::exception_ptr> collected;
    for (const auto& primary : primaries) {
        auto found = failures.find(keyOf(primary));
        if (found != failures.end()) collected.push_back(found->second);
    }
    for (auto kind : {SignalControllerError::Kind::signalFailed, SignalControllerError::Kind::noPID}) {
        for (const auto& error : collected) {
            if (signalErrorKind(error) == kind) return error;
        }
    }
    return collected.empty() ? nullptr : collected.front();
}

OperationResult CameraHold::restartHold(const std::vector<TargetService>& targets, const HoldRequest& request,
                                        bool requirePrimary) {
    // Every daemon the hold list can name is among the targets.
    if (!targets.empty()) {
        if (auto unsaved = env_.recordIntent(targets, request.cameraID)) return *unsaved;
    }
    std::exception_ptr lastError;

    // Teardown: ending the processes ends the capture sessions they serve.
    HoldFailureMap teardownFailures;
    std::vector<TargetService> tornDown;
    for (const auto& target : targets) {
        try {
            // A target for which terminateTarget returns no pid is neither recorded as torn down
            // nor counted as a failure.
            if (auto pid = env_.controller.terminateTarget(target, recoveryTime(std::nullopt))) {
                TargetService ended = target;
                ended.pid = pid;
                tornDown.push_back(ended);
                helperLog("teardown engaged for " + target.label + " pid=" + std::to_string(*pid));
            }
        } catch (const std::exception& error) {
            lastError = std::current_exception();
            teardownFailures.insert_or_assign(keyOf(target), lastError);
            helperLog("teardown failed for " + target.label + ": " + error.what());
        }
    }
    // Nothing was terminated: the last teardown error is reported if there was one, otherwise the
    // fixed text.
    if (tornDown.empty()) {
        return env_.failHold(lastError ? describe(lastError) : "No active camera daemon could be restarted.");
    }

    std::vector<TargetService> primaries;
    std::copy_if(targets.begin(), targets.end(), std::back_inserter(primaries), isPrimaryTarget);

    // Cold start: no primary was running, so none will come back by itself.
    if (requirePrimary && !primaries.empty() && tornDownPrimaries(primaries, tornDown).empty()) {
        for (const auto& primary : primaries) {
            if (teardownFailures.contains(keyOf(primary))) {
                return env_.failHold(lastError ? describe(lastError)
                                               : "Primary camera daemon could not be terminated.");
            }
        }
        for (const auto& primary : primaries) {
            if (env_.controller.kickstartTarget(primary)) {
                helperLog("primary " + primary.label + " not running; kickstarted for cold-start hold");
            } else {
                helperLog("primary " + primary.label + " not running; kickstart request failed");
            }
        }
    }

    // The list holds the terminated daemons plus each primary that was not terminated, with its
    // pid cleared so it is looked up afresh, then deduplicated.
    std::vector<TargetService> holdList = tornDown;
    for (const auto& primary : primaries) {
        if (tornDownPrimaries({primary}, tornDown).empty()) holdList.push_back(withoutPID(primary));
    }
    holdList = env_.dedupeTargets(holdList);

    HoldFailureMap holdFailures;
    std::vector<HeldTarget> held = waitForRespawn(holdEach(holdList, lastError, holdFailures));

    // A primary that was running before and has not come back gets one more start and a longer wait.
    for (const auto& primary : tornDownPrimaries(primaries, tornDown)) {
        const bool isHeld = std::any_of(held.begin(), held.end(), [&](const HeldTarget& entry) {
            return sameDaemon(entry, primary) && entry.pid.has_value();
        });
        if (isHeld || anyPrimarySignalFailure({primary}, holdFailures)) continue;

        helperLog("primary " + primary.label + " missing after teardown rehold; kickstarting with extended wait");
        env_.controller.kickstartTarget(primary);
        try {
            // The longer timeout is still capped by the remaining budget through recoveryTime.
            HeldTarget entry = env_.controller.holdTarget(withoutPID(primary), recoveryTime(primaryRetryTimeout));
            if (!entry.pid) throw SignalControllerError::noPID(primary.label);
            helperLog("hold engaged for " + primary.label + " pid=" + pidText(entry.pid) + " after kickstart retry");
            holdFailures.erase(keyOf(primary));
            // The placeholder or stale entry for this daemon is replaced, so held keeps one entry
            // per daemon.
            std::erase_if(held, [&](const HeldTarget& existing) { return sameDaemon(existing, primary); });
            held.push_back(std::move(entry));
        } catch (const std::exception& error) {
            lastError = std::current_exception();
            holdFailures.insert_or_assign(keyOf(primary), lastError);
            helperLog("primary " + primary.label + " kickstart retry failed: " + error.what());
        }
    }

    const std::vector<HeldTarget> heldBeforeFinalWait = held;
    const std::vector<HeldTarget> finalHeld = waitForRespawn(held);

    // When the targets include primaries, at least one of them must end with a pid and none may
    // have a signalFailed hold failure. Otherwise everything held is restored before the failure
    // is reported.
    if (!primaries.empty()) {
        const bool primaryHeld = std::any_of(finalHeld.begin(), finalHeld.end(), [&](const HeldTarget& entry) {
            return entry.pid && std::any_of(primaries.begin(), primaries.end(),
                                            [&](const TargetService& primary) { return sameDaemon(entry, primary); });
        });
        if (!primaryHeld || anyPrimarySignalFailure(primaries, holdFailures)) {
            env_.controller.restoreHeldTargets(finalHeld);
            auto error = failureForPrimaries(primaries, holdFailures);
            if (!error) error = lastError;
            return env_.failHold(env_.messageForError(error, "Primary camera daemon could not be protected."));
        }
    }
    // With no primaries the hold still needs at least one entry with a pid; placeholders alone are
    // restored and the request fails.
    if (!anyWithPID(finalHeld)) {
        env_.controller.restoreHeldTargets(finalHeld);
        return env_.failHold(env_.messageForError(lastError, noTargetHeldMessage));
    }
    // Resuming the list from before the last wait also resumes each daemon's current process, so
    // the respawns that wait stopped are covered.
    return env_.commitHold(finalHeld, request.cameraID, heldBeforeFinalWait);
}

}  // namespace velunor
