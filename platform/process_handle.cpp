#include "platform/process_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace velunor::platform {
namespace {

// Without a pidfd, an exit is noticed by looking this often.
constexpr auto kExitLookInterval = std::chrono::milliseconds(20);

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// Raw system calls: this C library's pidfd header lacks C++ linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

template <typename T>
std::optional<T> parseWhole(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Split at white space as a stream reads words, without one: the first stream of a process sets up
// the C++ locale, which held a few hundred kilobytes of the application's memory from its start.
std::vector<std::string> words(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size();) {
        if (isSpace(text[at])) {
            ++at;
            continue;
        }
        const std::size_t begin = at;
        while (at < text.size() && !isSpace(text[at])) ++at;
        found.emplace_back(text.substr(begin, at - begin));
    }
    return found;
}

// A /proc file of at most a page or so, read with one open and few reads (a stream costs more, and
// these are read for many processes in a row).
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 64 * 1024) return std::nullopt;
    }
}

std::optional<std::string> readProcEntry(pid_t pid, const char* entry) {
    if (pid < 1) return std::nullopt;
    std::string ignored;
    return readFileCapped(procPath(pid, entry), std::numeric_limits<std::size_t>::max(), ignored);
}

// Whether `pid` is there and has not exited, asked by pid: kill(0) (EPERM still means it exists),
// then its state.
bool runningByPid(pid_t pid) {
    if (pid < 1) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const auto stat = readProcessStat(pid);
    return !(stat && stat->isZombie());
}

// A pidfd becomes readable when its process has exited.
bool pidfdReadableWithin(int pidfd, MonotonicClock::Duration timeout) {
    pollfd entry{pidfd, POLLIN, 0};
    const auto deadline = BootClock::now() + std::max(timeout, MonotonicClock::Duration::zero());
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BootClock::now()).count();
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (BootClock::now() >= deadline) return false;
    }
}

std::optional<pid_t> pidOfEntry(std::string_view name) {
    if (name.empty() || name.size() > 9) return std::nullopt;
    pid_t pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

std::optional<std::filesystem::path> exeLinkTarget(int procFD, std::string_view pid) {
    const std::string link = std::string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(procFD, link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    std::string_view target(buffer, static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    return std::filesystem::path(target);
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view line) {
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || line.find('(') == std::string_view::npos) return std::nullopt;
    // Fields from the state (field 3 of proc(5)) on; field N is at index N - 3. Read in place: the
    // daemon parses a line per held process on every check.
    constexpr std::size_t utimeAt = 14 - 3, stimeAt = 15 - 3, cutimeAt = 16 - 3, cstimeAt = 17 - 3, startAt = 22 - 3;
    std::string_view fields[startAt + 1];
    std::size_t count = 0;
    std::string_view rest = line.substr(close + 1);
    constexpr std::string_view blanks = " \t\n\v\f\r";
    while (count <= startAt) {
        const auto begin = rest.find_first_not_of(blanks);
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find_first_of(blanks), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (count <= startAt || fields[0].size() != 1) return std::nullopt;
    const auto utime = parseWhole<int64_t>(fields[utimeAt]);
    const auto stime = parseWhole<int64_t>(fields[stimeAt]);
    const auto cutime = parseWhole<int64_t>(fields[cutimeAt]);
    const auto cstime = parseWhole<int64_t>(fields[cstimeAt]);
    const auto start = parseWhole<uint64_t>(fields[startAt]);
    if (!utime || !stime || !cutime || !cstime || !start) return std::nullopt;
    return ProcessStat{fields[0][0], *utime, *stime, *cutime, *cstime, *start};
}

std::optional<int64_t> parseResidentMemoryKiB(std::string_view status) {
    constexpr std::string_view key = "VmRSS:";
    for (std::size_t at = 0; at < status.size();) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(key)) continue;
        const auto value = words(line.substr(key.size()));
        if (value.size() != 2 || value[1] != "kB") return std::nullopt;
        return parseWhole<int64_t>(value[0]);
    }
    return std::nullopt;
}

ProcessHandle::ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
    if (pid < 1) return std::nullopt;
    UniqueFd pidfd(openPidfd(pid));
    if (pidfd.valid()) {
        ProcessHandle process(pid, std::move(pidfd));
        if (!process.isRunning()) return std::nullopt;
        return process;
    }
    if (errno == ESRCH || errno == EINVAL) return std::nullopt;
    // No pidfds here: the pid alone, while it names a running process.
    if (!runningByPid(pid)) return std::nullopt;
    return ProcessHandle(pid);
}

ProcessHandle ProcessHandle::pin(pid_t pid) { return ProcessHandle(pid, UniqueFd(pid >= 1 ? openPidfd(pid) : -1)); }

int ProcessHandle::signal(int signo) const {
    if (pid_ < 1) return ESRCH;
    const long result =
        pinned() ? ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0) : ::kill(pid_, signo);
    return result == 0 ? 0 : errno;
}

bool ProcessHandle::isRunning() const {
    if (pinned()) return !pidfdReadableWithin(pidfd_.get(), MonotonicClock::Duration::zero());
    return runningByPid(pid_);
}

bool ProcessHandle::waitForExit(MonotonicClock::Duration timeout) const {
    if (pinned()) return pidfdReadableWithin(pidfd_.get(), timeout);
    const auto deadline = BootClock::now() + timeout;
    while (BootClock::now() < deadline) {
        if (!runningByPid(pid_)) return true;
        std::this_thread::sleep_for(std::min<MonotonicClock::Duration>(kExitLookInterval, deadline - BootClock::now()));
    }
    return !runningByPid(pid_);
}

std::optional<ProcessStat> ProcessHandle::stat() const {
    if (pid_ < 1) return std::nullopt;
    char buffer[1024];
    if (statFd_.valid()) {
        // The entry stays bound to the process it was opened for: once that is reaped the read
        // fails, and a later process under the same pid is never what it shows.
        const ssize_t n = ::pread(statFd_.get(), buffer, sizeof buffer, 0);
        if (n > 0) return parseProcessStat(std::string_view(buffer, static_cast<std::size_t>(n)));
        statFd_.reset();
        return std::nullopt;
    }
    UniqueFd fd(::open(procPath(pid_, "stat").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    auto stat = parseProcessStat(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!stat || !pinned()) return stat;
    // Opened by pid: it is this process's only when the pinned process was still there afterwards,
    // and then it is kept for the later looks.
    if (!stat->isZombie() && !isRunning()) return std::nullopt;
    statFd_ = std::move(fd);
    return stat;
}

// Read for each held process on every check of the daemon's: without a stream.
std::optional<ProcessStat> readProcessStat(pid_t pid) { return readProcessStat("/proc", pid); }

std::optional<int64_t> readResidentMemoryKiB(pid_t pid) {
    const auto text = readProcEntry(pid, "status");
    return text ? parseResidentMemoryKiB(*text) : std::nullopt;
}

std::optional<std::string> readProcessCommandLine(pid_t pid) { return readProcEntry(pid, "cmdline"); }

std::optional<std::filesystem::path> processExecutablePath(pid_t pid) {
    if (pid < 1) return std::nullopt;
    std::error_code error;
    const std::filesystem::path link = procPath(pid, "exe");
    auto path = std::filesystem::read_symlink(link, error);
    if (error || !path.is_absolute()) return std::nullopt;
    struct stat running {};
    struct stat named {};
    if (::stat(link.c_str(), &running) != 0) return std::nullopt;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
        return std::nullopt;  // deleted, replaced, or a path of another mount namespace
    }
    return path;
}

UniqueFd openProcessExecutable(pid_t pid) {
    if (pid < 1) return UniqueFd();
    return UniqueFd(::open(procPath(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC));
}

std::optional<std::filesystem::path> ownExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

UniqueFd openOwnExecutable() { return UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); }

std::vector<std::pair<pid_t, std::filesystem::path>> listProcessExecutables(const std::filesystem::path& procRoot) {
    std::vector<std::pair<pid_t, std::filesystem::path>> found;
    UniqueFd procFD(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFD.valid()) return found;
    UniqueFd listFD(::dup(procFD.get()));
    DIR* directory = listFD.valid() ? ::fdopendir(listFD.get()) : nullptr;
    if (!directory) return found;
    listFD.release();  // the stream owns it now
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        const auto pid = pidOfEntry(name);
        if (!pid) continue;
        if (auto executable = exeLinkTarget(procFD.get(), name)) found.emplace_back(*pid, std::move(*executable));
    }
    ::closedir(directory);
    return found;
}

std::vector<ListedProcess> listProcesses(const std::filesystem::path& procRoot) {
    std::vector<ListedProcess> found;
    DIR* directory = ::opendir(procRoot.c_str());
    if (!directory) return found;
    while (const dirent* entry = ::readdir(directory)) {
        if (const auto pid = pidOfEntry(entry->d_name)) found.push_back({*pid, static_cast<uint64_t>(entry->d_ino)});
    }
    ::closedir(directory);
    return found;
}

std::optional<std::filesystem::path> processExecutableLink(const std::filesystem::path& procRoot, pid_t pid) {
    if (pid < 1) return std::nullopt;
    return exeLinkTarget(AT_FDCWD, (procRoot / std::to_string(pid)).string());
}

std::optional<ProcessStat> readProcessStat(const std::filesystem::path& procRoot, pid_t pid) {
    if (pid < 1) return std::nullopt;
    const auto text = readSmallFile(procRoot / std::to_string(pid) / "stat");
    return text ? parseProcessStat(*text) : std::nullopt;
}

std::optional<uint64_t> processEntry(const std::filesystem::path& procRoot, pid_t pid) {
    if (pid < 1) return std::nullopt;
    struct stat entry {};
    if (::lstat((procRoot / std::to_string(pid)).c_str(), &entry) != 0) return std::nullopt;
    return static_cast<uint64_t>(entry.st_ino);
}

std::optional<uint64_t> probeProcess(const std::filesystem::path& procRoot, pid_t pid) {
    if (pid < 1) return std::nullopt;
    // The kernel's own /proc: a null signal to the task `pid` of the thread group `pid` finds only a
    // thread group's leader (EPERM too: it exists), at the cost of a system call and no descriptor.
    if (procRoot == "/proc") {
        if (::syscall(SYS_tgkill, pid, pid, 0) == 0 || errno == EPERM) return processEntry(procRoot, pid);
        if (errno == ESRCH) return std::nullopt;
        // Refused by a filter: asked as below.
    }
    const auto entry = processEntry(procRoot, pid);
    if (!entry) return std::nullopt;
    const auto status = readSmallFile(procRoot / std::to_string(pid) / "status");
    if (!status) return std::nullopt;
    constexpr std::string_view key = "\nTgid:";
    const auto at = std::string_view(*status).find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto fields = words(std::string_view(*status).substr(at + key.size(), 32));
    if (fields.empty() || parseWhole<pid_t>(fields[0]) != pid) return std::nullopt;
    return entry;
}

std::optional<TaskChurnMark> parseTaskChurnMark(std::string_view loadavg) {
    // "0.00 0.01 0.05 1/123 45678": the running/all thread counts, then the last pid handed out.
    const auto fields = words(loadavg);
    if (fields.size() != 5) return std::nullopt;
    const auto slash = fields[3].find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto threads = parseWhole<uint64_t>(std::string_view(fields[3]).substr(slash + 1));
    const auto lastPid = parseWhole<int64_t>(fields[4]);
    if (!threads || !lastPid || *lastPid < 0) return std::nullopt;
    return TaskChurnMark{*threads, *lastPid};
}

std::optional<TaskChurnMark> readTaskChurnMark(const std::filesystem::path& procRoot) {
    const auto text = readSmallFile(procRoot / "loadavg");
    return text ? parseTaskChurnMark(*text) : std::nullopt;
}

}  // namespace velunor::platform
