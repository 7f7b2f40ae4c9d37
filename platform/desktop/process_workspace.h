// The workspace on Linux: processes found by scanning /proc at an interval, on a thread of its own;
// the GUI thread only asks and is told, so that no file another program wrote is read on it.
// A scan costs a look at the system's task counters; only when they moved does it look further: at
// the pids handed out since, and at whether the processes in bundles exited (a listing of /proc now
// and then). Only a process it has not seen before costs it a read of its exe link, and a bundle's
// Info.plist is read once for each version of the file, however many bundles share it and however
// often they run.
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
#include <tuple>
#include <utility>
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

// One version of a bundle's Info.plist: a file another version replaces has another inode, size or
// modification time. The owner and mode tell who could have written it.
struct BundleFileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    uint32_t owner = 0;
    uint32_t mode = 0;
    bool operator==(const BundleFileStamp&) const = default;
};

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
    // The bundle's Info.plist as it is now, not through a link; none when no regular file is there.
    virtual std::optional<BundleFileStamp> bundleStamp(const std::filesystem::path& bundle) = 0;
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
//
// What a bundle's Info.plist says (its identifier, or that it has none or is refused) is remembered
// by the file's stamp, so it is read once per version of the file. A process whose application is
// known keeps it while its executable stays in the same bundle. The Info.plist files that this user
// or root wrote are read in the scan that finds their processes, the processes found in that scan
// first; the others (whoever else could have written them) only in what is left of their share of
// the scanning thread's time, those of the processes found in the scan first and then those that
// waited longest, so that no one else's bundles keep a newly launched application from being seen.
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
    // Reading others' Info.plist files takes at most a tenth of the time, and no more than this at a
    // time: what a read takes beyond it is paid back before the next one.
    static constexpr int64_t othersShareDivisor = 10;
    static constexpr std::chrono::milliseconds othersReadingAtMost{500};
    // Besides the answers of the bundles whose processes run, the answers of this many files last
    // asked for are kept: an application started again costs no read.
    static constexpr std::size_t answersKeptBeyondRunning = 256;

    explicit ProcessScanner(
        std::unique_ptr<ProcessSource> source, Clock now = [] { return std::chrono::steady_clock::now(); });
    // Looks again; false when the applications cannot have changed since the last scan.
    bool scan();
    // As of the last scan, by pid.
    const std::map<int, ScannedApplication>& applications() const { return applications_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    // A file version: device, inode, size and modification time.
    using FileVersion = std::tuple<uint64_t, uint64_t, uint64_t, int64_t>;
    struct Process {
        uint64_t entry = 0;
        TimePoint firstSeen;
        std::optional<TimePoint> nextRead;  // none: no more
        std::optional<std::filesystem::path> bundle;
        std::optional<ScannedApplication> application;
        std::optional<FileVersion> unread;  // the Info.plist whose answer it waits for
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
        std::optional<FileVersion> version;  // of its Info.plist, as last looked at
    };
    struct Answer {
        std::optional<std::string> identifier;
        uint64_t lastAsked = 0;  // the scan
    };
    struct Unread {
        std::filesystem::path bundle;  // one of the bundles it is the Info.plist of
        bool ours = false;
        uint64_t since = 0;                             // the scan that first asked
        std::vector<std::pair<int, uint64_t>> waiting;  // pid and entry
    };
    // Every change to processes_ goes through these, which keep the indexes below.
    Processes::iterator add(Processes::iterator hint, int pid, uint64_t entry, TimePoint now);
    void renew(Processes::iterator process, uint64_t entry, TimePoint now);
    Processes::iterator drop(Processes::iterator process);
    void forget(int pid, const Process& process);
    // False when the exe link could not be read.
    bool read(int pid, Process& process, TimePoint now);
    // The application of a process in a bundle from the answer remembered for its Info.plist, or
    // none until the file is read.
    void identify(int pid, Process& process);
    void setApplication(int pid, Process& process, const std::optional<std::string>& identifier);
    void readUnread();
    void forgetUnusedAnswers();

    void merge(std::vector<platform::ListedProcess> listed, TimePoint now);
    void probe(const platform::TaskChurnMark& mark, TimePoint now);

    std::unique_ptr<ProcessSource> source_;
    Clock now_;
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

    std::map<FileVersion, Answer> answers_;
    std::map<FileVersion, Unread> unread_;
    // What others' files may still take; below zero, what the last read took beyond it.
    std::chrono::steady_clock::duration othersCredit_ = othersReadingAtMost;
    std::optional<TimePoint> othersCreditAt_;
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
