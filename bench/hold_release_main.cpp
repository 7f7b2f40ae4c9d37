// velunorctl hold-built-in and release against stopping and continuing the same camera daemons
// directly; with an in-process client, the daemon's own share of an ordinary hold and a release.
#include <unistd.h>

#include <iostream>

#include "bench/bench_stats.h"
#include "bench/bench_system.h"
#include "cli/control_tool.h"
#include "shared/protocol_coding.h"

using namespace velunor::bench;
using velunor::OperationResult;

namespace {

// Targets in seconds that the medians are compared with. No verdict is given for a teardown hold.
constexpr double holdTarget = 0.050;
constexpr double releaseTarget = 0.020;

// Every timed run must have printed a decodable and successful OperationResult; an unreadable
// output and a refusal both become BenchError, so no failed run is ever timed.
OperationResult answer(const TimedRun& run, const std::string& command) {
    OperationResult result;
    try {
        result = velunor::decodeProtocolJSON<OperationResult>(run.result.stdout);
    } catch (const std::exception& error) {
        throw BenchError("velunorctl " + command + " printed no operation result: " + error.what());
    }
    if (!result.success) throw BenchError("velunorctl " + command + " was refused: " + result.message);
    return result;
}

// Whether the tool's next hold-built-in will count capture as active (then the daemon takes the
// teardown strategy rather than the ordinary hold).
bool toolCountsCaptureActive(const RunningSystem& system) {
    // Runs detect and passes its decoded result to the same request builder the tool uses, which
    // shows the strategy without holding anything. A decoding or building error becomes
    // BenchError.
    const auto run = system.ctl({"detect"});
    try {
        return velunor::makeBuiltInHoldRequest(velunor::decodeProtocolJSON<velunor::DetectionResult>(run.result.stdout))
            .captureWasActiveAtRequestTime;
    } catch (const std::exception& error) {
        throw BenchError(std::string("velunorctl hold-built-in cannot build its request: ") + error.what());
    }
}

// One stop and one resume time for each measured pair. processes is the pid count of the latest
// measurement and is used only in the figure names.
struct Floors {
    std::vector<double> stop;
    std::vector<double> resume;
    std::size_t processes = 0;
};

// The continue always follows the stop, so the daemons are running again before the next hold or
// the next repeat.
void measureFloor(Floors& floors, const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    floors.stop.push_back(stopAndObserve(pids, limit));
    floors.resume.push_back(continueAndObserve(pids, limit));
    floors.processes = pids.size();
}

std::string stopFloorName(const Floors& floors) {
    return "SIGSTOP to the " + std::to_string(floors.processes) + " held daemon(s) until /proc shows them stopped";
}
std::string resumeFloorName(const Floors& floors) {
    return "SIGCONT to the " + std::to_string(floors.processes) + " held daemon(s) until /proc shows them running";
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags("velunor-bench-hold-release",
                "Times velunorctl hold-built-in and release against SIGSTOP/SIGCONT of the same camera daemons,\n"
                "and (as root) the daemon's side of an ordinary hold and a release through an in-process client.");
    addSystemFlags(flags);
    flags.option("runs", "N", "10", "measured hold and release pairs of each kind")
        .option("warmup", "N", "1", "pairs before measuring")
        .option("signal-limit-ms", "MS", "1000", "how long a daemon may take to show stopped or running")
        .option("client", "PATH", defaultBenchClient().string(), "the in-process client for the daemon-side figures")
        .toggle("no-daemon-side", "skip the daemon-side figures");

    return benchMain(flags, argc, argv, [](const Flags& flags) {
        const auto runs = flags.integer("runs", 1, 10000);
        const auto warmup = flags.integer("warmup", 0, 100);
        const std::chrono::milliseconds limit(flags.integer("signal-limit-ms", 1, 60000));
        // Checked before the system is touched, because the floor sends signals to processes
        // running as root.
        if (::geteuid() != 0) throw BenchError("run as root: the floor signals the camera daemons, which run as root");
        const auto system = RunningSystem::fromFlags(flags);
        system.requireIdle();

        // Decided once, before any pair runs; every pair and the printed label use this one
        // answer.
        const bool teardown = toolCountsCaptureActive(system);
        std::vector<double> holds, releases;
        Floors floors;
        {
            ReleaseGuard guard(system);
            for (int64_t i = 0; i < warmup + runs; ++i) {
                throwIfInterrupted();
                // The guard stays armed from before the hold until the release has answered.
                guard.arm();
                const auto holdRun = system.ctl({"hold-built-in"});
                const auto held = answer(holdRun, "hold-built-in");
                const auto releaseRun = system.ctl({"release"});
                answer(releaseRun, "release");
                guard.disarm();
                // Checked after the release, so the floor is measured only once the daemons have
                // been released.
                if (!held.holdState) throw BenchError("velunorctl hold-built-in answered without a hold state");
                const auto pids = launchdPidsOfHeld(system, held.holdState->heldTargets);
                // Warmup pairs do the full hold and release but record no tool time and no floor.
                if (i < warmup) continue;
                holds.push_back(holdRun.seconds);
                releases.push_back(releaseRun.seconds);
                // The floor is measured on the same daemons that this pair's hold named, after
                // they were released.
                measureFloor(floors, pids, limit);
            }
        }
        const std::string holdName = teardown
                                         ? "velunorctl hold-built-in (teardown hold: the tool counts capture as active)"
                                         : "velunorctl hold-built-in (ordinary hold)";
        const Summary holdTimes = summarize(holds);
        const Summary releaseTimes = summarize(releases);
        // For a teardown hold the verdict is nullopt and the note says the 50 ms target does not
        // apply.
        std::cout << formatFigure({holdName, holdTimes, stopFloorName(floors), summarize(floors.stop),
                                   teardown ? "of 50 ms is for an ordinary hold, not this one" : "within 50 ms",
                                   teardown ? std::nullopt : std::optional<bool>(holdTimes.median <= holdTarget)})
                  << "\n";
        std::cout << formatFigure({"velunorctl release", releaseTimes, resumeFloorName(floors),
                                   summarize(floors.resume), "within 20 ms", releaseTimes.median <= releaseTarget})
                  << std::endl;

        // The tool figures are already printed when the daemon-side part is skipped.
        if (flags.isOn("no-daemon-side")) return;
        system.requireIdle();
        StagedClient client(flags.text("client"), system);
        const auto total = warmup + runs;
        // The limit grows with the pair count: 40 per pair plus 10, so 1 warmup and 10 runs give
        // 450.
        auto timings = client.run({"hold-release", std::to_string(total)}, 40.0 * static_cast<double>(total) + 10.0);
        for (const char* name : {"detect", "hold", "release"}) {
            auto& values = timings.seconds[name];
            // Any count other than total throws, because the three lists must line up pair by
            // pair.
            if (values.size() != static_cast<std::size_t>(total))
                throw BenchError("the client reported too few requests");
            // Removing the first warmup entries leaves runs entries in each list, with index i
            // being the same pair in all three.
            values.erase(values.begin(), values.begin() + warmup);
        }
        // With no held pids there is nothing to send signals to, so there is no floor to compare
        // against.
        if (timings.heldPids.empty()) throw BenchError("the client's ordinary hold stopped no running process");
        Floors directFloors;
        // All runs repeats use the one set of pids the client reported, measured after the client
        // has finished.
        for (int64_t i = 0; i < runs; ++i) {
            throwIfInterrupted();
            measureFloor(directFloors, timings.heldPids, limit);
        }
        std::vector<double> detectAndHold;
        for (int64_t i = 0; i < runs; ++i) {
            // The daemon-side hold of pair i is its detect time plus its hold time.
            detectAndHold.push_back(timings.seconds["detect"][i] + timings.seconds["hold"][i]);
        }
        const Summary directHold = summarize(detectAndHold);
        const Summary directRelease = summarize(timings.seconds["release"]);
        std::cout << formatFigure({"ordinary hold, daemon side (detect + hold requests, no process start)", directHold,
                                   stopFloorName(directFloors), summarize(directFloors.stop), "within 50 ms",
                                   directHold.median <= holdTarget})
                  << "\n";
        // A breakdown line only, with no floor and no target.
        std::cout << formatFigure({"  of which the hold request", summarize(timings.seconds["hold"]), "", std::nullopt,
                                   "", std::nullopt})
                  << "\n";
        std::cout << formatFigure({"release, daemon side (release request, no process start)", directRelease,
                                   resumeFloorName(directFloors), summarize(directFloors.resume), "within 20 ms",
                                   directRelease.median <= releaseTarget})
                  << std::endl;
    });
}
