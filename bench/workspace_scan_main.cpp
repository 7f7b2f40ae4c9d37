// The workspace's watch over the running applications with many processes running, some of them in
// application bundles: the CPU time of its scans and the longest the GUI thread spends on it, against
// the floor of listing /proc once an interval, and against reading every process's exe link on the
// GUI thread at every interval (how the workspace watched before). Then a crowd of running
// applications whose bundles all hold one costly Info.plist (hard links of one file): how long the
// first look takes, how soon an application launched among them is seen, and the CPU the watch
// takes a minute. Needs no daemon and no root.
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
#include <optional>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/bench_system.h"
#include "platform/desktop/process_workspace.h"
#include "platform/process_handle.h"
#include "tests/support/shared_reference_plist.h"

using namespace velunor::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Compared with a strict less-than against the watch window's CPU as a percentage of its wall
// time; over a 30 s window, 0.1 % allows 30 ms of CPU.
constexpr double cpuTarget = 0.1;      // % of one core
// Judged against the largest CPU time of a single delivered item, not its wall time, and met only
// when strictly below.
constexpr double stallTargetMs = 2.0;  // the longest piece of the watch on the GUI thread
// Met only when every launch was seen and the slowest took no longer than this.
constexpr double seenTarget = 2.0;     // seconds from a launch among the crowd until it is seen

// Formats `value` with `decimals` places, so fixed(0.12345, 3) gives "0.123".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Only the calling thread's CPU; the difference between this and processCpuSeconds is what the
// other threads used.
double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User plus system time of every thread of this process; the idle children are not included, since
// RUSAGE_SELF leaves them out.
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
    // mkdtemp rewrites the trailing XXXXXX in the string's own buffer, so `pattern` then holds the
    // directory that was made.
    explicit Bundles(int count) {
        std::string pattern = (fs::temp_directory_path() / "velunor-bench-workspace.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw BenchError("cannot make a directory under /tmp");
        root_ = pattern;
        for (int i = 0; i < count; ++i) {
            const std::string name = "Bench" + std::to_string(i);
            const auto bundle = root_ / (name + ".app");
            fs::create_directories(bundle / "Contents" / "MacOS");
            // Each bundle gets its own Info.plist naming an identifier that ends in its name, e.g.
            // org.velunor.bench.Bench3.
            std::ofstream(bundle / "Contents" / "Info.plist")
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>org.velunor.bench."
                << name << "</string></dict></plist>";
            const auto executable = bundle / "Contents" / "MacOS" / name;
            fs::copy_file("/bin/sleep", executable);
            // Replaces the copied permissions with read, write and execute for the owner only,
            // which is what the children's execv needs.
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
    // Wraps `i` round the bundles, so children are spread evenly over them: with 20 bundles, child
    // 45 runs Bench5. The count is at least 1 because the flag's range starts at 1.
    const std::string& executable(std::size_t i) const { return executables_[i % executables_.size()]; }

private:
    fs::path root_;
    std::vector<std::string> executables_;
};

// A directory under /tmp of `count` bundles whose Info.plist is one file, hard links of a binary list
// that the reading budget lets through and that materialises 3.9 MiB (57,000 references to one
// UTF-16 text of 21 units), each with a hard link of one copy of sleep as its executable; and
// `newcomers` bundles with an ordinary Info.plist, to be launched among them. Removed at the end.
class Crowd {
public:
    // One list and one copy of sleep are written; each crowd bundle only gets hard links to them,
    // so the costly Info.plist is stored once however many bundles there are.
    Crowd(int count, int newcomers) {
        std::string pattern = (fs::temp_directory_path() / "velunor-bench-crowd.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw BenchError("cannot make a directory under /tmp");
        root_ = pattern;
        using velunor::fixtures::SharedPayload;
        // The shared list sits at the root, outside any bundle, and reaches the bundles only
        // through the links below.
        const auto list = root_ / "Info.plist";
        std::ofstream(list, std::ios::binary) << velunor::fixtures::sharedReferenceInfoPlist(
            SharedPayload::utf16, velunor::fixtures::sharedPayloadOf(SharedPayload::utf16, 42), 57'000,
            "org.velunor.bench.crowd");
        const auto sleep = root_ / "sleep";
        fs::copy_file("/bin/sleep", sleep);
        fs::permissions(sleep, fs::perms::owner_all);
        for (int i = 0; i < count; ++i) {
            const std::string name = "Crowd" + std::to_string(i);
            const auto contents = root_ / (name + ".app") / "Contents";
            fs::create_directories(contents / "MacOS");
            // Every crowd bundle's Info.plist is the same file on disk.
            fs::create_hard_link(list, contents / "Info.plist");
            fs::create_hard_link(sleep, contents / "MacOS" / name);
            crowd_.push_back((contents / "MacOS" / name).string());
        }
        // The newcomers have an ordinary Info.plist of their own but share the crowd's copy of
        // sleep.
        for (int i = 0; i < newcomers; ++i) {
            const std::string name = "Newcomer" + std::to_string(i);
            const auto contents = root_ / (name + ".app") / "Contents";
            fs::create_directories(contents / "MacOS");
            std::ofstream(contents / "Info.plist")
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>org.velunor.bench."
                << name << "</string></dict></plist>";
            fs::create_hard_link(sleep, contents / "MacOS" / name);
            newcomers_.push_back((contents / "MacOS" / name).string());
            // The bundle path is kept apart from the executable, because measureCrowd compares it
            // with the bundlePath of each application the workspace reports.
            newcomerBundles_.push_back(root_ / (name + ".app"));
        }
    }
    ~Crowd() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    const std::vector<std::string>& crowd() const { return crowd_; }
    // at() throws if `i` is not below the number of newcomers; measureCrowd asks for exactly as
    // many newcomers as it launches.
    const std::string& newcomer(std::size_t i) const { return newcomers_.at(i); }
    const fs::path& newcomerBundle(std::size_t i) const { return newcomerBundles_.at(i); }

private:
    fs::path root_;
    std::vector<std::string> crowd_, newcomers_;
    std::vector<fs::path> newcomerBundles_;
};

// Children that idle until killed: in a bundle (running its sleep) or not (paused after the fork).
// Each dies with the bench; the rest are killed and reaped at the end.
class Children {
public:
    Children() = default;
    // Kills every remaining child, then reaps them by polling every 5 ms for at most 10 s. A child
    // that cannot be reaped therefore never stops the bench from exiting. waitpid returning
    // anything but 0 (reaped or an error) drops the pid.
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

    // With a null `executable` the child only pauses; otherwise it becomes sleep 3600 from that
    // path. The pid is kept so that the destructor kills it.
    pid_t start(const std::string* executable) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw BenchError("fork failed after " + std::to_string(pids_.size()) + " children");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between fork and prctl, that signal will never come; the parent
            // pid has then changed, so the child leaves at once.
            if (::getppid() != parent) ::_exit(0);
            if (executable) {
                // execv takes non-const char pointers, hence the writable arrays; the first
                // argument names the program "sleep".
                char name[] = "sleep", seconds[] = "3600";
                char* argv[] = {name, seconds, nullptr};
                ::execv(executable->c_str(), argv);
                ::_exit(127);
            }
            // pause returns after any signal that is handled without killing, so the loop keeps
            // the child idle until it is killed.
            for (;;) ::pause();
        }
        pids_.push_back(pid);
        return pid;
    }
    // Polls every 1 ms for at most 10 s; the pid is forgotten afterwards even if it was not reaped
    // in that time.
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
    // The lock is released before the notify, so the woken GUI thread does not block straight away
    // on the mutex.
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
        // The done check comes before each wait: once it holds, items still queued stay there for
        // the next call. If it already holds on entry, nothing runs at all.
        std::vector<Item> items;
        std::unique_lock lock(mutex_);
        // wait_until with a predicate returns false only when `until` passes with the queue still
        // empty, which ends the loop.
        while ((!done || !done()) && arrived_.wait_until(lock, until, [this] { return !queue_.empty(); })) {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            // The work runs without the lock, so the workspace's thread can keep posting while an
            // item is being timed.
            lock.unlock();
            const double cpu = threadCpuSeconds();
            const auto start = Clock::now();
            work();
            // Wall time also counts time lost to other threads and processes; CPU time counts only
            // what this thread spent on the item.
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
    // Atomic because the workspace's thread increments them while the main thread reads the
    // totals.
    struct Counts {
        std::atomic<int64_t> scans{0}, listings{0}, probes{0}, follows{0}, goneLooks{0}, executables{0}, startTimes{0},
            infoPlists{0};
    };
    // The counts are shared, so the caller can keep reading them after the workspace has taken
    // ownership of this source.
    explicit CountingSource(std::shared_ptr<Counts> counts)
        : proc_(velunor::desktop::procProcessSource()), counts_(std::move(counts)) {}

    // Each scan starts with one churn-mark query, so counting these calls counts the scans.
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
    // Unfollowing and bundle stamps are passed through without being counted.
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
    std::optional<velunor::desktop::BundleFileStamp> bundleStamp(const fs::path& bundle) override {
        return proc_->bundleStamp(bundle);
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
    // 0.03 s of CPU over a 30 s window gives 0.1 (%); a window of zero length gives 0 rather than
    // dividing by zero.
    double cpuPercent() const { return seconds > 0 ? 100.0 * cpuSeconds / seconds : 0; }
};

// `look` on this thread once an interval for the window.
Looks everyInterval(double seconds, std::chrono::milliseconds interval, const std::function<void()>& look) {
    // The window's CPU counts only the looks, since it is measured on this thread around each
    // look.
    Looks looks;
    const auto start = Clock::now();
    // The first look comes one interval after the start and the last at `end` at the latest: a 30
    // s window at 1000 ms gives 30 looks.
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
    // Sleeping until `end` makes the window's length the full duration even when the interval does
    // not divide it.
    std::this_thread::sleep_until(end);
    looks.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return looks;
}

std::string maxMs(const std::vector<double>& seconds) {
    // "none" when nothing was timed, so no maximum of an empty list is taken.
    return seconds.empty() ? std::string("none")
                           : formatMilliseconds(*std::max_element(seconds.begin(), seconds.end()));
}

// The crowd: its processes started, then the workspace asked for a first look and watched from the
// start, as the application does, and `launches` applications started among them one after the
// other, the first a few seconds after the ask, each timed until its launch is told.
void measureCrowd(int64_t count, int64_t launches, double seconds, std::chrono::milliseconds interval) {
    // The crowd is declared before the children, so the children are killed and reaped before the
    // directory they run from is removed.
    Crowd crowd(static_cast<int>(count), static_cast<int>(launches));
    Children children;
    for (const auto& executable : crowd.crowd()) children.start(&executable);
    std::cout << "crowd: " << count << " running applications whose bundles share one Info.plist of 3.9 MiB once "
              << "read (hard links of one file)" << std::endl;

    GuiQueue gui;
    auto counts = std::make_shared<CountingSource::Counts>();
    // Both readings are taken before the workspace is made, so its construction and its first look
    // are counted in the watch's CPU.
    const double processStart = processCpuSeconds(), guiStart = threadCpuSeconds();
    const auto start = Clock::now();
    // The workspace hands its work to the GUI queue, which runs it only inside the runUntil calls
    // on this thread.
    velunor::desktop::ProcessWorkspace workspace([&gui](std::function<void()> work) { gui.post(std::move(work)); },
                                                 interval, std::make_unique<CountingSource>(counts));
    std::optional<Clock::time_point> lookedAt;
    std::size_t lookedApplications = 0;
    // Records when the first look's result reached the GUI thread and how many applications the
    // workspace reported then.
    workspace.lookAtRunningApplications([&] {
        lookedAt = Clock::now();
        lookedApplications = workspace.runningApplications().size();
    });
    std::optional<fs::path> awaited;
    std::optional<Clock::time_point> seenAt;
    // Only the first launch report for the awaited bundle is timed; seenAt is cleared before each
    // launch.
    workspace.addObserver([&](const velunor::desktop::RunningApplication& application, bool launched) {
        if (launched && awaited && application.bundlePath == *awaited && !seenAt) seenAt = Clock::now();
    });

    std::vector<double> seen;
    int unseen = 0;
    constexpr auto firstLaunchAfter = std::chrono::seconds(5);
    constexpr auto seenLimit = std::chrono::seconds(60);
    // The launches are spread over the window: 60 s and 5 launches give 12 s, so launches come 5,
    // 17, 29, 41 and 53 s after the start.
    const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / launches));
    for (int64_t i = 0; i < launches; ++i) {
        throwIfInterrupted();
        // The GUI work keeps running until the launch time; std::max keeps the deadline from lying
        // in the past when a slow sighting has overrun it.
        gui.runUntil(std::max(Clock::now(), start + firstLaunchAfter + i * every));
        awaited = crowd.newcomerBundle(static_cast<std::size_t>(i));
        seenAt.reset();
        const auto launched = Clock::now();
        children.start(&crowd.newcomer(static_cast<std::size_t>(i)));
        // Runs the GUI queue until the launch is seen, or for at most 60 s, after which the launch
        // counts as unseen.
        gui.runUntil(launched + seenLimit, [&seenAt] { return seenAt.has_value(); });
        if (seenAt)
            seen.push_back(std::chrono::duration<double>(*seenAt - launched).count());
        else
            ++unseen;
    }
    constexpr auto lookLimit = std::chrono::seconds(120);
    // Waits for the first look only now, for up to 120 s from the start; the look has usually
    // arrived already during the launches.
    gui.runUntil(start + lookLimit, [&lookedAt] { return lookedAt.has_value(); });
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The process's CPU minus this thread's is what the workspace's thread spent, leaving out the
    // GUI work and the forks made here.
    const double watchCpu = (processCpuSeconds() - processStart) - (threadCpuSeconds() - guiStart);

    std::cout << "crowd, first look: "
              << (lookedAt ? fixed(std::chrono::duration<double>(*lookedAt - start).count(), 3) + " s, " +
                                 std::to_string(lookedApplications) + " applications"
                           : "none within " + std::to_string(lookLimit.count()) + " s")
              << std::endl;
    const double longest = seen.empty() ? 0 : *std::max_element(seen.begin(), seen.end());
    std::cout << "crowd, a launch among them seen after: longest " << (seen.empty() ? "none" : fixed(longest, 3) + " s")
              << ", median " << (seen.empty() ? "none" : fixed(median(seen), 3) + " s") << " of " << launches
              << " launches" << (unseen ? ", " + std::to_string(unseen) + " not within 60 s" : std::string())
              << "; target within " << fixed(seenTarget, 0) << " s: " << verdict(unseen == 0 && longest <= seenTarget)
              << "\n";
    // Scaled to a minute: 1.5 s of CPU over 90 s gives 1.00 s a minute.
    std::cout << "crowd, the watch's CPU: " << fixed(60.0 * watchCpu / took, 2) << " s a minute (" << fixed(watchCpu, 2)
              << " s over " << fixed(took, 1) << " s, from the first ask; " << counts->infoPlists
              << " Info.plist reads, " << counts->executables << " exe links read)" << std::endl;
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
        .option("churn-ms", "MS", "2000", "during the watch window, a bundle process starts and one quits this often")
        .option("crowd", "N", "2000",
                "then this many running applications whose bundles share one costly Info.plist; 0: none")
        .option("launches", "N", "5", "applications launched among the crowd, one after the other")
        .option("crowd-seconds", "SECONDS", "60", "the crowd's window, over which the launches are spread");

    // Everything below runs with the parsed flags; the two numbers after each flag's name are the
    // range of values it may take.
    return benchMain(flags, argc, argv, [](const Flags& flags) {
        const auto processes = flags.integer("processes", 1, 30000);
        const auto inBundles = flags.integer("in-bundles", 0, 30000);
        const auto bundleCount = flags.integer("bundles", 1, 1000);
        const double duration = flags.number("duration", 1, 3600);
        const double settle = flags.number("settle", 0, 3600);
        const std::chrono::milliseconds interval(flags.integer("interval-ms", 10, 60000));
        const std::chrono::milliseconds churn(flags.integer("churn-ms", 10, 600000));
        const auto crowd = flags.integer("crowd", 0, 30000);
        const auto crowdLaunches = flags.integer("launches", 1, 1000);
        const double crowdSeconds = flags.number("crowd-seconds", 1, 3600);

        // The bundles must exist before any child is started from them.
        Bundles bundles(static_cast<int>(bundleCount));
        Children children;
        for (int64_t i = 0; i < inBundles; ++i) children.start(&bundles.executable(static_cast<std::size_t>(i)));
        // The /proc listing is counted once, and each paused child is assumed to add one entry,
        // until the target is reached. If more processes than that already run, no paused child is
        // started.
        for (auto listed = static_cast<int64_t>(velunor::platform::listProcesses().size()); listed < processes;
             ++listed)
            children.start(nullptr);
        // Counted again, because other processes on the machine may have come or gone in the
        // meantime.
        const auto listed = velunor::platform::listProcesses().size();
        std::cout << "processes listed in /proc: " << listed << ", of them " << inBundles << " children in "
                  << bundleCount << " bundles; interval " << interval.count() << " ms, windows of "
                  << fixed(duration, 0) << " s" << std::endl;

        // The floor: listing /proc once an interval, nothing more.
        const auto floor = everyInterval(duration, interval, [] { velunor::platform::listProcesses(); });

        // Before: every process's exe link read on the GUI thread at every interval.
        velunor::desktop::BundleIdentifierCache cache;
        // Set by the last scan of the window; it must cover every bundle child, or the comparison
        // would be against a scan that missed work.
        std::size_t found = 0;
        const auto before = everyInterval(
            duration, interval, [&] { found = velunor::desktop::scanBundleProcesses("/proc", cache).size(); });
        if (found < static_cast<std::size_t>(inBundles))
            throw BenchError("the full scan found " + std::to_string(found) + " bundle processes, fewer than started");

        // The workspace: its own thread scans, the GUI thread (this one) runs what it delivers.
        GuiQueue gui;
        auto counts = std::make_shared<CountingSource::Counts>();
        // Held through a pointer, so it can be destroyed before the crowd is measured.
        auto workspace = std::make_unique<velunor::desktop::ProcessWorkspace>(
            [&gui](std::function<void()> work) { gui.post(std::move(work)); }, interval,
            std::make_unique<CountingSource>(counts));
        int launches = 0, quits = 0;
        // As the application does: a look asked for at start (every process is new then), watched
        // later. The look is made on the workspace's thread; the GUI thread asks, and runs its arrival.
        bool looked = false;
        // The call that asks for the look is timed apart from the arrival of its result, since
        // both run on the GUI thread.
        const auto firstLookBegan = Clock::now();
        const double askCpuStart = threadCpuSeconds();
        workspace->lookAtRunningApplications([&looked] { looked = true; });
        const double ask = std::chrono::duration<double>(Clock::now() - firstLookBegan).count();
        const double askCpu = threadCpuSeconds() - askCpuStart;
        // Returns as soon as the look's callback has run, or after 60 s.
        const auto arrival = gui.runUntil(firstLookBegan + std::chrono::seconds(60), [&looked] { return looked; });
        if (!looked) throw BenchError("the first look did not arrive within 60 s");
        const double arrived = std::chrono::duration<double>(Clock::now() - firstLookBegan).count();
        if (workspace->runningApplications().size() < static_cast<std::size_t>(inBundles))
            throw BenchError("the workspace sees fewer bundle processes than started");
        // The first look's cost on the GUI thread is the ask plus every item run before the result
        // arrived.
        double firstLook = ask, firstLookCpu = askCpu;
        for (const auto& item : arrival) {
            firstLook += item.wall;
            firstLookCpu += item.cpu;
        }
        const auto watchBegan = Clock::now();
        // Launches and quits are counted from the moment the observer is added; the time that
        // adding it takes is reported as starting to watch.
        workspace->addObserver(
            [&](const velunor::desktop::RunningApplication&, bool launched) { ++(launched ? launches : quits); });
        const double watchStart = std::chrono::duration<double>(Clock::now() - watchBegan).count();
        // The deliveries during the settle time are dropped when the counts are reset below; only
        // the window that follows is judged.
        gui.runUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle)));

        launches = quits = 0;
        std::vector<GuiQueue::Item> stalls;
        // Snapshots of the counters, so only the scans and reads made in the window are reported.
        const int64_t scans0 = counts->scans, listings0 = counts->listings, probes0 = counts->probes,
                      goneLooks0 = counts->goneLooks, reads0 = counts->executables;
        const double processStart = processCpuSeconds(), guiStart = threadCpuSeconds();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        std::optional<pid_t> churned;
        std::size_t turn = 0;
        // Each churn interval, the GUI work runs until the next turn; the previous churned child
        // is stopped, and a new one starts in the next bundle. 30 s at 2000 ms makes 14 starts and
        // 13 stops, since the loop stops before `end`.
        for (auto next = start + churn; next < end; next += churn) {
            throwIfInterrupted();
            for (const auto& item : gui.runUntil(next)) stalls.push_back(item);
            if (churned) children.stop(*churned);
            churned = children.start(&bundles.executable(turn++));
        }
        // The GUI items that arrive between the last churn and the window's end are timed as well.
        for (const auto& item : gui.runUntil(end)) stalls.push_back(item);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Everything but this thread (the GUI's, which also forked the churn) is the workspace's.
        const double scanCpu = (processCpuSeconds() - processStart) - (threadCpuSeconds() - guiStart);
        // As a percentage of one core: 30 ms of CPU over 30 s gives 0.1.
        const double cpu = 100.0 * scanCpu / seconds;

        // The window's own counts, as differences from the snapshots.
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
        // The verdict uses the longest CPU time, so preemption by other work on the machine does
        // not fail the target.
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
        // Thrown only after the figures are printed, when the window delivered no launch or no
        // quit.
        if (launches == 0 || quits == 0) throw BenchError("the churned bundle processes were not all delivered");
        // Destroying it also stops its scans, so they do not add to the CPU that the crowd's
        // window measures.
        workspace.reset();  // the crowd has a workspace of its own
        if (crowd > 0) measureCrowd(crowd, crowdLaunches, crowdSeconds, interval);
    });
}
