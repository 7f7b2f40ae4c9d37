#include "standin/host_control.h"

#include "platform/audio_device_table.h"
#include "platform/files.h"
#include "platform/process_handle.h"
#include "standin/cli_args.h"
#include "standin/control_channel.h"
#include "standin/job_plist.h"
#include "standin/process_spawn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>

namespace velunor::standin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kCameraDaemonExecutable = "velunor-camerad";
constexpr auto kPollInterval = 20ms;

// Any reply within one second counts as a live launchd; the reply's status is not looked at.
bool pingLaunchd(const HostLayout& layout) {
    std::string error;
    return callControlSocket(layout.controlSocket(), {{"op", "ping"}}, 1000ms, error).has_value();
}

// Replaces `to` by a copy of `from` (never written in place: a running copy keeps its old file).
bool copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
    auto temp = to;
    temp += ".new";
    std::error_code ec;
    std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::permissions(temp, std::filesystem::perms(0755), ec);
    if (!ec) std::filesystem::rename(temp, to, ec);
    if (ec) {
        error = "cannot install " + from.string() + " as " + to.string() + ": " + ec.message();
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

// Reads at most 1 MiB of the log and keeps its last 2000 bytes for error messages, so a 5000-byte
// log yields bytes 3000 to 4999; an unreadable log gives an empty tail.
std::string logTail(const std::filesystem::path& file) {
    std::string error;
    auto text = platform::readFileCapped(file, 1u << 20, error).value_or("");
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return text;
}

// A pid that has exited (or is only a zombie nobody reaped yet) counts as gone.
bool processGone(pid_t pid) { return !platform::ProcessHandle::open(pid); }

// Evaluates `done` before looking at the clock, so it runs at least once even when the deadline
// has already passed; between tries it sleeps kPollInterval (20 ms).
bool waitUntil(Clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Trailing line feeds are stripped, then the text must be a decimal bounded by 2 and 0x7fffffff; a
// missing file or any other text gives no pid.
std::optional<pid_t> readPidFile(const HostLayout& layout) {
    std::string error;
    auto text = platform::readFileCapped(layout.pidFile(), 64, error);
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '\n') text->pop_back();
    auto pid = parseDecimal(*text, 2, 0x7fffffff);
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// True when `pid` is this host's launchd, so that a stale pid file never gets another process killed.
bool isHostLaunchd(pid_t pid, const HostLayout& layout) {
    const std::string cmdline = platform::readProcessCommandLine(pid).value_or("");
    // launchd is spawned with `--host <root>`, and the command line separates arguments by NUL, so
    // this looks for those two arguments side by side. The trailing NUL keeps root /tmp/h from
    // matching a launchd of /tmp/h2, and an unreadable command line gives false.
    const std::string expected = std::string("--host") + '\0' + layout.root.string() + '\0';
    return cmdline.find(expected) != std::string::npos;
}

CommandOutcome failure(const std::string& message) { return {1, message}; }

}  // namespace

CommandOutcome startHost(const StartOptions& options) {
    // The normalized root becomes launchd's --host argument and is compared verbatim by
    // isHostLaunchd, so start and stop must normalize the same way.
    if (!options.host.is_absolute()) return failure("the host directory must be an absolute path");
    HostLayout layout{options.host.lexically_normal()};
    std::error_code ec;
    // An existing directory is taken over only when it already carries the marker or is empty.
    if (std::filesystem::exists(layout.root, ec) && !std::filesystem::exists(layout.marker(), ec) &&
        !std::filesystem::is_empty(layout.root, ec)) {
        return failure(layout.root.string() + " is neither empty nor a stand-in host; not touching it");
    }
    if (pingLaunchd(layout)) return failure("a stand-in host is already running in " + layout.root.string());
    for (const auto& dir :
         {layout.root, layout.bin(), layout.launchDaemons(), layout.runDirectory(), layout.stateDirectory(),
          layout.framesDirectory(), layout.audioTable().parent_path(), layout.logDirectory()}) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return failure("cannot create " + dir.string() + ": " + ec.message());
        std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }
    std::string error;
    // The marker is written once the directories exist, so a later start accepts this non-empty
    // directory as a host.
    if (!writeHostFile(layout.marker(), "velunor stand-in host\n", error)) return failure(error);

    std::vector<std::pair<std::string, std::string>> copies = {
        {"launchd", "launchd"}, {"launchctl", "launchctl"}, {"console-user", "console-user"}, {"pgrep", "pgrep"}};
    // Each label is checked before its files are written, and each one gets its own copy of the
    // single camera daemon executable under its process name; for example,
    // com.apple.cameracaptured is installed as bin/cameracaptured.
    for (const auto& label : options.cameraLabels) {
        if (!isValidLabel(label)) return failure("not a usable camera label: " + label);
        copies.emplace_back(kCameraDaemonExecutable, cameraProcessName(label));
    }
    for (const auto& [from, to] : copies) {
        if (!copyExecutable(options.toolsDirectory / from, layout.bin() / to, error)) return failure(error);
    }

    if (options.consoleUid) {
        if (!writeHostFile(layout.consoleUidFile(), std::to_string(*options.consoleUid) + "\n", error)) {
            return failure(error);
        }
    } else {
        // Without a console uid the file is removed, so a uid from an earlier start does not
        // linger and console-user reports nobody.
        std::filesystem::remove(layout.consoleUidFile(), ec);
    }

    std::string chain;
    // One job per camera label, started at load, kept alive, and logging to log/<label>.log; the
    // same labels, in order, form the chain file that probeCapture reads.
    for (const auto& label : options.cameraLabels) {
        JobSpec job;
        job.label = label;
        job.program = (layout.bin() / cameraProcessName(label)).string();
        job.programArguments = {job.program};
        job.runAtLoad = true;
        job.keepAlive = true;
        job.standardOutPath = job.standardErrorPath = (layout.logDirectory() / (label + ".log")).string();
        if (!writeHostFile(layout.launchDaemons() / (label + ".plist"), makeJobPlist(job), error)) {
            return failure(error);
        }
        chain += label + "\n";
    }
    if (!writeHostFile(layout.captureChainFile(), chain, error)) return failure(error);
    // An existing audio table is kept across restarts; the default table is written only when none
    // exists.
    if (!std::filesystem::exists(layout.audioTable(), ec) &&
        !platform::writeAudioDeviceTable(layout.audioTable(), platform::defaultAudioDeviceTable(), error)) {
        return failure(error);
    }

    SpawnSpec spawn;
    spawn.program = (layout.bin() / "launchd").string();
    spawn.arguments = {spawn.program, "--host", layout.root.string(), "--throttle-ms",
                       std::to_string(options.throttle.count())};
    spawn.environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    spawn.standardOutPath = spawn.standardErrorPath = (layout.logDirectory() / "launchd.log").string();
    pid_t pid = spawnProcess(spawn, error);
    if (pid < 0) return failure("cannot start launchd: " + error);

    bool exited = false;
    // Ready means the socket answers a jobs query with an array in which no job with wantsToRun
    // lacks a positive pid, and an empty array counts as ready. waitpid with WNOHANG reaps a
    // launchd that died early, so its log is reported instead of waiting out the timeout.
    bool ready = waitUntil(Clock::now() + options.readyTimeout, [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            return true;
        }
        std::string why;
        auto reply = callControlSocket(layout.controlSocket(), {{"op", "jobs"}}, 1000ms, why);
        if (!reply || !(*reply)["jobs"].is_array()) return false;
        for (const auto& job : (*reply)["jobs"]) {
            if (job.value("wantsToRun", false) && job.value("pid", 0) <= 0) return false;
        }
        return true;
    });
    const auto log = (layout.logDirectory() / "launchd.log").string();
    if (exited) return failure("launchd exited during start-up; " + log + ":\n" + logTail(log));
    if (!ready) {
        return failure("the host did not come up within " + std::to_string(options.readyTimeout.count()) +
                       " ms (launchd pid " + std::to_string(pid) + " still runs; stop it with velunor-standin stop); " +
                       log + ":\n" + logTail(log));
    }
    return {0, "stand-in host running in " + layout.root.string() + " (launchd pid " + std::to_string(pid) + ")"};
}

CommandOutcome stopHost(const std::filesystem::path& host) {
    HostLayout layout{host.lexically_normal()};
    // The pid is read before the shutdown request so it is still known for the wait and kill below
    // even when launchd does not answer.
    auto pid = readPidFile(layout);
    std::string error;
    auto reply = callControlSocket(layout.controlSocket(), {{"op", "shutdown"}}, 15s, error);
    // No answer and no live process that is this host's launchd means nothing is running, which
    // counts as success.
    if (!reply && (!pid || processGone(*pid) || !isHostLaunchd(*pid, layout))) {
        return {0, "no stand-in host running in " + layout.root.string()};
    }
    // A reply lacking a status field also compares unequal to 0 and is reported as a refusal.
    if (reply && (*reply)["status"] != 0) {
        return failure("launchd refused to stop: " + (*reply).value("stderr", std::string()));
    }
    // Said in the outcome, so a slow or stuck shutdown shows in what the caller prints.
    std::string how = reply ? ": " + (*reply).value("stdout", std::string())
                            : " (launchd gave no answer to the shutdown: " + error + ")";
    // With no pid file the wait is skipped and the shutdown reply alone decides the outcome;
    // otherwise launchd gets 5 s before the kill.
    if (pid && !waitUntil(Clock::now() + 5s, [&] { return processGone(*pid); })) {
        // Pinned before the check, so the kill cannot reach a process that took over the pid since.
        const auto launchd = platform::ProcessHandle::open(*pid);
        if (launchd && isHostLaunchd(*pid, layout)) launchd->signal(SIGKILL);  // its jobs die with it
        if (!waitUntil(Clock::now() + 2s, [&] { return processGone(*pid); })) {
            return failure("launchd pid " + std::to_string(*pid) + " did not exit");
        }
        how += " (launchd killed after it did not exit within 5 s)";
    }
    return {0, "stopped the stand-in host in " + layout.root.string() + how};
}

CommandOutcome probeCapture(const HostLayout& layout, std::chrono::milliseconds timeout) {
    std::string error;
    auto chain = readCaptureChain(layout, error);
    // An empty or unreadable chain fails before any connection, with the reason readCaptureChain
    // left in error.
    if (chain.empty()) return failure("no frame: " + error);
    const auto deadline = Clock::now() + timeout;
    struct Member {
        std::string label;
        platform::UniqueFd fd;
        std::string data;
    };
    std::vector<Member> members;
    for (const auto& label : chain) {
        // Every daemon of the chain must accept a connection up front; the sockets are
        // non-blocking so no read can stall the loop.
        platform::UniqueFd fd = connectUnixSocket(layout.frameSocket(label), true, error);
        if (!fd.valid()) return failure("no frame: " + label + " is not serving (" + error + ")");
        members.push_back({label, std::move(fd), {}});
    }
    std::string problem;
    std::size_t delivered = 0;
    while (delivered < members.size() && problem.empty()) {
        std::vector<pollfd> fds;
        // A member closed after its frame stays in the array but asks for no events, keeping
        // fds[i] aligned with members[i].
        for (auto& m : members) fds.push_back({m.fd.get(), static_cast<short>(m.fd.valid() ? POLLIN : 0), 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int ready = left > 0 ? ::poll(fds.data(), fds.size(), static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        // A timeout, including a deadline already passed before poll, or a poll error names the
        // first member still open.
        if (ready <= 0) {
            for (const auto& m : members) {
                if (m.fd.valid()) {
                    problem = m.label + " delivered no frame within " + std::to_string(timeout.count()) + " ms";
                    break;
                }
            }
            break;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            Member& m = members[i];
            if (!m.fd.valid() || fds[i].revents == 0) continue;
            char buffer[512];
            // A partial line stays in data until more bytes arrive on a later wake-up.
            ssize_t n = ::recv(m.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n > 0) m.data.append(buffer, static_cast<std::size_t>(n));
            bool complete = m.data.find('\n') != std::string::npos;
            // A member is finished when the peer closed or failed, a line feed arrived, or over
            // 4096 bytes piled up without one. Only data beginning `VELUNOR-FRAME label=<its
            // label> ` with a line feed counts, e.g. `VELUNOR-FRAME label=com.apple.cameracaptured
            // ...`; anything else stops the probe.
            if (n <= 0 || complete || m.data.size() > 4096) {
                m.fd.reset();
                if (!complete || m.data.rfind("VELUNOR-FRAME label=" + m.label + " ", 0) != 0) {
                    problem = m.label + " closed without a frame";
                    break;
                }
                ++delivered;
            }
        }
    }
    if (!problem.empty()) return failure("no frame: " + problem);
    return {0, "frame captured: " + std::to_string(delivered) + " camera daemons delivered"};
}

}  // namespace velunor::standin
