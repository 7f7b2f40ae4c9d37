// One process, pinned by a pidfd where the kernel has them, so that a signal, a wait or a look at its
// /proc entry reaches that process and no other, even after its pid is reused. Everything this code
// base reads from /proc is read here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/unique_fd.h"

namespace velunor::platform {

// What /proc/<pid>/stat says about a process.
struct ProcessStat {
    char state = '?';   // R, S, D, T, Z, X, ...
    int64_t utime = 0;  // clock ticks
    int64_t stime = 0;
    int64_t cutime = 0;  // children waited for
    int64_t cstime = 0;
    uint64_t starttime = 0;  // ticks after boot; tells a restarted process from the old one

    int64_t cpuTicks() const { return utime + stime + cutime + cstime; }
    // Exited, only not yet reaped: it can no longer be stopped or resumed.
    bool isZombie() const { return state == 'Z' || state == 'X'; }
};

// One line of /proc/<pid>/stat. The command name may hold spaces and parentheses, so the fields are
// counted from its last closing parenthesis. None for anything malformed.
std::optional<ProcessStat> parseProcessStat(std::string_view line);

// The VmRSS line of /proc/<pid>/status in KiB; none when absent or malformed (kernel threads and
// zombies have none).
std::optional<int64_t> parseResidentMemoryKiB(std::string_view status);

class ProcessHandle {
public:
    // A handle on `pid` as given: pinned by `pidfd` when that is valid, else by pid alone (fakes,
    // kernels without pidfds).
    explicit ProcessHandle(pid_t pid, UniqueFd pidfd = {});

    // The running process `pid`: none for a pid below 1, a process that is gone and one that has
    // exited but is not yet reaped. A process that refuses our probe still counts.
    static std::optional<ProcessHandle> open(pid_t pid);
    // `pid` as it is now, alive or not, pinned when the kernel gives a pidfd: for a child of ours
    // (unreaped, so its pid is still its own) or a pid just learnt from the kernel.
    static ProcessHandle pin(pid_t pid);

    pid_t pid() const { return pid_; }
    // The pidfd, -1 without one; readable once the process has exited.
    int descriptor() const { return pidfd_.get(); }
    bool pinned() const { return pidfd_.valid(); }

    // 0 when delivered, else the errno. A pid below 1 is never passed to the kernel (ESRCH).
    int signal(int signo) const;
    // True while the process has not exited (an unreaped one has).
    bool isRunning() const;
    // True when the process has exited within `timeout`; never waits longer.
    bool waitForExit(MonotonicClock::Duration timeout) const;

    // What /proc/<pid>/stat says now; none once the process is reaped. A pinned handle keeps the
    // entry it opened, which goes on naming this process only.
    std::optional<ProcessStat> stat() const;

private:
    pid_t pid_;
    UniqueFd pidfd_;
    mutable UniqueFd statFd_;
};

// Readers by pid, for callers that hold no handle; the pid may name another process by then.
std::optional<ProcessStat> readProcessStat(pid_t pid);
std::optional<int64_t> readResidentMemoryKiB(pid_t pid);
// The NUL-separated arguments of /proc/<pid>/cmdline as they are; none when unreadable.
std::optional<std::string> readProcessCommandLine(pid_t pid);

// The executable of `pid` from /proc/<pid>/exe, only while that path still names the very file the
// process runs (a deleted or replaced executable, or one seen through another mount namespace,
// counts as absent).
std::optional<std::filesystem::path> processExecutablePath(pid_t pid);
// The file `pid` runs, opened read-only through /proc/<pid>/exe; invalid when it cannot be.
UniqueFd openProcessExecutable(pid_t pid);

// Every process under procRoot whose exe link can be read, with the path it names (a binary replaced
// while it runs still names its old place). Kernel threads and processes of other users are left out.
std::vector<std::pair<pid_t, std::filesystem::path>> listProcessExecutables(
    const std::filesystem::path& procRoot = "/proc");

// One process as the listing of procRoot shows it: its pid and the inode number of its entry there.
// The kernel gives a process's entry an inode of its own, so a pid taken over by a later process
// comes with another number; the same process may also get a new one when its entry was evicted.
struct ListedProcess {
    pid_t pid = 0;
    uint64_t entry = 0;
    bool operator==(const ListedProcess&) const = default;
};
// Costs one directory listing and nothing per process.
std::vector<ListedProcess> listProcesses(const std::filesystem::path& procRoot = "/proc");
// The path the exe link of `pid` under procRoot names, without a " (deleted)" suffix; none when it
// cannot be read (gone, a kernel thread, another user's process).
std::optional<std::filesystem::path> processExecutableLink(const std::filesystem::path& procRoot, pid_t pid);
std::optional<ProcessStat> readProcessStat(const std::filesystem::path& procRoot, pid_t pid);
// The inode number of procRoot's entry for `pid`, the number a listing shows; none when there is none.
// A thread's id has an entry too: reachable by name, though not listed.
std::optional<uint64_t> processEntry(const std::filesystem::path& procRoot, pid_t pid);
// The entry of `pid` while it names a process (a thread group's leader, exited or not, until reaped);
// none when it names none: gone, not there yet, or a thread of another process.
std::optional<uint64_t> probeProcess(const std::filesystem::path& procRoot, pid_t pid);

// The system's task counters, from loadavg: a creation moves the last pid handed out, a reaping lowers
// the count of threads (a creation raises it).
struct TaskChurnMark {
    uint64_t threads = 0;
    int64_t lastPid = 0;
    bool operator==(const TaskChurnMark&) const = default;
};
// None when procRoot's loadavg cannot be read.
std::optional<TaskChurnMark> readTaskChurnMark(const std::filesystem::path& procRoot = "/proc");
// The mark of one loadavg line; none when it is malformed.
std::optional<TaskChurnMark> parseTaskChurnMark(std::string_view loadavg);

// This process's own executable: its path, and the file itself.
std::optional<std::filesystem::path> ownExecutablePath();
UniqueFd openOwnExecutable();

}  // namespace velunor::platform
