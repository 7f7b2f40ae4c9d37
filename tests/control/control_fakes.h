// Fakes for the daemon controller: launchd answers and processes. Time is the platform's fake
// monotonic clock, which only moves when something sleeps on it.
#pragma once

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/helper_service_controller.h"

namespace velunor::testing {

using platform::FakeMonotonicClock;

// launchd and the tools as scripted answers; every call is logged.
class FakeLaunchd final : public LaunchdControl {
public:
    // Logs "uid" on every call so tests can check the order of calls, as the kickstart test does
    // when it expects "uid" before "invalidate".
    std::optional<int64_t> consoleUserUID() override {
        log.push_back("uid");
        return consoleUID;
    }
    // Not logged, and it ignores the uid for the system domain; a gui target with no uid has no
    // target string at all, which is how a missing console user keeps the controller away from
    // every tool.
    std::optional<std::string> launchdTarget(const std::string& label, ServiceDomain domain,
                                             std::optional<int64_t> uid) override {
        if (domain == ServiceDomain::system) return "system/" + label;
        if (!uid) return std::nullopt;
        return "gui/" + std::to_string(*uid) + "/" + label;
    }
    // Each lookup is logged, with " bypass" appended when the cache is bypassed, and counted in
    // prints. A set pidAnswer overrides the pids map entirely; a target absent from the map
    // answers nullopt, and so does an entry that holds nullopt.
    std::optional<int64_t> pidForLaunchdTarget(const std::string& target, bool bypassCache) override {
        log.push_back(std::string("print ") + target + (bypassCache ? " bypass" : ""));
        ++prints;
        if (pidAnswer) return pidAnswer(target, bypassCache);
        auto found = pids.find(target);
        return found == pids.end() ? std::nullopt : found->second;
    }
    std::optional<int64_t> pidViaPgrep(const std::string& label) override {
        log.push_back("pgrep " + label);
        auto found = pgrepPIDs.find(label);
        return found == pgrepPIDs.end() ? std::nullopt : std::optional<int64_t>(found->second);
    }
    // Keeps each timeout it was asked for, but only the latest pgrep flag. It returns waitAnswer
    // only when the controller's own accept predicate approves it, so that predicate is exercised
    // and not bypassed.
    std::optional<int64_t> waitForPID(const std::string& label, ServiceDomain, std::optional<int64_t>, double timeout,
                                      bool allowPgrepFallback, const std::function<bool(int64_t)>& accept) override {
        log.push_back("wait " + label);
        waitTimeouts.push_back(timeout);
        waitAllowedPgrep = allowPgrepFallback;
        if (waitAnswer && accept(*waitAnswer)) return waitAnswer;
        return std::nullopt;
    }
    void invalidatePID(const std::string& target) override { log.push_back("invalidate " + target); }
    // The hook runs before the scripted result is returned, so a test can change launchd or
    // process state at the moment of the kickstart.
    bool kickstart(const std::string& target) override {
        log.push_back("kickstart " + target);
        if (onKickstart) onKickstart(target);
        return kickstartResult;
    }

    // Counts log entries that start with the prefix, since rfind from position 0 can only match
    // there; for a log of "pgrep a", "print x", count("pgrep") is 1 and count("p") is 2.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& entry : log) n += entry.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // 501 is the uid the gui targets in the tests expect, as in "gui/501/<label>".
    std::optional<int64_t> consoleUID = 501;
    std::map<std::string, std::optional<int64_t>> pids;  // by launchd target
    // When set, it replaces the pids map for every lookup and receives the bypass flag, so an
    // answer can change from one call to the next.
    std::function<std::optional<int64_t>(const std::string&, bool)> pidAnswer;
    std::map<std::string, int64_t> pgrepPIDs;
    std::optional<int64_t> waitAnswer;
    std::vector<double> waitTimeouts;
    bool waitAllowedPgrep = false;
    bool kickstartResult = true;
    std::function<void(const std::string&)> onKickstart;
    std::vector<std::string> log;
    int prints = 0;
};

// Processes as a set of running pids. SIGTERM and SIGKILL end a process unless told otherwise.
class FakeProcesses final : public ProcessSignaling {
public:
    // Only a pid in running gets a handle; a pid that has already ended yields nullopt.
    std::optional<ProcessHandle> open(int64_t pid) override {
        if (!running.contains(pid)) return std::nullopt;
        return ProcessHandle(static_cast<pid_t>(pid));
    }
    // The signal is recorded before anything else, so failed sends appear in signals too. A
    // scripted failure wins even over a pid that is not running, and it leaves the state
    // unchanged. SIGTERM and SIGKILL end the process unless it is listed to resist them. SIGSTOP
    // and SIGCONT only move it in or out of stopped.
    int signal(const ProcessHandle& process, int sig) override {
        signals.emplace_back(process.pid(), sig);
        if (auto found = failures.find(process.pid()); found != failures.end()) return found->second;
        if (!running.contains(process.pid())) return ESRCH;
        if ((sig == SIGTERM && !ignoresTerm.contains(process.pid())) ||
            (sig == SIGKILL && !survivesKill.contains(process.pid()))) {
            running.erase(process.pid());
        }
        if (sig == SIGSTOP) stopped.insert(process.pid());
        if (sig == SIGCONT) stopped.erase(process.pid());
        return 0;
    }
    // No time passes here: the timeout is recorded in seconds and the answer comes at once from
    // whether the pid is still in running.
    bool waitForExit(const ProcessHandle& process, platform::MonotonicClock::Duration timeout) override {
        waits.push_back(std::chrono::duration<double>(timeout).count());
        return !running.contains(process.pid());
    }
    // Counted so a test can prove how often a refresh reads process state. A process that has left
    // running reads as exited, whatever stopped still holds.
    State state(const ProcessHandle& process) override {
        ++stateReads;
        if (!running.contains(process.pid())) return State::exited;
        return stopped.contains(process.pid()) ? State::stopped : State::running;
    }
    // Every process started at a tick of its own: its pid.
    std::optional<ProcessIdentity> identity(const ProcessHandle& process) override {
        // A process that is not running has no identity, so a recorded identity can never match
        // it.
        if (!running.contains(process.pid())) return std::nullopt;
        return ProcessIdentity{process.pid(), fakeProgram};
    }
    // Shared with heldProcess, so an identity recorded in a test equals the one identity() reports
    // for the same live pid.
    static inline const std::string fakeProgram = "/usr/libexec/fake-daemon";

    // Returns the pids that got this signal, in the order they were sent, failed sends included.
    std::vector<int64_t> signalled(int sig) const {
        std::vector<int64_t> pids;
        for (const auto& [pid, s] : signals) {
            if (s == sig) pids.push_back(pid);
        }
        return pids;
    }

    std::set<int64_t> running;
    std::set<int64_t> stopped;
    std::set<int64_t> ignoresTerm;
    std::set<int64_t> survivesKill;
    std::map<int64_t, int> failures;  // pid -> errno for every signal
    // Every (pid, signal) pair in the order sent, whether or not the send succeeded.
    std::vector<std::pair<int64_t, int>> signals;
    // Each waitForExit timeout, in seconds.
    std::vector<double> waits;
    int stateReads = 0;
};

// Defaults give a system-domain SIGSTOP target of priority 0 with no recorded pid. Note that
// priority comes before pid in the TargetService it builds, unlike the parameter order.
inline TargetService target(const std::string& label, std::optional<int64_t> pid = std::nullopt,
                            ServiceDomain domain = ServiceDomain::system, ControlMode mode = ControlMode::sigstop,
                            int64_t priority = 0) {
    return TargetService{label, domain, priority, pid, mode};
}

// Leaves the process identity unset, which restore reports as a pid recorded without its identity.
inline HeldTarget held(const std::string& label, std::optional<int64_t> pid,
                       ServiceDomain domain = ServiceDomain::system, ControlMode mode = ControlMode::sigstop) {
    return HeldTarget{label, domain, pid, mode};
}

// A held target as a controller that stopped it under FakeProcesses records it.
inline HeldTarget heldProcess(const std::string& label, int64_t pid) {
    HeldTarget target = held(label, pid);
    target.process = ProcessIdentity{pid, FakeProcesses::fakeProgram};
    return target;
}

// Labels the controller is driven with; per the recovery rows, primaryLabel in the system domain
// is the one that gets pgrep and a last-resort wait.
inline const std::string primaryLabel = "com.apple.appleh13camerad";
inline const std::string secondPrimaryLabel = "com.apple.appleh16camerad";
inline const std::string captureLabel = "com.apple.cameracaptured";
inline const std::string assistantLabel = "com.apple.cmio.uvcassistantextension";
inline const std::string continuityLabel = "com.apple.cmio.ContinuityCaptureAgent";

}  // namespace velunor::testing
