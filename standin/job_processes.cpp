#include "standin/job_processes.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace velunor::standin {
namespace {

class SystemChildProcesses : public ChildProcesses {
public:
    std::optional<pid_t> exitedChild() override {
        // Zero-initialised, so si_pid stays 0 when WNOHANG finds no exited child; the check below
        // turns that into none.
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie, still holding its pid.
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) return std::nullopt;
        return info.si_pid;
    }
    int reap(pid_t pid) override {
        int status = 0;
        // Retries only on EINTR; any other failure returns status 0.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return status;
    }
    // Group and pid values below 2 are refused, because 0 would address launchd's own group and -1
    // every process it may signal.
    bool signalGroup(pid_t group, int sig) override { return group > 1 && ::killpg(group, sig) == 0; }
    bool signalProcess(pid_t pid, int sig) override { return pid > 1 && ::kill(pid, sig) == 0; }
};

}  // namespace

ChildProcesses& systemChildProcesses() {
    static SystemChildProcesses children;
    return children;
}

void signalJob(ChildProcesses& children, pid_t leader, int sig) {
    if (leader < 2) return;
    if (!children.signalGroup(leader, sig)) children.signalProcess(leader, sig);
}

void reapExitedChildren(ChildProcesses& children, const std::function<bool(pid_t)>& isJobLeader,
                        const std::function<void(pid_t, int)>& exited) {
    while (auto pid = children.exitedChild()) {
        if (isJobLeader(*pid)) children.signalGroup(*pid, SIGKILL);
        const int status = children.reap(*pid);
        exited(*pid, status);
    }
}

JobStop::JobStop(Clock::time_point begun, std::chrono::milliseconds exitTimeout, std::chrono::milliseconds killGrace)
    : killAt_(begun + exitTimeout), exitTimeout_(exitTimeout), killGrace_(killGrace) {}

// Example: begun at t with a 20 s timeout and 1 s grace, it waits before t+20 s, then gives kill
// on the first call at or after that, and abandon on the first call at least 1 s after the kill.
JobStop::Step JobStop::due(Clock::time_point now) {
    if (!abandonAt_) {
        if (now < killAt_) return Step::wait;
        abandonAt_ = now + killGrace_;
        return Step::kill;
    }
    if (abandoned_ || now < *abandonAt_) return Step::wait;
    abandoned_ = true;
    return Step::abandon;
}

std::optional<JobStop::Clock::time_point> JobStop::nextDeadline() const {
    if (abandoned_) return std::nullopt;
    // Until kill is issued the next deadline is killAt_; after that it is abandonAt_.
    return abandonAt_ ? *abandonAt_ : killAt_;
}

}  // namespace velunor::standin
