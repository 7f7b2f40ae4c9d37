// The application running for a while: its CPU time while idle in the tray, and its resident memory
// before and after an hour's worth of refreshes, driven through the panel's Refresh button. The floor
// (a minimal Qt tray program) runs alongside over the same windows.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/app_bench.h"
#include "bench/bench_stats.h"
#include "bench/bench_system.h"
#include "platform/process_handle.h"

using namespace velunor::bench;
using namespace std::chrono_literals;

namespace {

// Compared with a percentage of one core, so 0.1 is a thousandth of a core: at 100 ticks per
// second, a 120 s window stays under it only with fewer than 12 ticks.
constexpr double idleCpuTarget = 0.1;  // % of one core
// Resident memory moves by a few pages as the allocator and the kernel go about their work; more than
// this over the refreshes counts as growth.
constexpr double growthToleranceMiB = 0.5;

// One process's CPU use over one idle window: the measured seconds, the change in cpuTicks(), and
// the change in cutime+cstime, which counts the time of its ended children.
struct CpuWindow {
    double seconds = 0;
    int64_t ticks = 0;
    int64_t childTicks = 0;
};

// Reads both processes' CPU times at each end of the window; a process that ends spoils it.
std::pair<CpuWindow, CpuWindow> measureIdle(pid_t application, pid_t floor, double seconds) {
    // Each reading is checked, so a window is never computed from a process that has gone or only
    // lingers as a zombie; either one throws and ends the bench.
    auto read = [](pid_t pid) {
        const auto stat = velunor::platform::readProcessStat(pid);
        if (!stat || stat->isZombie()) throw BenchError("process " + std::to_string(pid) + " ended during the window");
        return *stat;
    };
    // Both processes are read before the clock starts and again after the wait, so the two windows
    // cover nearly the same span.
    const auto startApplication = read(application);
    const auto startFloor = read(floor);
    const auto start = SteadyClock::now();
    // Converts the requested seconds, a double, into the steady clock's own duration, so
    // fractional flag values such as 1.5 keep their fraction.
    const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    while (SteadyClock::now() < end) {
        throwIfInterrupted();
        // Sleeps in steps of at most 200 ms so an interruption is noticed quickly; taking the
        // smaller of the step and the time left keeps the last step from running past the end.
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(200ms, end - SteadyClock::now()));
    }
    const auto endApplication = read(application);
    const auto endFloor = read(floor);
    // The elapsed time is measured, not taken from the requested seconds, so any oversleep and the
    // time spent on the end readings count in the divisor.
    const double elapsed = secondsBetween(start, SteadyClock::now());
    auto window = [elapsed](const velunor::platform::ProcessStat& from, const velunor::platform::ProcessStat& to) {
        return CpuWindow{elapsed, to.cpuTicks() - from.cpuTicks(),
                         (to.cutime + to.cstime) - (from.cutime + from.cstime)};
    };
    return {window(startApplication, endApplication), window(startFloor, endFloor)};
}

// Parsing with exceptions turned off turns a missing, partly written or malformed file into a
// discarded value rather than a throw; callers only trust it after is_object().
nlohmann::json readReport(const std::filesystem::path& report) {
    std::ifstream file(report);
    return nlohmann::json::parse(file, nullptr, false);
}

// The middle of the panel's Refresh button, from the application's geometry report.
std::pair<int, int> refreshButtonCentre(const std::filesystem::path& report) {
    const auto document = readReport(report);
    // The panel's controls are keyed by the names of their named ancestors and their own.
    nlohmann::json button;
    // A missing path yields an empty value rather than a throw, and a document that is not an
    // object is never searched.
    const auto controls = document.is_object()
                              ? document.value("/windows/menuPanel/controls"_json_pointer, nlohmann::json())
                              : nlohmann::json();
    // The key may be the bare name or end in "/refreshButton", such as "footer/refreshButton"; the
    // slash keeps a key like "myrefreshButton" from matching, and when several keys match, the
    // last one seen wins.
    if (controls.is_object())
        for (const auto& [path, control] : controls.items())
            if (path == "refreshButton" || path.ends_with("/refreshButton")) button = control;
    const auto rect = button.is_object() ? button.value("rect", nlohmann::json()) : nlohmann::json();
    // The button must be reported visible and enabled, with a rect of exactly four entries, before
    // its position is used; anything else throws.
    if (!button.is_object() || !button.value("visible", false) || !button.value("enabled", false) || !rect.is_array() ||
        rect.size() != 4)
        throw BenchError("the panel's report (" + report.string() + ") shows no Refresh button to click");
    // The rect is read as x, y, width, height: [10, 20, 80, 30] gives the centre (50, 35), with
    // the halves rounded down.
    return {rect[0].get<int>() + rect[2].get<int>() / 2, rect[1].get<int>() + rect[3].get<int>() / 2};
}

// The panel says "Refreshed." once a refresh it asked for is done, and "Ready." before the first:
// the time from the first click to that sentence in the report is how long one refresh takes.
double timeFirstRefresh(VirtualDesktop& desktop, const std::filesystem::path& report, int x, int y) {
    // Rereads the report on each call, so each poll sees the panel's latest message; an unreadable
    // report gives an empty message, which counts as not yet refreshed.
    const auto message = [&report] {
        const auto document = readReport(report);
        return document.is_object() ? document.value("message", std::string()) : std::string();
    };
    // Making sure "Refreshed." is not already showing means the sentence seen later can only come
    // from this click.
    if (message() == "Refreshed.")
        throw BenchError("the panel showed \"Refreshed.\" before its Refresh button was clicked");
    const auto clicked = desktop.click(x, y);
    // Both the deadline and the measured time start from the moment click() returns.
    const auto deadline = clicked + 10s;
    while (message() != "Refreshed.") {
        throwIfInterrupted();
        if (SteadyClock::now() >= deadline)
            throw BenchError("the panel did not say \"Refreshed.\" within 10 s of a click on Refresh");
        // Polling every millisecond, plus the time each read takes, sets how finely one refresh is
        // timed.
        std::this_thread::sleep_for(1ms);
    }
    return secondsBetween(clicked, SteadyClock::now());
}

struct Memory {
    double application = 0;
    double floor = 0;
};

// The application is read first, then the floor, so both readings come from almost the same
// moment.
Memory readMemory(pid_t application, pid_t floor) { return {residentMiB(application), residentMiB(floor)}; }

}  // namespace

int main(int argc, char** argv) {
    Flags flags("velunor-bench-app-usage",
                "Runs the application and the floor (a minimal Qt tray program) side by side in a virtual X\n"
                "display with a tray host: their CPU time while idle in the tray, then the resident memory before\n"
                "and after an hour's worth of refreshes, clicked on the application's Refresh button.");
    addAppBenchFlags(flags);
    flags.option("settle-ms", "MS", "10000", "wait after both icons are shown before the idle window")
        .option("duration", "SECONDS", "120", "length of the idle window")
        .option("refreshes", "N", "720",
                "refreshes standing for an hour: the scheduler's pace while something is held (one every 5 s)")
        .option("warmup-refreshes", "N", "60", "refreshes before the memory is first read, not counted")
        .option("pace-ms", "MS", "250", "time between two clicks on Refresh; longer than a refresh takes")
        .option("sample-every", "N", "60", "read the memory again after every N refreshes");

    return benchMain(flags, argc, argv, [](const Flags& flags) {
        // Each value is checked against its range as it is read; for example, a --pace-ms outside
        // 10 to 60000 throws FlagError.
        const std::chrono::milliseconds settle(flags.integer("settle-ms", 0, 600000));
        const double duration = flags.number("duration", 1.0, 86400.0);
        const auto refreshes = flags.integer("refreshes", 1, 1000000);
        const auto warmup = flags.integer("warmup-refreshes", 0, 100000);
        const std::chrono::milliseconds pace(flags.integer("pace-ms", 10, 60000));
        const auto sampleEvery = flags.integer("sample-every", 1, 1000000);
        AppBench bench(flags);
        std::cout << "setting: " << bench.setting() << std::endl;
        auto& desktop = bench.desktop();
        // The application is told this path through its environment, and the Refresh button's
        // position and the panel's messages are read back from it.
        const auto report = bench.home(Program::application) / "panel.json";

        auto floor = bench.start(Program::floor);
        auto application = bench.start(Program::application, {"VELUNOR_GEOMETRY_REPORT_FILE=" + report.string()});
        // Both icons must appear within 20 s of their program's start; only the application's icon
        // is kept, since that is the one to click.
        desktop.waitForTrayIcon(floor->pid(), floor->startedAt() + 20s);
        const auto icon = desktop.waitForTrayIcon(application->pid(), application->startedAt() + 20s);
        std::this_thread::sleep_for(settle);
        // The memory after start is read after the settle wait and before the idle window.
        const Memory started = readMemory(application->pid(), floor->pid());

        std::cerr << "idle window of " << fixed(duration, 0) << " s\n";
        const auto [idle, floorIdle] = measureIdle(application->pid(), floor->pid(), duration);

        // The panel stays open while its Refresh button is clicked.
        const auto [iconX, iconY] = desktop.centreOf(icon.window);
        // Clicking the tray icon opens the panel; the paint report must then show up within 5 s of
        // that click before the layout is read.
        const auto clicked = desktop.click(iconX, iconY);
        PaintReport(bench.paintReportPath(Program::application)).waitForLine(0, clicked + 5s);
        std::this_thread::sleep_for(500ms);  // the report follows the panel's layout
        const auto [x, y] = refreshButtonCentre(report);
        // A click while a refresh runs only asks for one more after it: the clicks must come slower
        // than refreshes end, or fewer refreshes run than were clicked.
        const double refreshSeconds = timeFirstRefresh(desktop, report, x, y);
        // With the default pace of 250 ms, a first refresh of 130 ms throws (260 > 250), while 120
        // ms passes.
        if (refreshSeconds * 2 > std::chrono::duration<double>(pace).count())
            throw BenchError("a refresh took " + fixed(refreshSeconds * 1000, 0) + " ms, more than half of --pace-ms " +
                             std::to_string(pace.count()) + ": raise it");
        // The coordinates are copied into the lambda; each next click waits until the pace has
        // passed since the previous click returned, so the time a click takes does not stretch the
        // pace.
        auto clickRefresh = [&, x = x, y = y](int64_t count) {
            for (int64_t i = 0; i < count; ++i) {
                throwIfInterrupted();
                const auto at = desktop.click(x, y);
                std::this_thread::sleep_until(at + pace);
            }
            // Whether the application still runs is checked once per batch, after its last click,
            // rather than after each click.
            if (!application->running()) throw BenchError(bench.name(Program::application) + " ended");
        };
        std::cerr << warmup << " refreshes to warm up, then " << refreshes << ", one every " << pace.count() << " ms\n";
        clickRefresh(warmup);
        // Leaves 2 s after the last warm-up click before the baseline reading.
        std::this_thread::sleep_for(2s);
        const Memory before = readMemory(application->pid(), floor->pid());
        // The baseline is the first sample, so the list is never empty when its smallest and
        // largest values are found.
        std::vector<double> samples{before.application};
        // Clicks in batches of sampleEvery and samples after each one; with 720 refreshes every 60
        // there are 12 batches and 13 samples, and with 100 refreshes the batches are 60 and then
        // 40.
        for (int64_t done = 0; done < refreshes; done += sampleEvery) {
            clickRefresh(std::min(sampleEvery, refreshes - done));
            samples.push_back(residentMiB(application->pid()));
        }
        std::this_thread::sleep_for(2s);
        const Memory after = readMemory(application->pid(), floor->pid());
        desktop.pressEscape();
        application->stop(10s);
        floor->stop(10s);

        // CPU times are kept in clock ticks, and the system's tick rate turns them into seconds.
        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        const double cpu = cpuPercentOfOneCore(idle.ticks, idle.seconds, ticksPerSecond);
        const double floorCpu = cpuPercentOfOneCore(floorIdle.ticks, floorIdle.seconds, ticksPerSecond);
        // Gives no ratio when the floor used no CPU at all, and the line then says so instead of
        // dividing by zero.
        const auto cpuRatio = ratio(cpu, floorCpu);
        std::cout << "CPU while idle in the tray: " << fixed(cpu, 3) << " % of one core, of which the programs it ran "
                  << fixed(cpuPercentOfOneCore(idle.childTicks, idle.seconds, ticksPerSecond), 3) << " % ("
                  << idle.ticks << " ticks of utime+stime+cutime+cstime over " << fixed(idle.seconds, 1)
                  << " s, resolution " << fixed(cpuPercentOfOneCore(1, idle.seconds, ticksPerSecond), 3)
                  << " %); floor " << bench.name(Program::floor) << ": " << fixed(floorCpu, 3) << " % ("
                  << floorIdle.ticks << " ticks); "
                  << (cpuRatio ? fixed(*cpuRatio, 2) + "x the floor" : std::string("ratio n/a (floor of zero)"))
                  << "; target below " << fixed(idleCpuTarget, 1) << " %: " << verdict(cpu < idleCpuTarget) << "\n";

        // When the floor's memory reads as zero, value_or prints the ratio as 0.00.
        std::cout << "resident memory after start (VmRSS " << settle.count()
                  << " ms after the icon): " << fixed(started.application, 1) << " MiB; floor "
                  << bench.name(Program::floor) << ": " << fixed(started.floor, 1) << " MiB; "
                  << fixed(ratio(started.application, started.floor).value_or(0), 2)
                  << "x the floor; target below 60 MiB: " << verdict(started.application < 60.0) << "\n";

        // Growth is the last reading minus the post-warm-up baseline; the samples in between only
        // show the range it moved through.
        const double growth = after.application - before.application;
        const double floorGrowth = after.floor - before.floor;
        const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
        std::cout << "resident memory after an hour of refreshes (" << refreshes << " clicks on Refresh, one every "
                  << pace.count() << " ms, after " << warmup << " to warm up; one refresh took "
                  << fixed(refreshSeconds * 1000, 0) << " ms): " << fixed(before.application, 2) << " MiB before, "
                  << fixed(after.application, 2) << " MiB after, growth " << fixed(growth, 2) << " MiB (samples every "
                  << sampleEvery << " between " << fixed(*low, 2) << " and " << fixed(*high, 2) << " MiB); floor "
                  << bench.name(Program::floor) << " over the same time: " << fixed(before.floor, 2) << " -> "
                  << fixed(after.floor, 2) << " MiB, growth " << fixed(floorGrowth, 2)
                  << " MiB; target no growth (within " << fixed(growthToleranceMiB, 1)
                  << " MiB) and below 60 MiB: " << verdict(growth <= growthToleranceMiB && after.application < 60.0)
                  << std::endl;
    });
}
