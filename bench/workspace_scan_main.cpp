// The workspace's watch over the running applications with many processes running, some of them in
// application bundles: the CPU time of its scans and the longest the GUI thread spends on it, against
// the floor of listing /proc once an interval, and against reading every process's exe link on the
// GUI thread at every interval (how the workspace watched before). Needs no daemon and no root.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "bench/bench_stats.h"
#include "bench/bench_system.h"
#include "platform/desktop/process_workspace.h"
#include "platform/process_handle.h"

using namespace velunor::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr double cpuTarget = 0.1;      // % of one core
constexpr double stallTargetMs = 2.0;  // the longest piece of the watch on the GUI thread

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& value) {
        return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A directory of bundles under /tmp, each with a copy of sleep as its executable; removed at the end.
class Bundles {
public:
    explicit Bundles(int count) {
        std::string pattern = (fs::temp_directory_path() / "velunor-bench-workspace.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw BenchError("cannot make a directory under /tmp");
        root_ = pattern;
        for (int i = 0; i < count; ++i) {
            const std::string name = "Bench" + std::to_string(i);
            const auto bundle = root_ / (name + ".app");
            fs::create_directories(bundle / "Contents" / "MacOS");
            std::ofstream(bundle / "Contents" / "Info.plist")
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>org.velunor.bench."
                << name << "</string></dict></plist>";
            const auto executable = bundle / "Contents" / "MacOS" / name;
            fs::copy_file("/bin/sleep", executable);
            fs::permissions(executable, fs::perms::owner_all);
            executables_.push_back(executable.string());
        }
    }
    ~Bundles() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Bundles(const Bundles&) = delete;
    Bundles& operator=(const Bundles&) = delete;
    const std::string& executable(std::size_t i) const { return executables_[i % executables_.size()]; }

private:
    fs::path root_;
    std::vector<std::string> executables_;
};

// Children that idle until killed: in a bundle (running its sleep) or not (paused after the fork).
// Each dies with the bench; the rest are killed and reaped at the end.
class Children {
public:
    Children() = default;
    ~Children() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!pids_.empty() && Clock::now() < deadline) {
            std::erase_if(pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
            if (!pids_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    pid_t start(const std::string* executable) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw BenchError("fork failed after " + std::to_string(pids_.size()) + " children");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            if (executable) {
                char name[] = "sleep", seconds[] = "3600";
                char* argv[] = {name, seconds, nullptr};
                ::execv(executable->c_str(), argv);
                ::_exit(127);
            }
            for (;;) ::pause();
        }
        pids_.push_back(pid);
        return pid;
    }
    void stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid, nullptr, WNOHANG) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::erase(pids_, pid);
    }

private:
    std::vector<pid_t> pids_;
};

// The GUI thread's queue: work posted from the workspace's thread, run here and timed.
class GuiQueue {
public:
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        arrived_.notify_one();
    }
    struct Item {
        double wall = 0;  // seconds, preemption by other work on the machine included
        double cpu = 0;   // seconds of this thread's CPU
    };
    // Runs what arrives until `until`, or until `done` holds after an item, timing each item.
    std::vector<Item> runUntil(Clock::time_point until, const std::function<bool()>& done = {}) {
        std::vector<Item> items;
        std::unique_lock lock(mutex_);
        while ((!done || !done()) && arrived_.wait_until(lock, until, [this] { return !queue_.empty(); })) {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            const double cpu = threadCpuSeconds();
            const auto start = Clock::now();
            work();
            items.push_back({std::chrono::duration<double>(Clock::now() - start).count(), threadCpuSeconds() - cpu});
            lock.lock();
        }
        return items;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> queue_;
};

// /proc as the workspace reads it, counting what it reads.
class CountingSource final : public velunor::desktop::ProcessSource {
public:
    struct Counts {
        std::atomic<int64_t> scans{0}, listings{0}, probes{0}, follows{0}, goneLooks{0}, executables{0}, startTimes{0},
            infoPlists{0};
    };
    explicit CountingSource(std::shared_ptr<Counts> counts)
        : proc_(velunor::desktop::procProcessSource()), counts_(std::move(counts)) {}

    std::optional<velunor::platform::TaskChurnMark> churnMark() override {
        ++counts_->scans;
        return proc_->churnMark();
    }
    std::vector<velunor::platform::ListedProcess> list() override {
        ++counts_->listings;
        return proc_->list();
    }
    std::optional<uint64_t> probe(int pid) override {
        ++counts_->probes;
        return proc_->probe(pid);
    }
    void follow(int pid, uint64_t entry) override {
        ++counts_->follows;
        proc_->follow(pid, entry);
    }
    void unfollow(int pid) override { proc_->unfollow(pid); }
    std::vector<int> mayHaveGone() override {
        ++counts_->goneLooks;
        return proc_->mayHaveGone();
    }
    std::optional<fs::path> executable(int pid) override {
        ++counts_->executables;
        return proc_->executable(pid);
    }
    std::optional<uint64_t> startTime(int pid) override {
        ++counts_->startTimes;
        return proc_->startTime(pid);
    }
    std::optional<std::string> bundleIdentifier(const fs::path& bundle) override {
        ++counts_->infoPlists;
        return proc_->bundleIdentifier(bundle);
    }

private:
    std::unique_ptr<velunor::desktop::ProcessSource> proc_;
    std::shared_ptr<Counts> counts_;
};

struct Looks {
    double cpuSeconds = 0;
    double seconds = 0;
    std::vector<double> wall;  // each look on the GUI thread
    double cpuPercent() const { return seconds > 0 ? 100.0 * cpuSeconds / seconds : 0; }
};

// `look` on this thread once an interval for the window.
Looks everyInterval(double seconds, std::chrono::milliseconds interval, const std::function<void()>& look) {
    Looks looks;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto next = start + interval; next <= end; next += interval) {
        throwIfInterrupted();
        std::this_thread::sleep_until(next);
        const double cpu = threadCpuSeconds();
        const auto began = Clock::now();
        look();
        looks.wall.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        looks.cpuSeconds += threadCpuSeconds() - cpu;
    }
    std::this_thread::sleep_until(end);
    looks.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return looks;
}

std::string maxMs(const std::vector<double>& seconds) {
    return seconds.empty() ? std::string("none")
                           : formatMilliseconds(*std::max_element(seconds.begin(), seconds.end()));
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags("velunor-bench-workspace-scan",
                "The workspace's watch over running applications among many processes: CPU and GUI-thread stalls, "
                "against listing /proc once an interval and against the full scan on the GUI thread.");
    flags.option("processes", "N", "2000", "processes listed in /proc during the windows (children are added)")
        .option("in-bundles", "N", "200", "of the children, how many run inside application bundles")
        .option("bundles", "N", "20", "application bundles they are spread over")
        .option("duration", "SECONDS", "30", "each window")
        .option("settle", "SECONDS", "66", "watching before the window: the looks again at new processes end")
        .option("interval-ms", "MS", "1000", "the workspace's interval")
        .option("churn-ms", "MS", "2000", "during the watch window, a bundle process starts and one quits this often");

    return benchMain(flags, argc, argv, [](const Flags& flags) {
        const auto processes = flags.integer("processes", 1, 30000);
        const auto inBundles = flags.integer("in-bundles", 0, 30000);
        const auto bundleCount = flags.integer("bundles", 1, 1000);
        const double duration = flags.number("duration", 1, 3600);
        const double settle = flags.number("settle", 0, 3600);
        const std::chrono::milliseconds interval(flags.integer("interval-ms", 10, 60000));
        const std::chrono::milliseconds churn(flags.integer("churn-ms", 10, 600000));

        Bundles bundles(static_cast<int>(bundleCount));
        Children children;
        for (int64_t i = 0; i < inBundles; ++i) children.start(&bundles.executable(static_cast<std::size_t>(i)));
        for (auto listed = static_cast<int64_t>(velunor::platform::listProcesses().size()); listed < processes;
             ++listed)
            children.start(nullptr);
        const auto listed = velunor::platform::listProcesses().size();
        std::cout << "processes listed in /proc: " << listed << ", of them " << inBundles << " children in "
                  << bundleCount << " bundles; interval " << interval.count() << " ms, windows of "
                  << fixed(duration, 0) << " s" << std::endl;

        // The floor: listing /proc once an interval, nothing more.
        const auto floor = everyInterval(duration, interval, [] { velunor::platform::listProcesses(); });

        // Before: every process's exe link read on the GUI thread at every interval.
        velunor::desktop::BundleIdentifierCache cache;
        std::size_t found = 0;
        const auto before = everyInterval(
            duration, interval, [&] { found = velunor::desktop::scanBundleProcesses("/proc", cache).size(); });
        if (found < static_cast<std::size_t>(inBundles))
            throw BenchError("the full scan found " + std::to_string(found) + " bundle processes, fewer than started");

        // The workspace: its own thread scans, the GUI thread (this one) runs what it delivers.
        GuiQueue gui;
        auto counts = std::make_shared<CountingSource::Counts>();
        velunor::desktop::ProcessWorkspace workspace([&gui](std::function<void()> work) { gui.post(std::move(work)); },
                                                     interval, std::make_unique<CountingSource>(counts));
        int launches = 0, quits = 0;
        // As the application does: a look asked for at start (every process is new then), watched
        // later. The look is made on the workspace's thread; the GUI thread asks, and runs its arrival.
        bool looked = false;
        const auto firstLookBegan = Clock::now();
        const double askCpuStart = threadCpuSeconds();
        workspace.lookAtRunningApplications([&looked] { looked = true; });
        const double ask = std::chrono::duration<double>(Clock::now() - firstLookBegan).count();
        const double askCpu = threadCpuSeconds() - askCpuStart;
        const auto arrival = gui.runUntil(firstLookBegan + std::chrono::seconds(60), [&looked] { return looked; });
        if (!looked) throw BenchError("the first look did not arrive within 60 s");
        const double arrived = std::chrono::duration<double>(Clock::now() - firstLookBegan).count();
        if (workspace.runningApplications().size() < static_cast<std::size_t>(inBundles))
            throw BenchError("the workspace sees fewer bundle processes than started");
        double firstLook = ask, firstLookCpu = askCpu;
        for (const auto& item : arrival) {
            firstLook += item.wall;
            firstLookCpu += item.cpu;
        }
        const auto watchBegan = Clock::now();
        workspace.addObserver(
            [&](const velunor::desktop::RunningApplication&, bool launched) { ++(launched ? launches : quits); });
        const double watchStart = std::chrono::duration<double>(Clock::now() - watchBegan).count();
        gui.runUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle)));

        launches = quits = 0;
        std::vector<GuiQueue::Item> stalls;
        const int64_t scans0 = counts->scans, listings0 = counts->listings, probes0 = counts->probes,
                      goneLooks0 = counts->goneLooks, reads0 = counts->executables;
        const double processStart = processCpuSeconds(), guiStart = threadCpuSeconds();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        std::optional<pid_t> churned;
        std::size_t turn = 0;
        for (auto next = start + churn; next < end; next += churn) {
            throwIfInterrupted();
            for (const auto& item : gui.runUntil(next)) stalls.push_back(item);
            if (churned) children.stop(*churned);
            churned = children.start(&bundles.executable(turn++));
        }
        for (const auto& item : gui.runUntil(end)) stalls.push_back(item);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Everything but this thread (the GUI's, which also forked the churn) is the workspace's.
        const double scanCpu = (processCpuSeconds() - processStart) - (threadCpuSeconds() - guiStart);
        const double cpu = 100.0 * scanCpu / seconds;

        const int64_t scans = counts->scans - scans0, listings = counts->listings - listings0,
                      probes = counts->probes - probes0, goneLooks = counts->goneLooks - goneLooks0,
                      reads = counts->executables - reads0;
        std::cout << "workspace watch, " << listed << " processes (" << inBundles << " in bundles): " << fixed(cpu, 3)
                  << " % of one core (" << fixed(scanCpu * 1000, 1) << " ms of CPU over " << fixed(seconds, 1)
                  << " s, its thread; " << scans << " scans, " << listings << " of them listed /proc, " << goneLooks
                  << " polled the bundle processes' pidfds, " << probes << " pids probed, " << reads
                  << " exe links read; " << launches << " launches and " << quits
                  << " quits delivered); floor listing /proc once an interval: " << fixed(floor.cpuPercent(), 3)
                  << " %; before, every exe link read at every interval: " << fixed(before.cpuPercent(), 3)
                  << " %; target below " << fixed(cpuTarget, 1) << " %: " << verdict(cpu < cpuTarget) << "\n";
        std::vector<double> stallCpu, stallWall;
        for (const auto& item : stalls) {
            stallCpu.push_back(item.cpu);
            stallWall.push_back(item.wall);
        }
        const double longest = stallCpu.empty() ? 0 : *std::max_element(stallCpu.begin(), stallCpu.end());
        std::cout << "workspace watch, longest on the GUI thread: " << maxMs(stallCpu) << " of CPU ("
                  << maxMs(stallWall) << " wall, preemption included) over " << stalls.size()
                  << " deliveries; floor listing /proc: " << maxMs(floor.wall)
                  << "; before, the full scan on the GUI thread: " << maxMs(before.wall) << " (median "
                  << formatMilliseconds(median(before.wall)) << "); target within " << fixed(stallTargetMs, 0)
                  << " ms: " << verdict(longest * 1000 < stallTargetMs) << "\n";
        std::cout << "workspace, on the GUI thread once: the first look at start " << formatMilliseconds(firstLook)
                  << " (" << formatMilliseconds(firstLookCpu) << " of CPU: asking " << formatMilliseconds(ask)
                  << ", its arrival " << formatMilliseconds(firstLook - ask) << "; it arrived "
                  << formatMilliseconds(arrived) << " after the ask, read on the workspace's thread, where every "
                  << "process is new then), starting to watch " << formatMilliseconds(watchStart) << std::endl;
        if (launches == 0 || quits == 0) throw BenchError("the churned bundle processes were not all delivered");
    });
}
