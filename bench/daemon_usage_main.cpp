// The daemon's CPU time (the tools it runs included) and resident memory while idle, while holding
// and while muted, each over a window of its own, beside a bare 0.5 s timer in the same windows.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <thread>

#include "bench/bench_stats.h"
#include "bench/bench_system.h"
#include "platform/process_handle.h"
#include "shared/protocol_coding.h"

extern char** environ;

using namespace velunor::bench;
using Clock = std::chrono::steady_clock;

namespace {

// These CPU targets are compared with the tick-based figure in report. Memory has a single target
// for all three phases.
constexpr double idleCpuTarget = 0.05;    // % of one core
constexpr double holdingCpuTarget = 0.2;  // % of one core
constexpr double mutedCpuTarget = 0.05;   // % of one core
constexpr double rssTargetMiB = 8.0;

// A trivial process that stays up for the window: its resident memory is the floor.
class FloorProcess {
public:
    // Starts the floor program with the window length as its only argument. Its resident memory is
    // what the daemon's is compared with.
    FloorProcess(const std::string& executable, double seconds) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        // Resets every signal to its default and clears the mask, so signals the bench ignores or
        // blocks are not inherited by the floor.
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // All three standard streams go to /dev/null, so the floor's output cannot mix with the
        // bench's figures.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Rounded up to whole seconds, e.g. 4 × 60 + 120 gives "360".
        const std::string duration = std::to_string(static_cast<long>(std::ceil(seconds)));
        char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(duration.c_str()), nullptr};
        const int failed = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0) {
            pid_ = -1;
            throw BenchError("cannot start the floor " + executable);
        }
    }
    ~FloorProcess() {
        // A failed spawn sets pid_ to -1, so the destructor does not signal an unrelated process.
        if (pid_ < 1) return;
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, but the wait stays bounded all the same.
        for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
            // At most 200 polls 10 ms apart, about 2 s, before giving up on reaping.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    FloorProcess(const FloorProcess&) = delete;
    FloorProcess& operator=(const FloorProcess&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// One measurement window. CPU figures are differences between its two ends, and memory figures are
// one sample per sampling step.
struct Window {
    double seconds = 0;
    int64_t ticks = 0;
    int64_t childTicks = 0;  // of the ticks: the tools the daemon ran (cutime + cstime)
    // Time on a CPU as the scheduler counts it, in ns: the daemon's threads and the timer floor's.
    int64_t runNs = 0;
    int64_t timerFloorRunNs = 0;
    std::vector<double> rssMiB;
    std::vector<double> floorRssMiB;
};

// Converts KiB to MiB, e.g. 6144 KiB gives 6.0.
double mebibytes(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// The first field of /proc/<pid>/task/<tid>/schedstat, summed over the threads that run now: finer
// than clock ticks, which a process that wakes twice a second hardly ever takes.
int64_t runNanoseconds(pid_t pid) {
    int64_t total = 0;
    std::error_code failed;
    // Uses the error_code overload, so a vanished /proc entry yields 0 instead of throwing.
    // Threads that exit between the two ends drop out of the later sum.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        std::ifstream in(task.path() / "schedstat");
        int64_t ns = 0;
        // An unreadable schedstat adds nothing.
        if (in >> ns) total += ns;
    }
    return total;
}

// Samples the daemon (and the floor) until the window is over; the CPU time is the difference of
// the two ends. A restarted daemon spoils the window.
Window measure(pid_t daemon, pid_t floor, pid_t timerFloor, double seconds, std::chrono::milliseconds sampleEvery) {
    // Read once for the starting counters and the start time. A different starttime later means
    // the pid now belongs to another process.
    const auto first = velunor::platform::readProcessStat(daemon);
    if (!first) throw BenchError("the daemon (pid " + std::to_string(daemon) + ") is gone");
    Window window;
    const int64_t firstRunNs = runNanoseconds(daemon);
    const int64_t firstTimerFloorRunNs = runNanoseconds(timerFloor);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Samples at the start and every sampleEvery after it, stopping before a sample would reach
    // the end. For 60 s at 1000 ms that gives samples at 0 to 59 s, 60 in all, and always at least
    // one.
    for (auto next = start;; next += sampleEvery) {
        throwIfInterrupted();
        const auto stat = velunor::platform::readProcessStat(daemon);
        const auto rss = velunor::platform::readResidentMemoryKiB(daemon);
        if (!stat || stat->starttime != first->starttime || !rss) {
            throw BenchError("the daemon (pid " + std::to_string(daemon) + ") ended during the window");
        }
        window.rssMiB.push_back(mebibytes(*rss));
        // A floor whose memory cannot be read is skipped for that sample, not treated as an error.
        if (const auto floorRss = velunor::platform::readResidentMemoryKiB(floor))
            window.floorRssMiB.push_back(mebibytes(*floorRss));
        if (next + sampleEvery >= end) break;
        std::this_thread::sleep_until(next + sampleEvery);
    }
    // Sleeps to the exact window end after the last sample, so the CPU differences cover the full
    // window.
    std::this_thread::sleep_until(end);
    const auto last = velunor::platform::readProcessStat(daemon);
    // Checked again at the end, because the daemon could be replaced after the last memory sample.
    if (!last || last->starttime != first->starttime) {
        throw BenchError("the daemon (pid " + std::to_string(daemon) + ") ended during the window");
    }
    window.runNs = runNanoseconds(daemon) - firstRunNs;
    window.timerFloorRunNs = runNanoseconds(timerFloor) - firstTimerFloorRunNs;
    // The measured elapsed time is used rather than the requested length, so oversleeping does not
    // inflate the percentages.
    window.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    window.ticks = last->cpuTicks() - first->cpuTicks();
    // The daemon's reaped children account for this part of the tick count.
    window.childTicks = (last->cutime + last->cstime) - (first->cutime + first->cstime);
    return window;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void report(const std::string& phase, const Window& window, double cpuTarget, const std::string& floorName) {
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const double cpu = cpuPercentOfOneCore(window.ticks, window.seconds, ticksPerSecond);
    // One tick expressed as a percentage is the smallest step this figure can show. At 100 ticks
    // per second over 60 s, that is about 0.017 %.
    const double resolution = cpuPercentOfOneCore(1, window.seconds, ticksPerSecond);
    const double tools = cpuPercentOfOneCore(window.childTicks, window.seconds, ticksPerSecond);
    std::cout << "daemon CPU " << phase << ": " << fixed(cpu, 3) << " % of one core, of which the tools it ran "
              << fixed(tools, 3) << " % (" << window.ticks << " ticks of utime+stime+cutime+cstime over "
              << fixed(window.seconds, 1) << " s, resolution " << fixed(resolution, 3) << " %); target below "
              << fixed(cpuTarget, 2) << " %: " << verdict(cpu < cpuTarget) << "\n";
    // Nanoseconds to a percentage of one core. For example, 30 ms over 60 s gives 100 × 0.03 / 60
    // = 0.05 %.
    const double scheduled = 100.0 * static_cast<double>(window.runNs) / 1e9 / window.seconds;
    const double timerFloor = 100.0 * static_cast<double>(window.timerFloorRunNs) / 1e9 / window.seconds;
    std::cout << "daemon CPU " << phase << ", as the scheduler counts it: " << fixed(scheduled, 4)
              << " % of one core (" << fixed(static_cast<double>(window.runNs) / 1e6, 1)
              << " ms, its threads without the tools); floor, a bare 0.5 s timer: " << fixed(timerFloor, 4) << " %";
    // The ratio is printed only when the timer floor ran for more than zero time.
    if (auto times = ratio(scheduled, timerFloor)) std::cout << "; " << fixed(*times, 1) << "x the floor";
    std::cout << "\n";

    // There is always at least one memory sample, because measure records one before it can stop.
    const double peak = *std::max_element(window.rssMiB.begin(), window.rssMiB.end());
    std::cout << "daemon resident memory " << phase << ": peak " << fixed(peak, 2) << " MiB, median "
              << fixed(median(window.rssMiB), 2) << " MiB (VmRSS, " << window.rssMiB.size() << " samples)";
    // The floor comparison is left out entirely when the floor's memory was never readable.
    if (!window.floorRssMiB.empty()) {
        const double floorPeak = *std::max_element(window.floorRssMiB.begin(), window.floorRssMiB.end());
        std::cout << "; floor " << floorName << ": peak " << fixed(floorPeak, 2) << " MiB";
        if (auto times = ratio(peak, floorPeak)) std::cout << "; " << fixed(*times, 2) << "x the floor";
    }
    std::cout << "; target below " << fixed(rssTargetMiB, 0) << " MiB: " << verdict(peak < rssTargetMiB) << std::endl;
}

}  // namespace

// Measures three windows in a fixed order (idle, holding, muted) and prints all reports only at
// the end. Progress goes to standard error.
int main(int argc, char** argv) {
    Flags flags("velunor-bench-daemon-usage",
                "Measures the daemon's CPU time (the tools it runs included) and resident memory,\n"
                "first while idle, then while holding the built-in camera through velunorctl.");
    addSystemFlags(flags);
    flags.option("duration", "SECONDS", "60", "length of each window")
        .option("sample-ms", "MS", "1000", "how often resident memory is sampled")
        .option("floor", "PATH", "/bin/sleep",
                "a trivial program (given the seconds to sleep) whose memory is the floor")
        .option("timer-floor", "PATH", VELUNOR_BENCH_TIMER_FLOOR,
                "a program that wakes every 0.5 s for the seconds given and does nothing else: the CPU floor");

    return benchMain(flags, argc, argv, [](const Flags& flags) {
        const double seconds = flags.number("duration", 1.0, 86400.0);
        const std::chrono::milliseconds sampleEvery(flags.integer("sample-ms", 10, 600000));
        const auto system = RunningSystem::fromFlags(flags);
        // Refuses to start while anything is held or muted, so the idle window really is idle and
        // the bench never releases someone else's hold.
        system.requireIdle();
        const pid_t daemon = system.daemonPid();
        // Sized for three windows plus margin, so both floors stay alive for the whole bench. They
        // are started before the idle window.
        FloorProcess floor(flags.text("floor"), 4 * seconds + 120);
        FloorProcess timerFloor(flags.text("timer-floor"), 4 * seconds + 120);
        const std::string floorName = flags.text("floor");
        const auto measureWindow = [&] { return measure(daemon, floor.pid(), timerFloor.pid(), seconds, sampleEvery); };

        std::cerr << "measuring the idle daemon (pid " << daemon << ") for " << fixed(seconds, 1) << " s\n";
        const Window idle = measureWindow();

        Window holding;
        std::size_t held = 0;
        {
            ReleaseGuard guard(system);
            // Armed before the hold is requested, so a failure at any point after it leads to a
            // release.
            guard.arm();
            const auto run = system.ctl({"hold-built-in"});
            const auto result = velunor::decodeProtocolJSON<velunor::OperationResult>(run.result.stdout);
            // The tool can exit 0 and still report a refusal. That case throws here, and the guard
            // releases anything the tool did hold.
            if (!result.success) throw BenchError("velunorctl hold-built-in was refused: " + result.message);
            if (result.holdState) held = result.holdState->heldTargets.size();
            std::cerr << "measuring the daemon holding " << held << " camera daemon(s) for " << fixed(seconds, 1)
                      << " s\n";
            holding = measureWindow();
            const auto after = system.state();
            // Checked after the window, because a hold that ended early would have been measured
            // partly idle.
            if (after.mode != "holding") {
                throw BenchError("the hold ended during the window (mode " + after.mode + ", reason " +
                                 after.lastRestoreReason.value_or("none") + ")");
            }
            system.ctl({"release"});
            // Disarmed only after an explicit, checked release, so the guard does not release a
            // second time.
            guard.disarm();
        }

        Window muted;
        {
            // Unmute is what gives back a mute, so the guard is given that verb instead of
            // release.
            ReleaseGuard guard(system, "unmute");
            guard.arm();
            const auto run = system.ctl({"mute"});
            const auto result = velunor::decodeProtocolJSON<velunor::OperationResult>(run.result.stdout);
            if (!result.success) throw BenchError("velunorctl mute was refused: " + result.message);
            std::cerr << "measuring the daemon with the microphones muted for " << fixed(seconds, 1) << " s\n";
            muted = measureWindow();
            if (!system.state().micMuted) throw BenchError("the mute ended during the window");
            system.ctl({"unmute"});
            guard.disarm();
        }
        // measure only detects a restart within a window. This also catches one between windows.
        if (system.daemonPid() != daemon) throw BenchError("the daemon restarted during the bench");

        // Reports are printed only after all three windows succeed, so a failed bench prints no
        // partial figures.
        report("while idle", idle, idleCpuTarget, floorName);
        report("while holding (" + std::to_string(held) + " camera daemon(s) held)", holding, holdingCpuTarget,
               floorName);
        report("while muted", muted, mutedCpuTarget, floorName);
    });
}
