// The running system the benches measure: a stand-in host whose launchd runs the daemon, and
// velunorctl. Everything here fails with a BenchError that says what is missing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_flags.h"
#include "bench/client_timings.h"
#include "platform/process_runner.h"
#include "shared/helper_configuration.h"
#include "shared/protocol_models.h"

namespace velunor::bench {

class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// $VELUNOR_STANDIN_HOST, else the demo's $VELUNOR_DEMO_HOST, else /tmp/velunor-demo.
std::filesystem::path defaultHostDirectory();
// velunorctl of the bundle the demo placed ($VELUNOR_DEMO_APPS, else /opt/velunor-demo) when there,
// else <build>/Velunor.app/Contents/Resources/velunorctl of the build these benches belong to.
std::filesystem::path defaultVelunorctl();
// The in-process client built beside the benches.
std::filesystem::path defaultBenchClient();

// Where the daemon's endpoint is: the demo's $VELUNOR_DEMO_TRANSPORT_DIRECTORY (a build that moved it,
// such as the end-to-end test's), else the product's.
std::filesystem::path defaultTransportDirectory();

// --host, --velunorctl, --label and --transport-directory.
void addSystemFlags(Flags& flags);

struct TimedRun {
    ProcessRunResult result;
    double seconds = 0;  // from the start of the program to its reaped exit
};

// Starts, waits for (within the limit) and times one program through the project's process runner.
TimedRun timeRun(const std::string& executable, const std::vector<std::string>& arguments, double timeoutSeconds);

// The text of a run that failed, for messages: exit status, time limit, standard error.
std::string describeFailure(const ProcessRunResult& result);

class RunningSystem {
public:
    // Checks the host, its launchd, the daemon's job (system/<daemonLabel>) and velunorctl.
    RunningSystem(std::filesystem::path host, std::filesystem::path velunorctl,
                  std::string daemonLabel = HelperConfiguration::launchdLabel(),
                  std::filesystem::path transportDirectory = defaultTransportDirectory());
    static RunningSystem fromFlags(const Flags& flags);

    const std::filesystem::path& host() const { return host_; }
    const std::filesystem::path& velunorctl() const { return velunorctl_; }
    const std::filesystem::path& transportDirectory() const { return transportDirectory_; }

    // The pid that the stand-in launchd reports for system/<label>; nullopt when the job is loaded
    // but not running. Throws when launchd does not answer or does not know the job.
    std::optional<pid_t> launchdPid(const std::string& label) const;
    // The daemon's pid; throws when it is not running.
    pid_t daemonPid() const;

    // One velunorctl run, timed; throws unless it exits 0.
    TimedRun ctl(const std::vector<std::string>& arguments) const;
    HoldState state() const;
    // Throws unless nothing is held or muted, so a bench never takes over someone's protection.
    void requireIdle() const;
    // velunorctl release (or the verb given), ignoring failures; for clean-up paths.
    void releaseQuietly(const std::string& verb = "release") const noexcept;

private:
    std::filesystem::path host_;
    std::filesystem::path velunorctl_;
    std::string daemonLabel_;
    std::filesystem::path transportDirectory_;
};

// Releases whatever the bench held through velunorctl when it goes out of scope while armed.
class ReleaseGuard {
public:
    // verb: the velunorctl command that gives back what the bench took ("unmute" after a mute).
    explicit ReleaseGuard(const RunningSystem& system, std::string verb = "release")
        : system_(system), verb_(std::move(verb)) {}
    ~ReleaseGuard() {
        if (armed_) system_.releaseQuietly(verb_);
    }
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    const RunningSystem& system_;
    std::string verb_;
    bool armed_ = false;
};

// The floors of a hold and a release: SIGSTOP (SIGCONT) to every process, then watching /proc
// until each one shows stopped (running again). Returns the seconds this took; throws when a
// process is gone or does not change within the limit. stopAndObserve continues every process
// it stopped before it throws.
double stopAndObserve(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);
double continueAndObserve(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

// The pids that launchd reports now for the labels of the held targets (those without a pid are
// placeholders and skipped).
std::vector<pid_t> launchdPidsOfHeld(const RunningSystem& system, const std::vector<HeldTarget>& held);

// A copy of the in-process client placed where the daemon accepts a client: a root-owned
// Velunor.app/Contents/MacOS/Velunor under /tmp. Needs root; removed again on destruction.
class StagedClient {
public:
    StagedClient(const std::filesystem::path& client, const RunningSystem& system);
    ~StagedClient();
    StagedClient(const StagedClient&) = delete;
    StagedClient& operator=(const StagedClient&) = delete;

    // Runs the client with these arguments; throws unless it exits 0 with well-formed lines.
    ClientTimings run(const std::vector<std::string>& arguments, double timeoutSeconds) const;

private:
    std::filesystem::path root_;
    std::filesystem::path executable_;
    std::filesystem::path transportDirectory_;
};

// Ctrl-C, SIGTERM and SIGHUP set a flag that the benches check between runs, so they can put
// back what they changed before they stop.
void installInterruptFlag();
void throwIfInterrupted();

// Parses the flags and runs the bench: exit 0 after the body, 64 for a bad command line, 1 with
// "<program>: <message>" on standard error for any failure.
int benchMain(Flags& flags, int argc, char** argv, const std::function<void(const Flags&)>& body);

}  // namespace velunor::bench
