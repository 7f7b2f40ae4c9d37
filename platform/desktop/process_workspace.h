// The workspace on Linux: processes found by scanning /proc at an interval, on a thread of its own;
// the GUI thread only asks and is told, so that no file another program wrote is read on it.
// A scan costs a look at the system's task counters; only when they moved does it look further: at
// the pids handed out since, and at whether the processes in bundles exited (a listing of /proc now
// and then). Only a process it has not seen before costs it a read of its exe link (and of its
// bundle's Info.plist, read once while any process of that bundle runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/workspace.h"
#include "platform/process_handle.h"

namespace velunor::desktop {

// The bundle identifiers of the bundles whose processes run.
class BundleIdentifierCache {
public:
    using Reader = std::function<std::optional<std::string>(const std::filesystem::path& bundle)>;
    // Reads the identifier from the bundle's Info.plist.
    BundleIdentifierCache();
    explicit BundleIdentifierCache(Reader reader);

    // Reads the bundle's identifier the first time the bundle is asked for.
    const std::optional<std::string>& identifier(const std::filesystem::path& bundle);
    // Forgets the bundles not asked for since the last call, so a relaunched application is read anew.
    void endScan();
    // Forgets every bundle but these.
    void retainOnly(const std::set<std::filesystem::path>& bundles);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::optional<std::string> identifier;
        bool seen = false;
    };
    Reader reader_;
    std::map<std::filesystem::path, Entry> entries_;
};

// Processes under procRoot (normally /proc) whose executable sits in an application bundle with an
// identifier, keyed by pid. Processes that vanish or cannot be inspected are left out. Reads every
// process's exe link.
std::map<int, RunningApplication> scanBundleProcesses(const std::filesystem::path& procRoot,
                                                      BundleIdentifierCache& cache);

// What a scan reads about the system's processes.
class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // The task counters; none when they cannot be known.
    virtual std::optional<platform::TaskChurnMark> churnMark() = 0;
    virtual std::vector<platform::ListedProcess> list() = 0;
    // The listing entry of `pid` while it names a process; none when it names none (gone, not there
    // yet, a thread).
    virtual std::optional<uint64_t> probe(int pid) = 0;
    // Keeps an eye on the process at `pid` that has listing entry `entry`, until unfollow(pid).
    virtual void follow(int pid, uint64_t entry) = 0;
    virtual void unfollow(int pid) = 0;
    // The followed pids whose process may have exited or gone since it was followed; at least every
    // one that has.
    virtual std::vector<int> mayHaveGone() = 0;
    virtual std::optional<std::filesystem::path> executable(int pid) = 0;
    virtual std::optional<uint64_t> startTime(int pid) = 0;
    virtual std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) = 0;
};

// The processes of procRoot.
std::unique_ptr<ProcessSource> procProcessSource(std::filesystem::path procRoot = "/proc");

// A running application as one scan saw it. The start time tells a process from a later one that
// took over its pid.
struct ScannedApplication {
    RunningApplication application;
    std::optional<uint64_t> startTime;
    bool operator==(const ScannedApplication&) const = default;
};

// Scans that remember each process by its pid and its listing entry. A process seen before costs
// nothing, except a few more reads of its exe link in its first minute: a process is often seen
// between its fork and its exec, when it still runs its parent's executable.
//
// A scan whose task counters moved a little looks only at the pids handed out since the last scan
// and asks whether the processes in bundles exited; it lists /proc when they moved a lot, went back
// (the pids wrapped) or cannot be read, and every listAtLeastEvery scans.
class ProcessScanner {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // A scan lists processes at least this often, whatever the churn mark says.
    static constexpr uint64_t listAtLeastEvery = 10;
    // More pids handed out since the last scan than this, and listing costs less than probing them.
    static constexpr int64_t probeAtMost = 1024;
    // A pid is handed out a moment before its process can be found. One that named no process is
    // looked at again on each change for this long...
    static constexpr std::chrono::seconds lookAgainFor{1};
    // ... and after a listing, so are these many last pids handed out that it did not show.
    static constexpr int64_t lookAgainAfterListing = 32;
    // A new process's exe link is read again 1, 2, 4, ... seconds after it was first seen, up to this.
    static constexpr std::chrono::seconds lastRecheckAfter{64};

    explicit ProcessScanner(
        std::unique_ptr<ProcessSource> source, Clock now = [] { return std::chrono::steady_clock::now(); });
    // Looks again; false when the applications cannot have changed since the last scan.
    bool scan();
    // As of the last scan, by pid.
    const std::map<int, ScannedApplication>& applications() const { return applications_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Process {
        uint64_t entry = 0;
        TimePoint firstSeen;
        std::optional<TimePoint> nextRead;  // none: no more
        std::optional<std::filesystem::path> bundle;
        std::optional<ScannedApplication> application;
        bool startTimeRead = false;
        std::optional<uint64_t> startTime;
    };
    using Processes = std::map<int, Process>;
    // A look at an exe link when due; skipped when its process has gone or was read since.
    struct Due {
        TimePoint at;
        int pid;
        uint64_t entry;
        bool operator>(const Due& other) const { return at > other.at; }
    };
    struct InBundle {
        uint64_t entry;
        std::filesystem::path bundle;
    };
    // Every change to processes_ goes through these, which keep the indexes below.
    Processes::iterator add(Processes::iterator hint, int pid, uint64_t entry, TimePoint now);
    void renew(Processes::iterator process, uint64_t entry, TimePoint now);
    Processes::iterator drop(Processes::iterator process);
    void forget(int pid, const Process& process);
    // False when the exe link could not be read.
    bool read(int pid, Process& process, TimePoint now);

    void merge(std::vector<platform::ListedProcess> listed, TimePoint now);
    void probe(const platform::TaskChurnMark& mark, TimePoint now);

    std::unique_ptr<ProcessSource> source_;
    Clock now_;
    BundleIdentifierCache bundles_;
    Processes processes_;
    // Indexes of processes_, so that a scan touches only what it looks at.
    std::map<int, InBundle> inBundles_;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
    std::map<int, ScannedApplication> applications_;
    // What the current scan changed.
    bool changed_ = false;
    bool bundlesMayBeGone_ = false;

    std::optional<platform::TaskChurnMark> churnMark_;
    // Pids that named no process when last looked at, and since when.
    struct LookAgain {
        int pid;
        TimePoint since;
    };
    std::vector<LookAgain> lookAgain_;
    uint64_t scans_ = 0;
    uint64_t lastListing_ = 0;
};

class ProcessWorkspace final : public Workspace {
public:
    // Runs work on the GUI thread, in the order posted; callable from any thread.
    using Deliver = std::function<void(std::function<void()>)>;

    // Looks are delivered through `deliver`. A thread of the workspace makes the looks asked for
    // and, once someone observes, scans every `interval`; a zero interval starts no thread, and
    // only scan() scans then.
    explicit ProcessWorkspace(
        Deliver deliver, std::chrono::milliseconds interval = std::chrono::milliseconds(1000),
        std::unique_ptr<ProcessSource> source = procProcessSource(),
        ProcessScanner::Clock now = [] { return std::chrono::steady_clock::now(); });
    // Returns at once, also while the thread is inside a read that never ends: that thread is then
    // left to finish on its own, holding what it uses, and delivers nothing more.
    ~ProcessWorkspace() override;
    ProcessWorkspace(const ProcessWorkspace&) = delete;
    ProcessWorkspace& operator=(const ProcessWorkspace&) = delete;

    // On the GUI thread; none of them reads anything.
    std::vector<RunningApplication> runningApplications() const override;
    void lookAtRunningApplications(std::function<void()> looked) override;
    void addObserver(Observer observer) override;

    // Scans now, on the calling thread, and delivers what the looks asked for and, while observed,
    // the quits, then the launches, each in pid order, together with the list they leave.
    void scan();

private:
    struct Gui;    // what only the GUI thread touches
    struct Scans;  // what the scanning thread owns, with the GUI thread's requests to it
    void startThreadIfNeeded();

    std::shared_ptr<Gui> gui_;
    std::shared_ptr<Scans> scans_;
    std::thread thread_;
};

}  // namespace velunor::desktop
