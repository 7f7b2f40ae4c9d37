#include "platform/desktop/process_workspace.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/bundle_info.h"

namespace velunor::desktop {
namespace {

std::optional<std::string> readBundleIdentifier(const std::filesystem::path& bundle) {
    if (auto identity = platform::readApplicationBundleIdentity(bundle)) return std::move(identity->bundleIdentifier);
    return std::nullopt;
}

std::optional<BundleFileStamp> infoPlistStamp(const std::filesystem::path& bundle) {
    struct stat info {};
    if (::lstat((bundle / "Contents" / "Info.plist").c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return BundleFileStamp{static_cast<uint64_t>(info.st_dev),
                           static_cast<uint64_t>(info.st_ino),
                           static_cast<uint64_t>(info.st_size),
                           static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                           static_cast<uint32_t>(info.st_uid),
                           static_cast<uint32_t>(info.st_mode)};
}

// Written by this user or root alone.
bool isOurs(const BundleFileStamp& stamp) {
    return (stamp.owner == ::geteuid() || stamp.owner == 0) && (stamp.mode & (S_IWGRP | S_IWOTH)) == 0;
}

class ProcFileSystemSource final : public ProcessSource {
public:
    explicit ProcFileSystemSource(std::filesystem::path root) : root_(std::move(root)) {}

    std::optional<platform::TaskChurnMark> churnMark() override { return platform::readTaskChurnMark(root_); }
    std::vector<platform::ListedProcess> list() override { return platform::listProcesses(root_); }
    std::optional<uint64_t> probe(int pid) override { return platform::probeProcess(root_, pid); }
    void follow(int pid, uint64_t entry) override {
        // Pinned, an exit shows on the process's descriptor, and one poll looks at them all; past
        // pinnedAtMost descriptors (or without pidfds, or under another root), by its entry.
        auto handle = root_ == "/proc" && pinned_ < pinnedAtMost ? platform::ProcessHandle::pin(pid)
                                                                 : platform::ProcessHandle(pid);
        // Pinned before this look: when the entry is still the one given, the pin holds its process.
        const bool there = platform::processEntry(root_, pid) == entry;
        unfollow(pid);
        if (handle.pinned()) ++pinned_;
        followed_.emplace(pid, Followed{entry, std::move(handle), !there});
    }
    void unfollow(int pid) override {
        auto followed = followed_.find(pid);
        if (followed == followed_.end()) return;
        if (followed->second.handle.pinned()) --pinned_;
        followed_.erase(followed);
    }
    std::vector<int> mayHaveGone() override {
        std::vector<int> gone;
        std::vector<pollfd> polled;
        std::vector<int> polledPids;
        for (const auto& [pid, followed] : followed_) {
            if (followed.gone) {
                gone.push_back(pid);
            } else if (followed.handle.pinned()) {
                polled.push_back({followed.handle.descriptor(), POLLIN, 0});
                polledPids.push_back(pid);
            } else if (platform::processEntry(root_, pid) != followed.entry) {
                gone.push_back(pid);
            }
        }
        if (polled.empty()) return gone;
        const int ready = ::poll(polled.data(), polled.size(), 0);
        for (std::size_t i = 0; i < polled.size(); ++i)
            if (ready < 0 || polled[i].revents != 0) gone.push_back(polledPids[i]);  // failed: all may have
        return gone;
    }
    std::optional<std::filesystem::path> executable(int pid) override {
        return platform::processExecutableLink(root_, pid);
    }
    std::optional<uint64_t> startTime(int pid) override {
        const auto stat = platform::readProcessStat(root_, pid);
        return stat ? std::optional<uint64_t>(stat->starttime) : std::nullopt;
    }
    std::optional<BundleFileStamp> bundleStamp(const std::filesystem::path& bundle) override {
        return infoPlistStamp(bundle);
    }
    std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) override {
        return readBundleIdentifier(bundle);
    }

private:
    static constexpr std::size_t pinnedAtMost = 256;
    struct Followed {
        uint64_t entry;
        platform::ProcessHandle handle;
        bool gone;
    };
    std::filesystem::path root_;
    std::map<int, Followed> followed_;
    std::size_t pinned_ = 0;
};

std::vector<RunningApplication> listOf(const std::map<int, ScannedApplication>& applications) {
    std::vector<RunningApplication> list;
    list.reserve(applications.size());
    for (const auto& [pid, scanned] : applications) list.push_back(scanned.application);
    return list;
}

}  // namespace

// ---- Bundle identifiers

BundleIdentifierCache::BundleIdentifierCache() : BundleIdentifierCache(readBundleIdentifier) {}

BundleIdentifierCache::BundleIdentifierCache(Reader reader) : reader_(std::move(reader)) {}

const std::optional<std::string>& BundleIdentifierCache::identifier(const std::filesystem::path& bundle) {
    auto [entry, added] = entries_.try_emplace(bundle);
    if (added) entry->second.identifier = reader_(bundle);
    entry->second.seen = true;
    return entry->second.identifier;
}

void BundleIdentifierCache::endScan() {
    std::erase_if(entries_, [](auto& entry) { return !entry.second.seen; });
    for (auto& entry : entries_) entry.second.seen = false;
}

void BundleIdentifierCache::retainOnly(const std::set<std::filesystem::path>& bundles) {
    std::erase_if(entries_, [&](auto& entry) { return !bundles.contains(entry.first); });
}

std::map<int, RunningApplication> scanBundleProcesses(const std::filesystem::path& procRoot,
                                                      BundleIdentifierCache& cache) {
    std::map<int, RunningApplication> found;
    for (auto& [pid, executable] : platform::listProcessExecutables(procRoot)) {
        const auto bundle = platform::applicationBundleOfExecutable(executable);
        if (!bundle) continue;
        const auto& identifier = cache.identifier(*bundle);
        if (!identifier) continue;
        found.emplace(pid, RunningApplication{pid, *identifier, *bundle});
    }
    cache.endScan();
    return found;
}

std::unique_ptr<ProcessSource> procProcessSource(std::filesystem::path procRoot) {
    return std::make_unique<ProcFileSystemSource>(std::move(procRoot));
}

// ---- Scanner

ProcessScanner::ProcessScanner(std::unique_ptr<ProcessSource> source, Clock now)
    : source_(std::move(source)), now_(std::move(now)) {}

bool ProcessScanner::scan() {
    ++scans_;
    changed_ = false;
    bundlesMayBeGone_ = false;
    const auto now = now_();
    auto mark = source_->churnMark();
    const bool listingDue = scans_ - lastListing_ >= listAtLeastEvery;
    if (!mark || mark != churnMark_ || listingDue) {
        const bool probing = !listingDue && mark && churnMark_ && mark->lastPid >= churnMark_->lastPid &&
                             mark->lastPid - churnMark_->lastPid <= probeAtMost;
        if (probing) {
            probe(*mark, now);
        } else {
            // The mark is read before the listing, so a change while it runs shows in the next scan's.
            lastListing_ = scans_;
            merge(source_->list(), now);
            lookAgain_.clear();
            // A pid handed out just before the mark was read may not have had its process yet.
            if (mark)
                for (int64_t pid = std::max<int64_t>(mark->lastPid - lookAgainAfterListing, 0) + 1;
                     pid <= mark->lastPid; ++pid)
                    if (!processes_.contains(static_cast<int>(pid))) lookAgain_.push_back({static_cast<int>(pid), now});
        }
        churnMark_ = std::move(mark);
    }
    while (!due_.empty() && due_.top().at <= now) {
        const Due due = due_.top();
        due_.pop();
        auto known = processes_.find(due.pid);
        if (known == processes_.end() || known->second.entry != due.entry || known->second.nextRead != due.at) continue;
        if (read(due.pid, known->second, now)) continue;
        // No exe link: a kernel thread, another user's process, or one gone, whose looks end here.
        const auto entry = source_->probe(due.pid);
        if (!entry) {
            drop(known);
        } else if (*entry != known->second.entry) {
            renew(known, *entry, now);
        }
    }
    readUnread();
    if (bundlesMayBeGone_) forgetUnusedAnswers();
    return changed_;
}

ProcessScanner::Processes::iterator ProcessScanner::add(Processes::iterator hint, int pid, uint64_t entry,
                                                        TimePoint now) {
    Process process;
    process.entry = entry;
    process.firstSeen = now;
    process.nextRead = now;
    due_.push({now, pid, entry});
    return processes_.emplace_hint(hint, pid, std::move(process));
}

void ProcessScanner::renew(Processes::iterator process, uint64_t entry, TimePoint now) {
    forget(process->first, process->second);
    const int pid = process->first;
    auto next = processes_.erase(process);
    add(next, pid, entry, now);
}

ProcessScanner::Processes::iterator ProcessScanner::drop(Processes::iterator process) {
    forget(process->first, process->second);
    return processes_.erase(process);
}

void ProcessScanner::forget(int pid, const Process& process) {
    if (process.application) {
        applications_.erase(pid);
        changed_ = true;
    }
    if (process.bundle) {
        inBundles_.erase(pid);
        source_->unfollow(pid);
        bundlesMayBeGone_ = true;
    }
}

void ProcessScanner::merge(std::vector<platform::ListedProcess> listed, TimePoint now) {
    // /proc lists in pid order; merged in that order, an unchanged process costs no allocation.
    auto byPid = [](const auto& a, const auto& b) { return a.pid < b.pid; };
    if (!std::is_sorted(listed.begin(), listed.end(), byPid)) std::sort(listed.begin(), listed.end(), byPid);
    auto known = processes_.begin();
    for (const auto& [pid, entry] : listed) {
        while (known != processes_.end() && known->first < pid) known = drop(known);
        if (known != processes_.end() && known->first == pid) {
            auto next = std::next(known);
            if (known->second.entry != entry) renew(known, entry, now);
            known = next;
            continue;
        }
        add(known, pid, entry, now);
    }
    while (known != processes_.end()) known = drop(known);
}

// Why a look at the new pids and at the bundles' entries sees what a listing would:
// - Pids are handed out in increasing order until they wrap, so every process made since the last
//   scan has a pid in (its last pid, this one's]. A wrap shows as a last pid lower than before and
//   lists; one that came round past the old last pid within an interval would take more pids than
//   any machine makes in a second, and the periodic listing bounds even that.
// - A pid is handed out a moment before its process can be found: one that named nothing is looked
//   at again on the changes of the next second (its process appearing is such a change); one whose
//   process took longer is found by the periodic listing.
// - An entry's number belongs to its process: a later process at the same pid, even after a wrap,
//   gets another. So an unchanged entry is the same process; a changed one is probed and read as
//   new, and its start time tells the same process with a remade entry from a later one.
// - Only the processes in bundles need their quits found at once: a quit of another changes no
//   application, and the pid it frees comes back only after a wrap, which lists. Those are
//   followed (by a pidfd each, which tells its own process's exit) and looked at on each change.
void ProcessScanner::probe(const platform::TaskChurnMark& mark, TimePoint now) {
    std::vector<LookAgain> lookAgain;
    auto look = [&](int pid, TimePoint since) {
        const auto entry = source_->probe(pid);
        auto known = processes_.find(pid);
        if (!entry) {
            if (now - since < lookAgainFor) lookAgain.push_back({pid, since});
            // Its pid was handed out again, so the process known there is gone.
            if (known != processes_.end()) drop(known);
            return;
        }
        if (known == processes_.end()) {
            add(processes_.end(), pid, *entry, now);  // new pids are mostly the highest
        } else if (known->second.entry != *entry) {
            renew(known, *entry, now);
        }
    };
    for (const auto& again : std::exchange(lookAgain_, {})) look(again.pid, again.since);
    for (int64_t pid = churnMark_->lastPid + 1; pid <= mark.lastPid; ++pid) look(static_cast<int>(pid), now);
    lookAgain_ = std::move(lookAgain);

    for (const int pid : source_->mayHaveGone()) {
        auto known = processes_.find(pid);
        if (known == processes_.end()) {
            source_->unfollow(pid);
            continue;
        }
        // Exited, it runs nothing more, even while its entry stays until it is reaped.
        const auto entry = source_->probe(pid);
        if (entry && *entry != known->second.entry) {
            renew(known, *entry, now);
        } else {
            drop(known);
        }
    }
}

bool ProcessScanner::read(int pid, Process& process, TimePoint now) {
    // Read when first seen, then about 1, 2, 4, ... seconds later: looks in quick succession would
    // only find the same.
    const auto age = now - process.firstSeen;
    const auto next = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), 2 * age);
    process.nextRead = next <= lastRecheckAfter ? std::optional(process.firstSeen + next) : std::nullopt;
    if (process.nextRead) due_.push({*process.nextRead, pid, process.entry});

    const auto executable = source_->executable(pid);
    std::optional<std::filesystem::path> bundle;
    // Most executables are in no bundle: a look at the text spares them the path's parsing.
    if (executable && executable->native().find("/Contents/MacOS/") != std::string::npos)
        bundle = platform::applicationBundleOfExecutable(*executable);
    if (bundle != process.bundle) {
        bundlesMayBeGone_ = bundlesMayBeGone_ || process.bundle.has_value();
        process.bundle = std::move(bundle);
        if (process.bundle) {
            inBundles_.insert_or_assign(pid, InBundle{process.entry, *process.bundle, std::nullopt});
            source_->follow(pid, process.entry);
        } else {
            inBundles_.erase(pid);
            source_->unfollow(pid);
        }
        identify(pid, process);
    } else if (process.bundle && !process.application) {
        identify(pid, process);  // its file may have been read, replaced or mended since
    }
    return executable.has_value();
}

void ProcessScanner::identify(int pid, Process& process) {
    const auto stamp = process.bundle ? source_->bundleStamp(*process.bundle) : std::nullopt;
    if (!stamp) {
        process.unread.reset();
        setApplication(pid, process, std::nullopt);  // no Info.plist to read
        return;
    }
    const FileVersion version{stamp->device, stamp->inode, stamp->size, stamp->modifiedNanoseconds};
    inBundles_.at(pid).version = version;
    if (process.unread == version) return;  // waiting for it already
    process.unread.reset();
    if (auto known = answers_.find(version); known != answers_.end()) {
        known->second.lastAsked = scans_;
        setApplication(pid, process, known->second.identifier);
        return;
    }
    auto [unread, added] = unread_.try_emplace(version);
    if (added) unread->second = Unread{*process.bundle, isOurs(*stamp), scans_, {}};
    unread->second.waiting.emplace_back(pid, process.entry);
    process.unread = version;
    setApplication(pid, process, std::nullopt);
}

void ProcessScanner::setApplication(int pid, Process& process, const std::optional<std::string>& identifier) {
    std::optional<ScannedApplication> application;
    if (identifier && process.bundle) {
        // Once per process: an exec keeps it.
        if (!process.startTimeRead) {
            process.startTime = source_->startTime(pid);
            process.startTimeRead = true;
        }
        application = ScannedApplication{RunningApplication{pid, *identifier, *process.bundle}, process.startTime};
    }
    if (application == process.application) return;
    process.application = std::move(application);
    changed_ = true;
    if (process.application)
        applications_.insert_or_assign(pid, *process.application);
    else
        applications_.erase(pid);
}

// Ours first, then others' while their share lasts; in each, the files first asked for in this scan
// (the newest processes'), then those that waited longest.
void ProcessScanner::readUnread() {
    const auto start = now_();
    if (othersCreditAt_)
        othersCredit_ = std::min<std::chrono::steady_clock::duration>(
            othersCredit_ + (start - *othersCreditAt_) / othersShareDivisor, othersReadingAtMost);
    othersCreditAt_ = start;
    if (unread_.empty()) return;
    std::vector<std::pair<std::tuple<bool, bool, uint64_t>, FileVersion>> order;
    order.reserve(unread_.size());
    for (const auto& [version, unread] : unread_)
        order.push_back({{!unread.ours, unread.since != scans_, unread.since}, version});
    std::sort(order.begin(), order.end());
    for (const auto& [rank, version] : order) {
        auto unread = unread_.find(version);
        std::erase_if(unread->second.waiting, [&](const auto& waiting) {
            const auto process = processes_.find(waiting.first);
            return process == processes_.end() || process->second.entry != waiting.second ||
                   process->second.unread != version;
        });
        if (unread->second.waiting.empty()) {
            unread_.erase(unread);
            continue;
        }
        const bool ours = unread->second.ours;
        if (!ours && othersCredit_ <= std::chrono::steady_clock::duration::zero()) continue;
        const auto began = now_();
        auto identifier = source_->bundleIdentifier(unread->second.bundle);
        if (!ours) othersCredit_ -= now_() - began;
        for (const auto& [pid, entry] : unread->second.waiting) {
            Process& process = processes_.at(pid);
            process.unread.reset();
            setApplication(pid, process, identifier);
        }
        answers_.insert_or_assign(version, Answer{std::move(identifier), scans_});
        unread_.erase(unread);
    }
}

// Keeps the answers for the files of the processes in bundles, and the latest of the rest.
void ProcessScanner::forgetUnusedAnswers() {
    std::set<FileVersion> running;
    for (const auto& [pid, inBundle] : inBundles_)
        if (inBundle.version) running.insert(*inBundle.version);
    std::vector<std::pair<uint64_t, FileVersion>> rest;
    for (const auto& [version, answer] : answers_)
        if (!running.contains(version)) rest.emplace_back(answer.lastAsked, version);
    if (rest.size() <= answersKeptBeyondRunning) return;
    const auto oldest = rest.end() - static_cast<std::ptrdiff_t>(answersKeptBeyondRunning);
    std::nth_element(rest.begin(), oldest, rest.end());
    for (auto forgotten = rest.begin(); forgotten != oldest; ++forgotten) answers_.erase(forgotten->second);
}

// ---- Workspace

struct ProcessWorkspace::Gui {
    std::vector<Observer> observers;
    std::vector<RunningApplication> running;
    // Observed, and the first look since reached this thread: the list is kept current.
    bool current = false;
    uint64_t looksAsked = 0;
    struct Waiting {
        uint64_t look;
        std::function<void()> looked;
    };
    std::vector<Waiting> waiting;

    void deliver(std::vector<RunningApplication> list, const std::vector<RunningApplication>& quit,
                 const std::vector<RunningApplication>& launched, uint64_t looksServed, bool observed) {
        running = std::move(list);
        current = current || observed;
        const auto told = observers;  // an observer may add another
        for (const auto& application : quit)
            for (const auto& observer : told) observer(application, false);
        for (const auto& application : launched)
            for (const auto& observer : told) observer(application, true);
        std::vector<std::function<void()>> served;
        std::erase_if(waiting, [&](Waiting& item) {
            if (item.look > looksServed) return false;
            served.push_back(std::move(item.looked));
            return true;
        });
        for (const auto& looked : served) looked();
    }
};

// The scanning thread holds this for as long as it runs, so that one left inside a read may end
// after the workspace without touching what is gone.
struct ProcessWorkspace::Scans {
    Scans(Deliver deliver, std::chrono::milliseconds interval, std::weak_ptr<Gui> gui,
          std::unique_ptr<ProcessSource> source, ProcessScanner::Clock now)
        : deliver(std::move(deliver)),
          interval(interval),
          gui(std::move(gui)),
          scanner(std::move(source), std::move(now)) {}

    const Deliver deliver;
    const std::chrono::milliseconds interval;
    const std::weak_ptr<Gui> gui;

    // Held through a scan: one scan at a time, and deliveries in the order of their scans.
    std::mutex scanMutex;
    ProcessScanner scanner;
    std::map<int, ScannedApplication> reported;

    // Never held through a scan, so that the GUI thread never waits on one.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool scanning = false;
    bool observed = false;
    bool baselineDue = false;  // what the next scan finds running is no launch
    uint64_t looksAsked = 0;
    uint64_t looksServed = 0;

    void scan();
    void run();
};

void ProcessWorkspace::Scans::scan() {
    std::lock_guard scanLock(scanMutex);
    std::vector<RunningApplication> quit, launched;
    if (scanner.scan()) {
        const auto& current = scanner.applications();
        for (const auto& [pid, scanned] : reported) {
            auto now = current.find(pid);
            if (now == current.end() || now->second != scanned) quit.push_back(scanned.application);
        }
        for (const auto& [pid, scanned] : current) {
            auto before = reported.find(pid);
            if (before == reported.end() || before->second != scanned) launched.push_back(scanned.application);
        }
        reported = current;
    }
    std::lock_guard lock(mutex);
    if (stopping) return;
    // A look or a first observer asked for while this scan ran is served by it: the scan ends after
    // the ask, and no launch falls between the look and the start of watching.
    const bool baseline = std::exchange(baselineDue, false);
    const bool looks = looksServed < looksAsked;
    looksServed = looksAsked;
    if (!observed || baseline) {
        quit.clear();
        launched.clear();
    }
    if (!looks && !baseline && quit.empty() && launched.empty()) return;
    // Posted under the lock: once the workspace is gone, nothing more is.
    deliver([gui = gui, list = listOf(reported), quit = std::move(quit), launched = std::move(launched),
             served = looksServed, observed = observed]() mutable {
        if (auto alive = gui.lock()) alive->deliver(std::move(list), quit, launched, served, observed);
    });
}

void ProcessWorkspace::Scans::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        auto asked = [this] { return stopping || baselineDue || looksServed < looksAsked; };
        if (observed) {
            wake.wait_for(lock, interval, asked);
        } else {
            wake.wait(lock, asked);
        }
        if (stopping) return;
        scanning = true;
        lock.unlock();
        scan();
        lock.lock();
        scanning = false;
    }
}

ProcessWorkspace::ProcessWorkspace(Deliver deliver, std::chrono::milliseconds interval,
                                   std::unique_ptr<ProcessSource> source, ProcessScanner::Clock now)
    : gui_(std::make_shared<Gui>()),
      scans_(std::make_shared<Scans>(std::move(deliver), interval, gui_, std::move(source), std::move(now))) {}

ProcessWorkspace::~ProcessWorkspace() {
    bool insideAScan = false;
    {
        std::lock_guard lock(scans_->mutex);
        scans_->stopping = true;
        insideAScan = scans_->scanning;
    }
    scans_->wake.notify_all();
    if (!thread_.joinable()) return;
    // Quit never waits on another program's file: a thread inside a scan is left to end alone.
    // Outside one it sees the stop before it scans again.
    if (insideAScan) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::vector<RunningApplication> ProcessWorkspace::runningApplications() const { return gui_->running; }

void ProcessWorkspace::lookAtRunningApplications(std::function<void()> looked) {
    if (gui_->current) {
        looked();
        return;
    }
    const uint64_t look = ++gui_->looksAsked;
    gui_->waiting.push_back({look, std::move(looked)});
    {
        std::lock_guard lock(scans_->mutex);
        scans_->looksAsked = look;
    }
    scans_->wake.notify_all();
    startThreadIfNeeded();
}

void ProcessWorkspace::addObserver(Observer observer) {
    gui_->observers.push_back(std::move(observer));
    if (gui_->observers.size() > 1) return;
    {
        std::lock_guard lock(scans_->mutex);
        scans_->observed = true;
        scans_->baselineDue = true;
    }
    scans_->wake.notify_all();
    startThreadIfNeeded();
}

void ProcessWorkspace::scan() { scans_->scan(); }

void ProcessWorkspace::startThreadIfNeeded() {
    if (thread_.joinable() || scans_->interval.count() <= 0) return;
    thread_ = std::thread([scans = scans_] { scans->run(); });
}

}  // namespace velunor::desktop
