#pragma once

// How the stand-in launchd reaps, signals and stops the processes of its jobs.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace velunor::standin {

// How long launchd waits for a job after SIGKILL before it no longer waits for it.
inline constexpr std::chrono::milliseconds kKillGrace{1000};

// launchd's children, as the supervisor sees them; tests put a recording double in its place.
class ChildProcesses {
public:
    virtual ~ChildProcesses() = default;
    // A child that has exited and is not reaped yet, or none. Until it is reaped its pid, and with it
    // the id of the process group it leads, belongs to no one else.
    virtual std::optional<pid_t> exitedChild() = 0;
    // Reaps that child and returns its wait status.
    virtual int reap(pid_t pid) = 0;
    virtual bool signalGroup(pid_t group, int sig) = 0;
    virtual bool signalProcess(pid_t pid, int sig) = 0;
};

ChildProcesses& systemChildProcesses();

// Signals a job whose leader is not reaped yet: its process group, or the leader alone when it no
// longer leads one.
void signalJob(ChildProcesses& children, pid_t leader, int sig);

// Reaps every exited child. What a job's leader left behind in its process group is killed before the
// leader is reaped: once reaped, its pid may pass to any process of any user.
void reapExitedChildren(ChildProcesses& children, const std::function<bool(pid_t)>& isJobLeader,
                        const std::function<void(pid_t, int)>& exited);

// Stopping one job as launchd does: SIGTERM, SIGKILL once the job's exit timeout has passed, then a
// last grace after which launchd no longer waits for it. The caller brings the time.
class JobStop {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { wait, kill, abandon };

    JobStop(Clock::time_point begun, std::chrono::milliseconds exitTimeout, std::chrono::milliseconds killGrace);

    // What is due at `now`: each of kill and abandon comes once, in that order.
    Step due(Clock::time_point now);
    // When the next step falls due; none once abandoned.
    std::optional<Clock::time_point> nextDeadline() const;
    bool abandoned() const { return abandoned_; }
    std::chrono::milliseconds exitTimeout() const { return exitTimeout_; }

private:
    Clock::time_point killAt_;
    std::chrono::milliseconds exitTimeout_;
    std::chrono::milliseconds killGrace_;
    std::optional<Clock::time_point> abandonAt_;
    bool abandoned_ = false;
};

}  // namespace velunor::standin
