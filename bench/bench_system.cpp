#include "bench/bench_system.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "platform/process_handle.h"
#include "platform/standin_host.h"
#include "platform/transport.h"
#include "shared/helper_configuration.h"
#include "shared/protocol_coding.h"
#include "system/launchctl_inspector.h"

namespace velunor::bench {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// launchctl print only reports on a job, so a few seconds is enough. A run that takes longer is
// treated as an unresponsive launchd.
constexpr double launchctlTimeLimit = 5.0;
// The longest command, hold-built-in, waits up to 5 s for detection and 12 s for the hold.
constexpr double velunorctlTimeLimit = 40.0;
constexpr int launchctlNoLaunchd = 3;

// Written only by the signal handler and read by throwIfInterrupted. volatile sig_atomic_t is the
// type a handler may store to. A later signal overwrites an earlier one.
volatile std::sig_atomic_t interruptedBy = 0;

// Only records the signal number, so the bench can stop between runs and still put back what it
// changed.
extern "C" void noteInterrupt(int signal) { interruptedBy = signal; }

std::string upHint() { return "bring the system up with ./scripts/velunor run, or pass --host"; }

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    // Puts one space between words and none in front, e.g. {"hold", "x"} gives "hold x". Used to
    // echo a command line in messages.
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Checked before any kill: pid 0 and negative pids would signal process groups rather than one
// process.
void requireValid(const std::vector<pid_t>& pids) {
    if (pids.empty()) throw BenchError("no processes to signal");
    for (pid_t pid : pids) {
        if (pid < 1) throw BenchError("refusing to signal pid " + std::to_string(pid));
    }
}

// Watches /proc until every process satisfies `done`; throws naming the first that does not.
void observe(const std::vector<pid_t>& pids, const std::function<bool(char)>& done, const std::string& what,
             Clock::time_point deadline) {
    // Pids are checked one after another against the same deadline, so a slow first pid leaves
    // less time for the rest.
    for (pid_t pid : pids) {
        for (;;) {
            const auto stat = platform::readProcessStat(pid);
            // A zombie counts as gone, because it can never show a stopped or running state again.
            if (!stat || stat->isZombie()) {
                throw BenchError("process " + std::to_string(pid) + " is gone");
            }
            if (done(stat->state)) break;
            if (Clock::now() >= deadline) {
                throw BenchError("process " + std::to_string(pid) + " did not show " + what + " in time");
            }
            // Spins with yield rather than sleeping, so the measured time is not rounded up to a
            // sleep interval.
            std::this_thread::yield();
        }
    }
}

}  // namespace

fs::path defaultHostDirectory() {
    if (auto host = platform::standinHostDirectory()) return *host;
    const char* demo = std::getenv("VELUNOR_DEMO_HOST");
    if (demo != nullptr && *demo != '\0') return demo;
    return "/tmp/velunor-demo";
}

fs::path defaultVelunorctl() {
    // The demo places a copy of the bundle where only root can change it, since the daemon refuses
    // a tool in a build tree that others may write to; that copy is the one people run.
    const char* apps = std::getenv("VELUNOR_DEMO_APPS");
    const fs::path placed = fs::path(apps != nullptr && *apps != '\0' ? apps : "/opt/velunor-demo") / "Velunor.app" /
                            "Contents" / "Resources" / "velunorctl";
    // Uses the placed copy only if it exists and is executable. Otherwise falls back to the bundle
    // of this build, whose path is fixed when the benches are compiled.
    if (::access(placed.c_str(), X_OK) == 0) return placed;
    return fs::path(VELUNOR_BENCH_BUNDLE_DIR) / "Contents" / "Resources" / "velunorctl";
}

fs::path defaultBenchClient() { return VELUNOR_BENCH_CLIENT; }

fs::path defaultTransportDirectory() {
    const char* demo = std::getenv("VELUNOR_DEMO_TRANSPORT_DIRECTORY");
    if (demo != nullptr && *demo != '\0') return demo;
    return platform::defaultTransportDirectory;
}

void addSystemFlags(Flags& flags) {
    // Defaults are resolved when the flags are declared, so --help shows the paths that would
    // actually be used.
    flags.option("host", "DIR", defaultHostDirectory().string(),
                 "the stand-in host whose launchd runs the daemon ($VELUNOR_STANDIN_HOST or $VELUNOR_DEMO_HOST)");
    flags.option("velunorctl", "PATH", defaultVelunorctl().string(),
                 "the velunorctl to measure: that of the bundle the demo placed ($VELUNOR_DEMO_APPS or "
                 "/opt/velunor-demo) when there, else this build's");
    flags.option("label", "LABEL", HelperConfiguration::launchdLabel(),
                 "the daemon's launchd label (a build of its own, such as the end-to-end test's, has another)");
    flags.option("transport-directory", "DIR", defaultTransportDirectory().string(),
                 "where the daemon's endpoint is, for the in-process client ($VELUNOR_DEMO_TRANSPORT_DIRECTORY)");
}

TimedRun timeRun(const std::string& executable, const std::vector<std::string>& arguments, double timeoutSeconds) {
    const auto start = Clock::now();
    // The clock brackets the whole runProcess call, so the figure includes starting, waiting and
    // reaping, not just the child's own run time.
    TimedRun run{runProcess(executable, arguments, timeoutSeconds), 0};
    run.seconds = secondsSince(start);
    return run;
}

std::string describeFailure(const ProcessRunResult& result) {
    // A timeout hides the termination status. Otherwise the status is reported, e.g. "exit status
    // 2: no such job / try again" when stderr held two lines.
    std::string text =
        result.timedOut ? "no exit within its time limit" : "exit status " + std::to_string(result.terminationStatus);
    std::string err = trimmed(result.stderr);
    // Each newline in stderr becomes " / ", so a multi-line error fits in one message. The search
    // resumes at the replacement, which starts with a space, so it moves on to the next newline.
    for (auto at = err.find('\n'); at != std::string::npos; at = err.find('\n', at)) err.replace(at, 1, " / ");
    if (!err.empty()) text += ": " + err;
    return text;
}

RunningSystem::RunningSystem(fs::path host, fs::path velunorctl, std::string daemonLabel, fs::path transportDirectory)
    : host_(std::move(host)),
      velunorctl_(std::move(velunorctl)),
      daemonLabel_(std::move(daemonLabel)),
      transportDirectory_(std::move(transportDirectory)) {
    // The checks run from the cheapest to the one that needs launchd, so the first missing piece
    // is the one reported.
    if (!fs::exists(host_ / ".velunor-standin-host")) {
        throw BenchError("no stand-in host at " + host_.string() + ": " + upHint());
    }
    if (::access((host_ / "bin" / "launchctl").c_str(), X_OK) != 0) {
        throw BenchError("the stand-in host at " + host_.string() + " has no bin/launchctl: " + upHint());
    }
    // Called only for its checks: it throws if launchd is down, does not know the job, or the job
    // has no process. The pid is discarded.
    daemonPid();
    if (::access(velunorctl_.c_str(), X_OK) != 0) {
        throw BenchError("no velunorctl at " + velunorctl_.string() + ": build first, or pass --velunorctl");
    }
}

RunningSystem RunningSystem::fromFlags(const Flags& flags) {
    return RunningSystem(flags.text("host"), flags.text("velunorctl"), flags.text("label"),
                         flags.text("transport-directory"));
}

std::optional<pid_t> RunningSystem::launchdPid(const std::string& label) const {
    const std::string launchctl = (host_ / "bin" / "launchctl").string();
    // Asks the host's own launchctl about system/<label>. Every failure mode becomes a BenchError
    // that names the host and how to bring it up.
    const auto run = runProcess(launchctl, {"print", "system/" + label}, launchctlTimeLimit);
    if (run.timedOut) throw BenchError(launchctl + " print system/" + label + " did not answer in time");
    if (run.terminationStatus == launchctlNoLaunchd) {
        throw BenchError("the stand-in launchd of " + host_.string() + " is not running: " + upHint());
    }
    if (run.terminationStatus != 0) {
        throw BenchError("the stand-in launchd of " + host_.string() + " has no job system/" + label + " (" +
                         describeFailure(run) + "): " + upHint());
    }
    const auto pid = parseLaunchctlPrintPID(run.stdout);
    // A pid that cannot be parsed or does not fit pid_t is treated like a loaded job with no
    // process.
    if (!pid || *pid < 1 || *pid > INT32_MAX) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

pid_t RunningSystem::daemonPid() const {
    const std::string& label = daemonLabel_;
    const auto pid = launchdPid(label);
    if (!pid) throw BenchError("the daemon's job system/" + label + " is loaded but not running");
    return *pid;
}

TimedRun RunningSystem::ctl(const std::vector<std::string>& arguments) const {
    auto run = timeRun(velunorctl_.string(), arguments, velunorctlTimeLimit);
    // A timeout and a non-zero exit both throw, so callers only ever see successful, timed runs.
    if (run.result.timedOut || run.result.terminationStatus != 0) {
        throw BenchError("velunorctl " + joined(arguments) + " failed: " + describeFailure(run.result));
    }
    return run;
}

HoldState RunningSystem::state() const {
    const auto run = ctl({"status"});
    try {
        // The status output must decode as a HoldState. Decoding errors are rethrown as BenchError
        // so benchMain reports them uniformly.
        return decodeProtocolJSON<HoldState>(run.result.stdout);
    } catch (const std::exception& error) {
        throw BenchError(std::string("velunorctl status printed no hold state: ") + error.what());
    }
}

void RunningSystem::requireIdle() const {
    const HoldState now = state();
    // Idle means all three: idle mode, nothing held and microphones not muted. Any one of these
    // blocks the bench.
    if (now.mode != "idle" || !now.heldTargets.empty() || now.micMuted) {
        throw BenchError("the daemon is not idle (mode " + now.mode +
                         "); the benches do not take over protection someone set: end it first "
                         "(velunorctl release or velunorctl restore)");
    }
}

void RunningSystem::releaseQuietly(const std::string& verb) const noexcept {
    try {
        // The result is ignored and every exception swallowed. Being noexcept lets it run from
        // ReleaseGuard's destructor while another exception unwinds.
        runProcess(velunorctl_.string(), {verb}, velunorctlTimeLimit);
    } catch (...) {}
}

double stopAndObserve(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    requireValid(pids);
    // Holds only the pids whose SIGSTOP succeeded, so the rollback continues exactly those and no
    // others.
    std::vector<pid_t> stopped;
    // Timing starts before the first signal, so the figure covers sending every signal and seeing
    // every process stop.
    const auto start = Clock::now();
    try {
        for (pid_t pid : pids) {
            if (::kill(pid, SIGSTOP) != 0) throw BenchError("SIGSTOP to " + std::to_string(pid) + " failed");
            stopped.push_back(pid);
        }
        observe(
            pids, [](char state) { return state == 'T'; }, "stopped", start + limit);
    } catch (...) {
        // Undoes the stops before rethrowing, so a failed floor measurement never leaves processes
        // frozen.
        for (pid_t pid : stopped) ::kill(pid, SIGCONT);
        throw;
    }
    return secondsSince(start);
}

double continueAndObserve(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    requireValid(pids);
    const auto start = Clock::now();
    for (pid_t pid : pids) {
        if (::kill(pid, SIGCONT) != 0) throw BenchError("SIGCONT to " + std::to_string(pid) + " failed");
    }
    observe(
        pids, [](char state) { return state != 'T' && state != 't'; }, "running", start + limit);
    return secondsSince(start);
}

std::vector<pid_t> launchdPidsOfHeld(const RunningSystem& system, const std::vector<HeldTarget>& held) {
    std::vector<pid_t> pids;
    for (const auto& target : held) {
        // Targets without a pid are placeholders and are skipped. If every target is skipped, the
        // empty-list check below throws.
        if (!target.pid) continue;
        std::optional<pid_t> pid;
        if (target.domain == ServiceDomain::system) {
            // System-domain targets are asked about again through launchd, so the pid is the
            // current one even if the job restarted. launchdPid throws for an unknown label.
            pid = system.launchdPid(target.label);
        } else if (*target.pid >= 1 && *target.pid <= INT32_MAX) {
            pid = static_cast<pid_t>(*target.pid);
        }
        if (!pid) throw BenchError("launchd runs no process for the held " + target.label);
        pids.push_back(*pid);
    }
    if (pids.empty()) throw BenchError("the hold stopped no running process");
    return pids;
}

StagedClient::StagedClient(const fs::path& client, const RunningSystem& system)
    : transportDirectory_(system.transportDirectory()) {
    // Checked before anything is created, so a non-root run fails without leaving a directory in
    // /tmp.
    if (::geteuid() != 0) {
        throw BenchError(
            "the daemon-side figures need root: only a root-owned client counts for the daemon "
            "(run as root, or pass --no-daemon-side)");
    }
    if (::access(client.c_str(), X_OK) != 0) {
        throw BenchError("no bench client at " + client.string() + ": build the velunor-bench-client target");
    }
    char pattern[] = "/tmp/velunor-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, giving a fresh directory that no other process can
    // have prepared.
    if (::mkdtemp(pattern) == nullptr) throw BenchError("cannot create a directory under /tmp");
    // Set before the try block, so the catch can remove a partly staged tree.
    root_ = pattern;
    try {
        const fs::path contents = root_ / "Velunor.app" / "Contents";
        fs::create_directories(contents / "MacOS");
        for (const fs::path& directory : {root_, root_ / "Velunor.app", contents, contents / "MacOS"}) {
            // mkdtemp creates the directory readable only by its owner. 0755 on each level makes
            // the tree traversable and readable by others, while only root can change it.
            fs::permissions(directory, fs::perms(0755));
        }
        // The same configuration as the bundle of the velunorctl being measured.
        const fs::path info = system.velunorctl().parent_path().parent_path() / "Info.plist";
        // copy_file fails on an existing target, but the directory is brand new. A missing plist
        // is simply not copied.
        if (fs::exists(info)) fs::copy_file(info, contents / "Info.plist");
        executable_ = contents / "MacOS" / "Velunor";
        fs::copy_file(client, executable_);
        fs::permissions(executable_, fs::perms(0755));
    } catch (const fs::filesystem_error& error) {
        // Cleanup ignores its own errors, so the original filesystem error is the one reported.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw BenchError(std::string("cannot stage the bench client: ") + error.what());
    }
}

StagedClient::~StagedClient() {
    std::error_code ignored;
    // Uses the error_code overload, so a destructor never throws even if the tree is already gone.
    fs::remove_all(root_, ignored);
}

ClientTimings StagedClient::run(const std::vector<std::string>& arguments, double timeoutSeconds) const {
    // The transport directory goes first, ahead of the bench's own arguments, so the client
    // reaches the same daemon endpoint as velunorctl.
    std::vector<std::string> all{"--transport-directory", transportDirectory_.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto result = runProcess(executable_.string(), all, timeoutSeconds);
    if (result.timedOut || result.terminationStatus != 0) {
        throw BenchError("the in-process client (" + joined(arguments) + ") failed: " + describeFailure(result));
    }
    try {
        return parseClientTimings(result.stdout);
    } catch (const std::invalid_argument& error) {
        throw BenchError(error.what());
    }
}

void installInterruptFlag() {
    // sa_flags stays zero, so no SA_RESTART. A blocking call interrupted by one of these signals
    // returns with EINTR instead of resuming.
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void throwIfInterrupted() {
    // Called between runs by the benches. Throwing lets scope guards such as ReleaseGuard put
    // things back before benchMain returns 1.
    if (interruptedBy != 0) throw BenchError("interrupted by signal " + std::to_string(interruptedBy));
}

int benchMain(Flags& flags, int argc, char** argv, const std::function<void(const Flags&)>& body) {
    // Skips argv[0], the program name, when present. An argc of 0 gives an empty argument list.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        // A false return from parse prints the usage and exits 0 without running the body.
        if (!flags.parse(arguments)) {
            std::cout << flags.usage();
            return 0;
        }
        // Installed only after parsing, so interrupting a bad command line still ends the process
        // the default way.
        installInterruptFlag();
        body(flags);
        // Flushed here and on failure, so figures already printed to standard output appear before
        // any error on standard error.
        std::cout.flush();
        return 0;
    } catch (const FlagError& error) {
        std::cerr << flags.program() << ": " << error.what() << "\n" << flags.usage();
        // A command-line error gets status 64 and the usage text. Every other exception gets 1 and
        // only the message.
        return 64;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << flags.program() << ": " << error.what() << "\n";
        return 1;
    }
}

}  // namespace velunor::bench
