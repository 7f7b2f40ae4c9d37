// The application's start and its panel, each run a fresh process: the time from starting it to its
// icon shown in the tray, its resident memory once started, and the time from a click on the icon to
// the panel painted; the floor (a minimal Qt tray program with a popup) runs the same way, alternating
// with the application.
#include <iostream>
#include <thread>

#include "bench/app_bench.h"
#include "bench/bench_stats.h"
#include "bench/bench_system.h"

using namespace velunor::bench;
using namespace std::chrono_literals;

namespace {

// The verdicts below compare medians against these constants, but the printed target texts spell
// the same numbers out by hand, so a changed constant needs its text changed too.
constexpr double startTargetSeconds = 0.300;
constexpr double startTargetRatio = 1.1;
constexpr double residentTargetRatio = 1.25;
constexpr double firstOpenTargetRatio = 1.5;
constexpr double residentTargetMiB = 60.0;
constexpr double paintTargetSeconds = 0.100;

// One entry per counted run in start, mapped and resident; firstOpen gets one per run with at
// least one open, and laterOpen gets the rest, so 10 runs of 4 opens give 10 first and 30 later
// samples.
struct Samples {
    std::vector<double> start;      // seconds
    std::vector<double> mapped;     // seconds
    std::vector<double> resident;   // MiB
    std::vector<double> firstOpen;  // seconds
    std::vector<double> laterOpen;  // seconds
};

// A dwell of zero means each press is sent without first resting the pointer on the icon.
struct RunOptions {
    std::chrono::milliseconds settle;
    int opens = 0;
    std::chrono::milliseconds dwell{0};
};

// Where the pointer waits between runs: off the tray, so that no icon appears under it.
constexpr int parkedX = 640, parkedY = 600;

// One run: start the program, wait for its icon, let it settle, read its memory, open and close the
// panel from the icon `opens` times, and stop it.
void measureRun(AppBench& bench, Program program, const RunOptions& options, Samples* samples) {
    auto& desktop = bench.desktop();
    // Each open waits for the report line at its own index, so the open-th open of this process is
    // matched to line open.
    const PaintReport paints(bench.paintReportPath(program));
    desktop.movePointer(parkedX, parkedY);
    auto process = bench.start(program);
    // Both times are taken from startedAt, which is read just before the fork, so they include
    // starting the process itself.
    const auto icon = desktop.waitForTrayIcon(process->pid(), process->startedAt() + 20s);
    const double start = secondsBetween(process->startedAt(), icon.shownAt);
    const double mapped = secondsBetween(process->startedAt(), icon.mappedAt);
    std::this_thread::sleep_for(options.settle);
    // Memory is read after the settle wait and before any panel is opened, so it holds no panel.
    const double resident = residentMiB(process->pid());
    // The icon's centre is found once and every click of the run goes there.
    const auto [x, y] = desktop.centreOf(icon.window);
    std::vector<double> opens;
    for (int open = 0; open < options.opens; ++open) {
        throwIfInterrupted();
        if (options.dwell.count() > 0) {
            // As a person's pointer comes to rest on the icon before the press.
            desktop.movePointer(x, y);
            std::this_thread::sleep_for(options.dwell);
        }
        // click's time is taken just before the press, and the report's line is on the same
        // monotonic clock, so their difference runs from press to first paint.
        const auto clicked = desktop.click(x, y);
        const auto painted = paints.waitForLine(static_cast<std::size_t>(open), clicked + 5s);
        opens.push_back(secondsBetween(clicked, painted));
        // The panel stays shown briefly before Escape is sent.
        std::this_thread::sleep_for(300ms);
        desktop.pressEscape();
        const auto deadline = SteadyClock::now() + 5s;
        // Polls every 10 ms until no top-level window of the process is viewable, failing the
        // bench after 5 s.
        while (desktop.showsTopLevelOf(process->pid())) {
            throwIfInterrupted();
            if (SteadyClock::now() >= deadline)
                throw BenchError(bench.name(program) + "'s panel did not close on Escape");
            std::this_thread::sleep_for(10ms);
        }
        // Past the guard that keeps the click that closed the panel from opening it again.
        std::this_thread::sleep_for(400ms);
        // Only a dwell moved the pointer onto the icon separately, so only then is it parked
        // again; otherwise it stays where the click left it until the next run parks it.
        if (options.dwell.count() > 0) desktop.movePointer(parkedX, parkedY);
    }
    // Checked before stop, so a program that died mid-run fails the bench instead of being reaped
    // quietly.
    if (!process->running()) throw BenchError(bench.name(program) + " ended during the run");
    process->stop(10s);
    // Warm-up runs pass no samples: the whole run is performed and nothing is kept.
    if (!samples) return;
    samples->start.push_back(start);
    samples->mapped.push_back(mapped);
    samples->resident.push_back(resident);
    if (!opens.empty()) samples->firstOpen.push_back(opens.front());
    // With no opens the start offset is 0, so begin equals end and nothing is inserted rather than
    // stepping past the end.
    samples->laterOpen.insert(samples->laterOpen.end(), opens.begin() + (opens.empty() ? 0 : 1), opens.end());
}

// Formats the median and max with one decimal, plus the sample count.
std::string describeMiB(const std::vector<double>& values) {
    const auto summary = summarize(values);
    return "median " + fixed(summary.median, 1) + " MiB, max " + fixed(summary.max, 1) +
           " MiB, n=" + std::to_string(summary.count);
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags("velunor-bench-app-start",
                "Starts the application and the floor (a minimal Qt tray program) in turns, each as a fresh\n"
                "process in a virtual X display with a tray host, and measures the start to the icon shown in\n"
                "the tray, the resident memory once started, and a click on the icon to the panel painted.");
    addAppBenchFlags(flags);
    flags.option("runs", "N", "10", "measured runs of each program")
        .option("warmup", "N", "1", "runs of each program before those, not counted")
        .option("settle-ms", "MS", "3000",
                "wait after the icon is shown before the memory is read and the panel opened")
        .option("opens", "N", "4", "times the panel is opened in each run (the first one counts apart)")
        .option("dwell-ms", "MS", "0",
                "the pointer comes to rest on the icon this long before each press (0: moved and pressed at once)");

    return benchMain(flags, argc, argv, [](const Flags& flags) {
        // Each integer is bounded by its given minimum and maximum.
        const auto runs = flags.integer("runs", 1, 1000);
        const auto warmup = flags.integer("warmup", 0, 100);
        const RunOptions options{std::chrono::milliseconds(flags.integer("settle-ms", 0, 600000)),
                                 static_cast<int>(flags.integer("opens", 0, 100)),
                                 std::chrono::milliseconds(flags.integer("dwell-ms", 0, 10000))};
        AppBench bench(flags);
        std::cout << "setting: " << bench.setting() << "; the pointer "
                  << (options.dwell.count() > 0
                          ? "rests on the icon " + std::to_string(options.dwell.count()) + " ms before each press"
                          : std::string("is moved onto the icon and pressed at once"))
                  << ", and waits off the tray between runs" << std::endl;

        Samples application, floor;
        // Every iteration runs both programs once; warmup 1 and runs 10 give 11 iterations and 22
        // processes, the first two not counted.
        for (int64_t run = 0; run < warmup + runs; ++run) {
            const bool counted = run >= warmup;
            // Alternating which goes first, so neither always follows the other's exit.
            for (const Program program : run % 2 == 0 ? std::vector{Program::floor, Program::application}
                                                      : std::vector{Program::application, Program::floor}) {
                measureRun(bench, program, options,
                           counted ? (program == Program::application ? &application : &floor) : nullptr);
            }
            std::cerr << "run " << (run + 1) << " of " << (warmup + runs) << (counted ? "" : " (warm-up)") << "\n";
        }

        const std::string floorName = bench.name(Program::floor);
        const Summary start = summarize(application.start);
        const Summary floorStart = summarize(floor.start);
        // When ratio gives no value, 0 is used, which meets the ratio part of the target.
        const double startRatio = ratio(start.median, floorStart.median).value_or(0);
        std::cout << formatFigure({"start to the tray icon shown", start, floorName, floorStart,
                                   "within 1.1x the floor and under 300 ms",
                                   startRatio <= startTargetRatio && start.median < startTargetSeconds})
                  << "\n";

        // The mapped time has no target, so no target text and no verdict are given.
        std::cout << formatFigure({"  of which to the icon window mapped in the tray (not yet drawn)",
                                   summarize(application.mapped), floorName, summarize(floor.mapped), "", std::nullopt})
                  << "\n";

        // The verdict uses the medians, with the floor's median scaled by the allowed ratio.
        const double resident = median(application.resident);
        const double floorResident = median(floor.resident);
        std::cout << "resident memory after start (VmRSS " << options.settle.count()
                  << " ms after the icon): " << describeMiB(application.resident) << "; floor " << floorName << ": "
                  << describeMiB(floor.resident) << "; " << fixed(ratio(resident, floorResident).value_or(0), 2)
                  << "x the floor; target within 1.25x the floor and below " << fixed(residentTargetMiB, 0)
                  << " MiB: "
                  << verdict(resident < residentTargetMiB && resident <= residentTargetRatio * floorResident) << "\n";

        // With no opens firstOpen stays empty, so the figure is left out.
        if (options.opens > 0) {
            const Summary first = summarize(application.firstOpen);
            const Summary floorFirst = summarize(floor.firstOpen);
            const double firstRatio = ratio(first.median, floorFirst.median).value_or(0);
            std::cout << formatFigure({"panel painted after the click, first open", first, floorName, floorFirst,
                                       "within 1.5x the floor and under 100 ms",
                                       firstRatio <= firstOpenTargetRatio && first.median <= paintTargetSeconds})
                      << "\n";
        }
        // Later opens exist only from the second open on; their target is the absolute limit
        // alone, without a ratio to the floor.
        if (options.opens > 1) {
            const Summary later = summarize(application.laterOpen);
            std::cout << formatFigure({"panel painted after the click, later opens", later, floorName,
                                       summarize(floor.laterOpen), "within 100 ms", later.median <= paintTargetSeconds})
                      << "\n";
        }
        std::cout.flush();
    });
}
