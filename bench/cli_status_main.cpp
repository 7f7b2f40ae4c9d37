// velunorctl status round trip against starting a trivial executable the same number of times.
#include <iostream>

#include "bench/bench_stats.h"
#include "bench/bench_system.h"
#include "cli/control_tool.h"

using namespace velunor::bench;

// Times three programs in the same loop and prints the round trip against a trivial executable's
// start. Unless --no-daemon-side is given, it then times the daemon side of the request through a
// staged in-process client.
int main(int argc, char** argv) {
    Flags flags("velunor-bench-cli-status",
                "Times `velunorctl status` against starting a trivial executable, interleaved, in one run.");
    addSystemFlags(flags);
    flags.option("runs", "N", "50", "measured runs of each program")
        .option("warmup", "N", "3", "runs of each program before measuring")
        .option("floor", "PATH", "/bin/true", "the trivial executable whose start is the floor")
        .option("client", "PATH", defaultBenchClient().string(), "the in-process client for the daemon-side figure")
        .toggle("no-daemon-side", "skip the daemon-side figure (it stages a client and needs root)");

    return benchMain(flags, argc, argv, [](const Flags& flags) {
        const auto runs = flags.integer("runs", 1, 100000);
        const auto warmup = flags.integer("warmup", 0, 1000);
        const std::string floor = flags.text("floor");
        const auto system = RunningSystem::fromFlags(flags);
        const std::string velunorctl = system.velunorctl().string();
        // Confirms once that the daemon answers status with a decodable state before any timing
        // starts, so a broken daemon fails fast.
        system.state();

        std::vector<double> status, start, trivial;
        // Each iteration runs the floor, the status round trip and the bare start back to back.
        // Interleaving them means drift in system load affects all three alike.
        for (int64_t i = 0; i < warmup + runs; ++i) {
            throwIfInterrupted();
            const auto floorRun = timeRun(floor, {}, 10.0);
            // The floor must exit 0 within 10 s, or the comparison is meaningless.
            if (floorRun.result.timedOut || floorRun.result.terminationStatus != 0) {
                throw BenchError("the floor " + floor + " failed: " + describeFailure(floorRun.result));
            }
            const auto statusRun = system.ctl({"status"});
            // An unknown word: the tool starts and exits without a request.
            const auto startRun = timeRun(velunorctl, {"Status"}, 10.0);
            // The expected usage exit proves the tool started and stopped before sending a
            // request. Any other status would mean the start-alone figure measured something else.
            if (startRun.result.terminationStatus != velunor::exitUsage) {
                throw BenchError("velunorctl Status did not exit with the usage status: " +
                                 describeFailure(startRun.result));
            }
            // Warm-up runs are still checked above but are not recorded.
            if (i < warmup) continue;
            trivial.push_back(floorRun.seconds);
            status.push_back(statusRun.seconds);
            start.push_back(startRun.seconds);
        }

        const Summary floorTimes = summarize(trivial);
        const Summary statusTimes = summarize(status);
        // The target compares medians. For example, a status median of 3.0 ms against a floor
        // median of 2.5 ms gives 1.2, which counts as met. value_or(0) covers a floor median that
        // is not above zero.
        const double times = ratio(statusTimes.median, floorTimes.median).value_or(0);
        std::cout << formatFigure({"velunorctl status round trip", statusTimes, "start of " + floor, floorTimes,
                                   "within 1.2x the floor", times <= 1.2})
                  << "\n";
        std::cout << formatFigure({"velunorctl start alone (unknown word, exit 64, no request)", summarize(start),
                                   "start of " + floor, floorTimes, "", std::nullopt})
                  << std::endl;

        if (flags.isOn("no-daemon-side")) return;
        StagedClient client(flags.text("client"), system);
        // Each run of the client times `command` warmup + runs times; the warm-up ones are dropped.
        const auto clientTimes = [&](const std::string& command) {
            const auto timings =
                client.run({command, std::to_string(warmup + runs)}, 10.0 * static_cast<double>(warmup + runs) + 10.0);
            // A request name missing from the output gives an empty vector, so the count check
            // below reports it.
            auto direct = timings.seconds.count(command) ? timings.seconds.at(command) : std::vector<double>{};
            if (direct.size() != static_cast<std::size_t>(warmup + runs))
                throw BenchError("the client reported too few " + command + " lines");
            // The client numbers its requests in order, so the first `warmup` entries are the
            // warm-up ones.
            direct.erase(direct.begin(), direct.begin() + warmup);
            return summarize(direct);
        };
        const auto share = [](double part, double whole) {
            char text[64];
            // Rounds to a whole percentage. For example, a 1.5 ms part of a 3.0 ms whole prints
            // "50 %".
            std::snprintf(text, sizeof text, "%.0f %%", 100.0 * part / whole);
            return std::string(text);
        };
        const Summary daemonSide = clientTimes("status");
        std::cout << formatFigure({"status request, daemon side (in-process client, no process start; " +
                                       share(daemonSide.median, statusTimes.median) + " of the round trip)",
                                   daemonSide, "", std::nullopt, "", std::nullopt})
                  << std::endl;
        // Uses the same staged client as the status figure. The staged copy is removed when the
        // lambda returns after this figure.
        const Summary admission = clientTimes("admit");
        std::cout << formatFigure({"of which the admission (connected until accepted; " +
                                       share(admission.median, daemonSide.median) + " of the request)",
                                   admission, "", std::nullopt, "", std::nullopt})
                  << std::endl;
    });
}
