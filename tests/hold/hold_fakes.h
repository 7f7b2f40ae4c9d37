// A small simulated launchd for the hold strategies: daemons with a current process that can be
// stopped, ended and respawned, and a coordinator built around it.
#pragma once

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/hold_coordinator.h"
#include "system/camera_detection_engine.h"
#include "tests/control/control_fakes.h"
#include "tests/coordinator/coordinator_fakes.h"

namespace velunor::testing {

// One service in the simulated launchd, found by label and domain together. An empty pid means it
// is not running: holdTarget then throws, refreshHeldTargets leaves a placeholder for it, and
// kickstartTarget may start it.
struct SimulatedDaemon {
    std::string label;
    std::optional<int64_t> pid;  // the running process
    ServiceDomain domain = ServiceDomain::system;
    // After it is ended: back at once (-1: never), or after this many refreshes.
    int respawnAfterRefreshes = 0;
    bool startsOnKickstart = true;
    // This is checked before the pid, so a daemon with holdErrno and no process still throws
    // signalFailed rather than noPID. refreshHeldTargets also leaves such a daemon unstopped, with
    // an empty pid.
    std::optional<int> holdErrno;       // stopping it fails
    std::optional<int> terminateErrno;  // ending it fails

    // Refreshes left before a scheduled respawn, or -1 when none is due. kickstartTarget resets
    // it, so a later refresh does not replace the process it started.
    int pendingRespawn = -1;
};

// Camera daemons under a launchd that restarts them. Every call is logged.
class SimulatedDaemons final : public HelperControlling {
public:
    explicit SimulatedDaemons(std::vector<SimulatedDaemon> initial) : daemons(std::move(initial)) {}

    // Logs the label and the timeout it was given. A daemon with no pid, or none at all, costs the
    // recovery wait before noPID is thrown. Otherwise its pid joins stopped and is returned as the
    // held pid.
    HeldTarget holdTarget(const TargetService& target, std::optional<double> timeout) override {
        calls.push_back("hold " + target.label);
        holdTimeouts.push_back(timeout);
        SimulatedDaemon* daemon = find(target.label, target.domain);
        if (daemon && daemon->holdErrno) {
            throw SignalControllerError::signalFailed(target.label, SIGSTOP, *daemon->holdErrno);
        }
        if (!daemon || !daemon->pid) {
            waitForRecovery(timeout);
            throw SignalControllerError::noPID(target.label);
        }
        stopped.insert(*daemon->pid);
        return HeldTarget{target.label, target.domain, daemon->pid, target.controlMode};
    }

    // Unlike holdTarget, this does not log the timeout. Ending a process also unstops it; the
    // daemon then respawns according to respawnAfterRefreshes. Example: with pid 5,
    // respawnAfterRefreshes 0 and nextPID 1000, it returns 5 and leaves the daemon at pid 1000
    // with nextPID 1001. With nothing running, it waits for recovery and returns nullopt.
    std::optional<int64_t> terminateTarget(const TargetService& target, std::optional<double> timeout) override {
        calls.push_back("terminate " + target.label);
        SimulatedDaemon* daemon = find(target.label, target.domain);
        if (daemon && daemon->terminateErrno) {
            throw SignalControllerError::signalFailed(target.label, SIGTERM, *daemon->terminateErrno);
        }
        if (!daemon || !daemon->pid) {
            waitForRecovery(timeout);
            return std::nullopt;
        }
        const int64_t ended = *daemon->pid;
        stopped.erase(ended);
        daemon->pid.reset();
        if (daemon->respawnAfterRefreshes == 0) {
            daemon->pid = nextPID++;
        } else if (daemon->respawnAfterRefreshes > 0) {
            daemon->pendingRespawn = daemon->respawnAfterRefreshes;
        }
        return ended;
    }

    // Dead pids drop out; a daemon's new process is stopped and recorded; a daemon that does not run
    // keeps one placeholder.
    std::vector<HeldTarget> refreshHeldTargets(const std::vector<HeldTarget>& targets) override {
        // Respawns count down before the targets are read, so a daemon due on this refresh is
        // stopped and returned in this same call.
        calls.push_back("refresh");
        for (auto& daemon : daemons) {
            if (daemon.pendingRespawn > 0 && --daemon.pendingRespawn == 0) daemon.pid = nextPID++;
        }
        std::vector<HeldTarget> result;
        std::set<std::string> seen;
        for (const auto& entry : targets) {
            // Only the first entry per domain and label is kept, so two held pids of one daemon
            // collapse into a single result.
            if (!seen.insert(groupKey(entry.domain, entry.label)).second) continue;
            SimulatedDaemon* daemon = find(entry.label, entry.domain);
            HeldTarget refreshed{entry.label, entry.domain, std::nullopt, entry.controlMode};
            // A daemon whose hold would fail stays running and is reported without a pid, as is
            // one with no process.
            if (daemon && daemon->pid && !daemon->holdErrno) {
                stopped.insert(*daemon->pid);
                refreshed.pid = daemon->pid;
            }
            result.push_back(refreshed);
        }
        // Sorted by label, then by pid, with an empty pid counting as -1 so placeholders come
        // first. stable_sort keeps input order on ties.
        std::stable_sort(result.begin(), result.end(), [](const HeldTarget& lhs, const HeldTarget& rhs) {
            return lhs.label != rhs.label ? lhs.label < rhs.label : lhs.pid.value_or(-1) < rhs.pid.value_or(-1);
        });
        return result;
    }

    // Every call's targets are kept in restoreCalls. Both the recorded pid and the daemon's
    // current pid are unstopped, since a respawn can make them differ. Pids and pending respawns
    // are left as they are.
    void restoreHeldTargets(const std::vector<HeldTarget>& targets) override {
        calls.push_back("restore");
        restoreCalls.push_back(targets);
        for (const auto& entry : targets) {
            if (entry.pid) stopped.erase(*entry.pid);
            if (SimulatedDaemon* daemon = find(entry.label, entry.domain); daemon && daemon->pid) {
                stopped.erase(*daemon->pid);
            }
        }
    }

    // Returns kickstartAccepted whether or not a process was started. A daemon that is already
    // running, or has startsOnKickstart false, is left as it is.
    bool kickstartTarget(const TargetService& target) override {
        calls.push_back("kickstart " + target.label);
        SimulatedDaemon* daemon = find(target.label, target.domain);
        if (daemon && !daemon->pid && daemon->startsOnKickstart) {
            daemon->pid = nextPID++;
            daemon->pendingRespawn = -1;
        }
        return kickstartAccepted;
    }

    std::vector<LaunchdServiceState> serviceStates() const {
        std::vector<LaunchdServiceState> states;
        for (const auto& daemon : daemons) states.push_back({daemon.label, daemon.domain, daemon.pid});
        return states;
    }

    // Returns a pointer into daemons that is valid only until that vector is resized. The first
    // match on both label and domain wins.
    SimulatedDaemon* find(const std::string& label, ServiceDomain domain) {
        for (auto& daemon : daemons) {
            if (daemon.label == label && daemon.domain == domain) return &daemon;
        }
        return nullptr;
    }
    // Looks only in the system domain.
    std::optional<int64_t> pidOf(const std::string& label) { return find(label, ServiceDomain::system)->pid; }
    // Counts logged calls that begin with prefix, so "hold " counts every holdTarget and "refresh"
    // counts every refreshHeldTargets.
    int count(const std::string& prefix) const {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string& call) { return call.rfind(prefix, 0) == 0; }));
    }

    // A daemon that is not running is looked for as long as the recovery time allows, on `clock`
    // when one is set.
    void waitForRecovery(std::optional<double> timeout) {
        // Without a timeout, one second is used; without clock, it returns at once.
        if (clock) clock->sleepFor(platform::MonotonicClock::seconds(timeout.value_or(1.0)));
    }

    std::shared_ptr<FakeMonotonicClock> clock;
    std::vector<SimulatedDaemon> daemons;
    // Pids currently stopped by holdTarget or refreshHeldTargets.
    std::set<int64_t> stopped;
    std::vector<std::string> calls;
    std::vector<std::optional<double>> holdTimeouts;
    std::vector<std::vector<HeldTarget>> restoreCalls;
    bool kickstartAccepted = true;
    // Each new process takes this value and increments it.
    int64_t nextPID = 1000;
};

// A coordinator (no timer, no signal sources) around a controller, with the daemon's own allowlist.
struct HoldHarness {
    // Start-up restore reads `file` (none: a file of its own, empty); detection finds nothing.
    explicit HoldHarness(std::shared_ptr<HelperControlling> controllerToUse,
                         std::function<std::vector<LaunchdServiceState>()> states,
                         std::shared_ptr<fakes::MemoryPersistence> file = nullptr)
        : controller(std::move(controllerToUse)),
          persistence(file ? std::move(file) : std::make_shared<fakes::MemoryPersistence>()) {
        // All members, clock and waitClock included, are initialized before this body runs, so
        // both can be handed to the collaborators here.
        HoldCoordinatorCollaborators collaborators;
        collaborators.controller = controller;
        collaborators.persistence = persistence;
        collaborators.detectTargets = [] { return DetectionResult{}; };
        collaborators.serviceStates = std::move(states);
        collaborators.sanitizePersistedHeldTargets = &CameraDetectionEngine::sanitizePersistedHeldTargets;
        collaborators.sanitizeRequestedTargets = &CameraDetectionEngine::sanitizeRequestedTargets;
        collaborators.builtInTargets = &CameraDetectionEngine::builtInTargets;
        clock->lendTo(collaborators);
        collaborators.holdWaitClock = waitClock;
        coordinator = HoldCoordinator::create(std::move(collaborators), HoldCoordinatorOptions{false, false});
    }

    std::shared_ptr<HelperControlling> controller;
    std::shared_ptr<fakes::MemoryPersistence> persistence;
    std::shared_ptr<fakes::FakeTimes> clock = std::make_shared<fakes::FakeTimes>();
    std::shared_ptr<FakeMonotonicClock> waitClock = std::make_shared<FakeMonotonicClock>();
    // Declared last, so it is destroyed before the controller, persistence and clocks it was
    // given.
    std::unique_ptr<HoldCoordinator> coordinator;
};

inline HoldRequest builtInRequest(bool captureActive, std::vector<TargetService> targets = {}) {
    HoldRequest request;
    request.cameraID = "builtin-fallback";
    request.kind = CameraKind::builtIn;
    request.captureWasActiveAtRequestTime = captureActive;
    request.targets = std::move(targets);
    return request;
}

}  // namespace velunor::testing
