#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "app/async/executor.h"
#include "platform/bundle_info.h"
#include "platform/desktop/process_workspace.h"
#include "tests/support/peak_memory.h"
#include "tests/support/shared_reference_plist.h"
#include "tests/support/stalled_bundle_source.h"

namespace velunor::desktop {
namespace {

using platform::ApplicationBundleIdentity;
using platform::readApplicationBundleIdentity;

namespace fs = std::filesystem;

std::string infoPlist(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>)" +
           entries + "</dict></plist>";
}

std::string identifierEntry(const std::string& identifier) {
    return "<key>CFBundleIdentifier</key><string>" + identifier + "</string>";
}

// An identified Info.plist just under the size cap, nearly all of it arrays one inside the other.
std::string deeplyNestedInfoPlist(const std::string& identifier) {
    std::string nested;
    for (int i = 0; i < 65'000; ++i) nested += "<array>";
    for (int i = 0; i < 65'000; ++i) nested += "</array>";
    return infoPlist(identifierEntry(identifier) + "<key>Deep</key>" + nested);
}

class BundleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velunor-workspace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // <root>/<name>/Contents/Info.plist (when given) and an executable at Contents/MacOS/<exe>.
    fs::path makeBundle(const std::string& name, const std::optional<std::string>& plist,
                        const std::string& exe = "app") {
        const auto bundle = root_ / name;
        fs::create_directories(bundle / "Contents" / "MacOS");
        if (plist) writeFile(bundle / "Contents" / "Info.plist", *plist);
        writeFile(bundle / "Contents" / "MacOS" / exe, "");
        return bundle;
    }
    static void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // A fake /proc: <root>/proc/<pid>/exe pointing at target.
    fs::path procRoot() const { return root_ / "proc"; }
    void fakeProcess(int pid, const std::string& target) {
        const auto directory = procRoot() / std::to_string(pid);
        fs::create_directories(directory);
        fs::create_symlink(target, directory / "exe");
    }
    void endFakeProcess(int pid) { fs::remove_all(procRoot() / std::to_string(pid)); }

    fs::path root_;
};

// ---- What a bundle says about itself

struct IdentityCase {
    const char* name;
    std::optional<std::string> plist;
    std::optional<ApplicationBundleIdentity> expected;
};

class BundleIdentity : public BundleFixture, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(BundleIdentity, NameFromDisplayNameThenNameThenFolder) {
    const auto bundle = makeBundle("Fake Camera.app", GetParam().plist);
    EXPECT_EQ(readApplicationBundleIdentity(bundle), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleIdentity,
    ::testing::Values(
        IdentityCase{
            "DisplayName",
            infoPlist(identifierEntry("org.example.cam") + "<key>CFBundleDisplayName</key><string>Cam Pro</string>"
                                                           "<key>CFBundleName</key><string>Cam</string>"),
            ApplicationBundleIdentity{"org.example.cam", "Cam Pro"}},
        IdentityCase{"BundleName",
                     infoPlist(identifierEntry("org.example.cam") + "<key>CFBundleDisplayName</key><integer>3</integer>"
                                                                    "<key>CFBundleName</key><string>Cam</string>"),
                     ApplicationBundleIdentity{"org.example.cam", "Cam"}},
        IdentityCase{"FolderName", infoPlist(identifierEntry("org.example.cam")),
                     ApplicationBundleIdentity{"org.example.cam", "Fake Camera"}},
        IdentityCase{"EmptyIdentifier", infoPlist(identifierEntry("")), std::nullopt},
        IdentityCase{"NoIdentifier", infoPlist("<key>CFBundleName</key><string>Cam</string>"), std::nullopt},
        IdentityCase{"NotAPlist", std::string("CFBundleIdentifier=org.example.cam"), std::nullopt},
        IdentityCase{"DeeplyNested", deeplyNestedInfoPlist("org.example.cam"), std::nullopt},
        IdentityCase{"NoInfoPlist", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BundleFixture, InfoPlistThatIsASymlinkOrNotAFileIsNotRead) {
    const auto real = makeBundle("Real.app", infoPlist(identifierEntry("org.example.real")));
    const auto linked = makeBundle("Linked.app", std::nullopt);
    fs::create_symlink(real / "Contents" / "Info.plist", linked / "Contents" / "Info.plist");
    EXPECT_EQ(readApplicationBundleIdentity(linked), std::nullopt);
    const auto fifo = makeBundle("Fifo.app", std::nullopt);
    ASSERT_EQ(::mkfifo((fifo / "Contents" / "Info.plist").c_str(), 0600), 0);
    EXPECT_EQ(readApplicationBundleIdentity(fifo), std::nullopt);  // and does not hang
    EXPECT_EQ(readApplicationBundleIdentity(real / ""), (ApplicationBundleIdentity{"org.example.real", "Real"}));
}

// ---- Scanning processes

TEST_F(BundleFixture, ScanKeepsOnlyExecutablesInsideIdentifiedBundles) {
    const auto fake = makeBundle("Fake.app", infoPlist(identifierEntry("org.example.fake")), "Fake");
    makeBundle("Anonymous.app", infoPlist(""), "Anon");
    fakeProcess(101, (fake / "Contents" / "MacOS" / "Fake").string());
    fakeProcess(102, (fake / "Contents" / "MacOS" / "Fake").string() + " (deleted)");
    fakeProcess(103, (root_ / "Anonymous.app" / "Contents" / "MacOS" / "Anon").string());
    fakeProcess(104, "/usr/bin/sleep");
    fakeProcess(105, (fake / "Contents" / "Resources" / "tool").string());  // inside, not the app
    fs::create_directories(procRoot() / "self");
    fs::create_directories(procRoot() / "106");  // no exe link: a kernel thread or another user's

    BundleIdentifierCache cache;
    const auto found = scanBundleProcesses(procRoot(), cache);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(101), (RunningApplication{101, "org.example.fake", fake}));
    EXPECT_EQ(found.at(102).bundleIdentifier, "org.example.fake");
}

TEST_F(BundleFixture, ARunningBundleWithADeeplyNestedInfoPlistIsSkipped) {
    const auto deep = makeBundle("Deep.app", deeplyNestedInfoPlist("org.example.deep"), "Deep");
    const auto plain = makeBundle("Plain.app", infoPlist(identifierEntry("org.example.plain")), "Plain");
    fakeProcess(201, (deep / "Contents" / "MacOS" / "Deep").string());
    fakeProcess(202, (plain / "Contents" / "MacOS" / "Plain").string());

    BundleIdentifierCache cache;
    const auto found = scanBundleProcesses(procRoot(), cache);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(202), (RunningApplication{202, "org.example.plain", plain}));
}

TEST_F(BundleFixture, ARunningBundleWhoseInfoPlistWouldMaterialiseGigabytesIsSkippedAtOnce) {
    // 960 KB each on disk, 54 GB each once the library copies the shared object at every reference.
    using fixtures::SharedPayload;
    int pid = 301;
    for (const auto kind : {SharedPayload::string, SharedPayload::data, SharedPayload::utf16}) {
        const std::string name = "Wide" + std::to_string(pid);
        const auto wide = makeBundle(name + ".app", fixtures::reportedSharedReferenceInfoPlist(kind), name);
        fakeProcess(pid++, (wide / "Contents" / "MacOS" / name).string());
    }
    const auto plain = makeBundle("Plain.app", infoPlist(identifierEntry("org.example.plain")), "Plain");
    fakeProcess(310, (plain / "Contents" / "MacOS" / "Plain").string());

    testing::resetPeakResident();
    const long residentBefore = testing::peakResidentKiB();
    BundleIdentifierCache cache;
    const auto found = scanBundleProcesses(procRoot(), cache);
    EXPECT_LT(testing::peakResidentKiB() - residentBefore, 200 * 1024 * testing::sanitizerMemoryFactor);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(310), (RunningApplication{310, "org.example.plain", plain}));
}

TEST_F(BundleFixture, InfoPlistIsReadOncePerRunOfItsApplication) {
    const auto bundle = makeBundle("Fake.app", infoPlist(identifierEntry("org.example.first")), "Fake");
    const auto exe = (bundle / "Contents" / "MacOS" / "Fake").string();
    BundleIdentifierCache cache;
    fakeProcess(200, exe);
    EXPECT_EQ(scanBundleProcesses(procRoot(), cache).at(200).bundleIdentifier, "org.example.first");

    writeFile(bundle / "Contents" / "Info.plist", infoPlist(identifierEntry("org.example.second")));
    EXPECT_EQ(scanBundleProcesses(procRoot(), cache).at(200).bundleIdentifier, "org.example.first");

    endFakeProcess(200);
    EXPECT_TRUE(scanBundleProcesses(procRoot(), cache).empty());
    EXPECT_EQ(cache.size(), 0u);
    fakeProcess(201, exe);
    EXPECT_EQ(scanBundleProcesses(procRoot(), cache).at(201).bundleIdentifier, "org.example.second");
}

// A queue standing in for the main executor: work posted by a scan runs only when the test says.
class MainQueue {
public:
    ProcessWorkspace::Deliver deliver() {
        return [this](std::function<void()> work) { executor_.post(std::move(work)); };
    }
    std::size_t run() { return executor_.runUntilIdle(); }
    bool runUntil(const std::function<bool()>& done) { return executor_.runUntil(done, std::chrono::seconds(10)); }

private:
    async::ManualExecutor executor_;
};

using Events = std::vector<std::pair<int, bool>>;

TEST_F(BundleFixture, ScanReportsQuitsThenLaunchesAndEachInstance) {
    const auto exe =
        (makeBundle("Fake.app", infoPlist(identifierEntry("org.example.fake")), "Fake") / "Contents" / "MacOS" / "Fake")
            .string();
    fakeProcess(300, exe);
    MainQueue main;
    ProcessWorkspace workspace(main.deliver(), std::chrono::milliseconds(0), procProcessSource(procRoot()));

    Events events;
    std::vector<std::size_t> runningAtEvent;
    workspace.addObserver([&](const RunningApplication& application, bool launched) {
        events.emplace_back(application.pid, launched);
        runningAtEvent.push_back(workspace.runningApplications().size());
    });
    workspace.scan();  // the first look: what runs already
    main.run();
    EXPECT_EQ(workspace.runningApplications().size(), 1u);
    fakeProcess(301, exe);
    fakeProcess(302, exe);
    workspace.scan();
    endFakeProcess(300);
    workspace.scan();
    workspace.scan();
    EXPECT_TRUE(events.empty());  // nothing is told on the scanning thread
    EXPECT_EQ(workspace.runningApplications().size(), 1u);
    main.run();
    EXPECT_EQ(events, (Events{{301, true}, {302, true}, {300, false}}));
    EXPECT_EQ(runningAtEvent.back(), 2u);  // the quitting process has left the list already
}

TEST_F(BundleFixture, WhatStartedBeforeTheFirstObserverIsNoLaunch) {
    const auto exe =
        (makeBundle("Fake.app", infoPlist(identifierEntry("org.example.fake")), "Fake") / "Contents" / "MacOS" / "Fake")
            .string();
    fakeProcess(400, exe);
    MainQueue main;
    ProcessWorkspace workspace(main.deliver(), std::chrono::milliseconds(0), procProcessSource(procRoot()));
    fakeProcess(401, exe);  // while no one watched or asked
    Events events;
    workspace.addObserver(
        [&](const RunningApplication& application, bool launched) { events.emplace_back(application.pid, launched); });
    workspace.scan();
    main.run();
    EXPECT_TRUE(events.empty());
    fakeProcess(402, exe);
    workspace.scan();
    main.run();
    EXPECT_EQ(events, (Events{{402, true}}));
}

// ---- What a scan reads

// Processes by hand, counting every read, with the kernel's task counters: a pid handed out moves
// the last pid, a task made or reaped the count of threads. Safe to drive from the test while a
// workspace thread scans.
class FakeProcesses {
public:
    struct Counts {
        int marks = 0, listings = 0, probes = 0, follows = 0, goneLooks = 0, executables = 0, startTimes = 0,
            infoPlists = 0;
    };

    // A new process (a fresh listing entry) at `pid`, handed out now, replacing any process there. A
    // pid below the last one handed out is a wrap.
    void start(int pid, const std::string& executable, uint64_t startTime) {
        handOut(pid);
        attach(pid, executable, startTime);
    }
    // Only the pid: its task is not there yet.
    void handOut(int pid) {
        std::lock_guard lock(mutex_);
        lastPid_ = pid;
    }
    // The task of a pid handed out before.
    void attach(int pid, const std::string& executable, uint64_t startTime) {
        std::lock_guard lock(mutex_);
        processes_[pid] = {nextEntry_++, executable, startTime};
        ++threads_;
    }
    // A thread of the process `pid`: reachable under /proc by its id, not listed.
    void startThread(int tid, int pid) {
        std::lock_guard lock(mutex_);
        lastPid_ = tid;
        threadsOf_[tid] = {nextEntry_++, pid};
        ++threads_;
    }
    void exit(int pid) {
        std::lock_guard lock(mutex_);
        processes_.erase(pid);
        --threads_;
    }
    // The same process runs another executable: no new entry, no new start time, no churn.
    void exec(int pid, const std::string& executable) {
        std::lock_guard lock(mutex_);
        processes_.at(pid).executable = executable;
    }
    // The kernel dropped and remade the process's entry: another number for the same process.
    void renumber(int pid) {
        std::lock_guard lock(mutex_);
        processes_.at(pid).entry = nextEntry_++;
    }
    // Changes the listing without moving the churn mark.
    void startUnmarked(int pid, const std::string& executable, uint64_t startTime) {
        std::lock_guard lock(mutex_);
        processes_[pid] = {nextEntry_++, executable, startTime};
    }
    void setMarkKnown(bool known) {
        std::lock_guard lock(mutex_);
        markKnown_ = known;
    }
    // A bundle whose Info.plist (a new version of the file) names `identifier`, or none: no
    // identifier, or refused. `owner` wrote it.
    void setBundle(const std::string& bundle, std::optional<std::string> identifier, uint32_t owner = ::geteuid()) {
        std::lock_guard lock(mutex_);
        bundles_[bundle] = {std::move(identifier), desktop::BundleFileStamp{1, nextInode_++, 100, 1, owner, 0644}};
    }
    // `bundle`'s Info.plist a hard link of `other`'s.
    void linkBundle(const std::string& bundle, const std::string& other) {
        std::lock_guard lock(mutex_);
        bundles_[bundle] = bundles_.at(other);
    }
    // Called with the bundle at each read of an Info.plist, outside the lock: a clock may move on.
    void onRead(std::function<void(const std::string& bundle)> reading) { reading_ = std::move(reading); }
    Counts takeCounts() {
        std::lock_guard lock(mutex_);
        return std::exchange(counts_, {});
    }

    std::unique_ptr<ProcessSource> source() { return std::make_unique<Source>(*this); }

private:
    struct Process {
        uint64_t entry;
        std::string executable;
        uint64_t startTime;
    };
    class Source final : public ProcessSource {
    public:
        explicit Source(FakeProcesses& fake) : fake_(fake) {}
        std::optional<platform::TaskChurnMark> churnMark() override {
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.marks;
            if (!fake_.markKnown_) return std::nullopt;
            return platform::TaskChurnMark{fake_.threads_, fake_.lastPid_};
        }
        std::vector<platform::ListedProcess> list() override {
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.listings;
            std::vector<platform::ListedProcess> listed;
            for (const auto& [pid, process] : fake_.processes_) listed.push_back({pid, process.entry});
            return listed;
        }
        std::optional<uint64_t> probe(int pid) override {
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.probes;
            auto found = fake_.processes_.find(pid);
            if (found == fake_.processes_.end()) return std::nullopt;
            return found->second.entry;
        }
        void follow(int pid, uint64_t entry) override {
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.follows;
            followed_[pid] = entry;
        }
        void unfollow(int pid) override {
            std::lock_guard lock(fake_.mutex_);
            followed_.erase(pid);
        }
        std::vector<int> mayHaveGone() override {
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.goneLooks;
            std::vector<int> gone;
            for (const auto& [pid, entry] : followed_) {
                auto found = fake_.processes_.find(pid);
                if (found == fake_.processes_.end() || found->second.entry != entry) gone.push_back(pid);
            }
            return gone;
        }
        std::optional<std::filesystem::path> executable(int pid) override {
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.executables;
            // A thread's exe link is its process's.
            if (auto thread = fake_.threadsOf_.find(pid); thread != fake_.threadsOf_.end())
                pid = thread->second.process;
            auto found = fake_.processes_.find(pid);
            if (found == fake_.processes_.end() || found->second.executable.empty()) return std::nullopt;
            return found->second.executable;
        }
        std::optional<uint64_t> startTime(int pid) override {
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.startTimes;
            auto found = fake_.processes_.find(pid);
            if (found == fake_.processes_.end()) return std::nullopt;
            return found->second.startTime;
        }
        std::optional<desktop::BundleFileStamp> bundleStamp(const std::filesystem::path& bundle) override {
            std::lock_guard lock(fake_.mutex_);
            auto found = fake_.bundles_.find(bundle.string());
            if (found == fake_.bundles_.end()) return std::nullopt;
            return found->second.stamp;
        }
        std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) override {
            if (fake_.reading_) fake_.reading_(bundle.string());
            std::lock_guard lock(fake_.mutex_);
            ++fake_.counts_.infoPlists;
            auto found = fake_.bundles_.find(bundle.string());
            return found == fake_.bundles_.end() ? std::nullopt : found->second.identifier;
        }

    private:
        FakeProcesses& fake_;
        std::map<int, uint64_t> followed_;
    };

    std::mutex mutex_;
    std::map<int, Process> processes_;
    struct Thread {
        uint64_t entry;
        int process;
    };
    std::map<int, Thread> threadsOf_;
    struct Bundle {
        std::optional<std::string> identifier;
        desktop::BundleFileStamp stamp;
    };
    std::map<std::string, Bundle> bundles_;
    std::function<void(const std::string&)> reading_;
    uint64_t nextInode_ = 1;
    uint64_t nextEntry_ = 1;
    uint64_t threads_ = 0;
    int64_t lastPid_ = 0;
    bool markKnown_ = true;
    Counts counts_;
};

std::string appExecutable(const std::string& name) { return "/Applications/" + name + ".app/Contents/MacOS/" + name; }

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"Meet", "Call", "Chat"})
            fake.setBundle(bundle(name), std::string("org.example.") + name);
    }
    static std::string bundle(const std::string& name) { return "/Applications/" + name + ".app"; }

    // Scans once a second until every process seen so far has had its last look at its exe link.
    void settle(ProcessWorkspace& workspace) {
        for (auto waited = std::chrono::seconds(0); waited <= ProcessScanner::lastRecheckAfter;
             waited += std::chrono::seconds(1)) {
            now += std::chrono::seconds(1);
            workspace.scan();
        }
        main.run();
        fake.takeCounts();
    }

    FakeProcesses fake;
    MainQueue main;
    Events events;
    std::chrono::steady_clock::time_point now;
    std::unique_ptr<ProcessWorkspace> watch() {
        auto workspace = std::make_unique<ProcessWorkspace>(main.deliver(), std::chrono::milliseconds(0), fake.source(),
                                                            [this] { return now; });
        workspace->addObserver([this](const RunningApplication& application, bool launched) {
            events.emplace_back(application.pid, launched);
        });
        workspace->scan();  // the first look, which tells no one
        main.run();
        return workspace;
    }
};

TEST_F(ScannerTest, AProcessSeenBeforeCostsNoRead) {
    // 2,000 processes, 200 of them in three bundles.
    for (int pid = 1000; pid < 3000; ++pid) {
        const char* names[] = {"Meet", "Call", "Chat"};
        fake.start(pid, pid % 10 == 0 ? appExecutable(names[pid % 3]) : "/usr/bin/worker", pid);
    }
    auto workspace = watch();
    auto counts = fake.takeCounts();
    EXPECT_EQ(counts.executables, 2000);
    EXPECT_EQ(counts.startTimes, 200);  // only a process in a bundle has its start time read
    EXPECT_EQ(counts.infoPlists, 3);    // once per bundle
    EXPECT_EQ(counts.follows, 200);     // each process in a bundle, for its quit
    EXPECT_EQ(workspace->runningApplications().size(), 200u);
    fake.start(4000, "/usr/bin/worker", 4000);
    workspace->scan();  // right after: the new process only, no second look at the others yet
    EXPECT_EQ(fake.takeCounts().executables, 1);

    settle(*workspace);
    workspace->scan();  // nothing new: the churn mark alone
    counts = fake.takeCounts();
    EXPECT_EQ(counts.marks, 1);
    EXPECT_EQ(counts.listings + counts.executables + counts.startTimes + counts.infoPlists, 0);

    fake.start(4001, appExecutable("Meet"), 4001);
    workspace->scan();  // no listing: the new pid probed, the processes in bundles looked at
    counts = fake.takeCounts();
    EXPECT_EQ(counts.listings, 0);
    EXPECT_EQ(counts.goneLooks, 1);
    EXPECT_EQ(counts.follows, 1);  // the new one
    EXPECT_EQ(counts.executables, 1);
    EXPECT_EQ(counts.startTimes, 1);
    EXPECT_EQ(counts.infoPlists, 0);  // its bundle runs already
    main.run();
    EXPECT_EQ(events, (Events{{4001, true}}));
}

struct ReuseCase {
    const char* name;
    std::optional<std::string> executable;  // the process at the pid afterwards; none: the same one, renumbered
    uint64_t startTime;
    Events expected;
};

// Each case twice: the pids wrapped since the last scan (a listing), or came round past the last pid
// seen within one interval (no listing: the look at the bundle's process finds it).
class PidReuse : public ScannerTest, public ::testing::WithParamInterface<std::tuple<ReuseCase, bool>> {};

TEST_P(PidReuse, ANewProcessAtAnOldPidIsANewApplication) {
    const auto& [reuse, cameRound] = GetParam();
    fake.start(700, appExecutable("Meet"), 41);
    fake.start(900, "/usr/bin/other", 42);
    auto workspace = watch();
    settle(*workspace);
    if (reuse.executable) {
        fake.exit(700);
        fake.start(700, *reuse.executable, reuse.startTime);
    } else {
        fake.renumber(700);
        fake.start(600, "/usr/bin/other", 99);  // something moves the churn mark
    }
    if (cameRound) fake.start(901, "/usr/bin/other", 100);
    workspace->scan();
    main.run();
    EXPECT_EQ(events, reuse.expected);
    EXPECT_EQ(fake.takeCounts().listings, cameRound ? 0 : 1);
    const bool running = !workspace->runningApplications().empty();
    EXPECT_EQ(running, reuse.expected.empty() || reuse.expected.back().second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PidReuse,
    ::testing::Combine(
        ::testing::Values(ReuseCase{"SameBundleLaterStart", appExecutable("Meet"), 52, {{700, false}, {700, true}}},
                          ReuseCase{"OtherBundle", appExecutable("Call"), 52, {{700, false}, {700, true}}},
                          ReuseCase{"NoBundle", std::string("/usr/bin/sleep"), 52, {{700, false}}},
                          ReuseCase{"SameProcessRenumbered", std::nullopt, 41, {}}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "CameRound" : "Wrapped");
    });

// ---- Scans that look only at what is new

TEST_F(ScannerTest, ALaunchIsFoundByProbingTheNewPidsAndAThreadIsNoProcess) {
    fake.start(1000, "/usr/bin/worker", 1);
    auto workspace = watch();
    settle(*workspace);
    fake.start(1001, appExecutable("Meet"), 2);
    fake.start(1002, appExecutable("Call"), 3);
    fake.startThread(1003, 1002);  // its exe link names Call's executable too
    fake.startThread(1004, 1000);
    fake.start(1005, "/usr/bin/worker", 4);
    workspace->scan();
    const auto counts = fake.takeCounts();
    EXPECT_EQ(counts.listings, 0);
    EXPECT_EQ(counts.executables, 3);  // not the threads'
    main.run();
    EXPECT_EQ(events, (Events{{1001, true}, {1002, true}}));
}

TEST_F(ScannerTest, APidHandedOutBeforeItsProcessAppearsIsLookedAtAgain) {
    fake.handOut(1000);  // before the first scan, which lists
    auto workspace = watch();
    fake.handOut(1001);  // before a scan that probes
    workspace->scan();
    now += std::chrono::milliseconds(500);
    fake.attach(1000, appExecutable("Meet"), 1);
    fake.attach(1001, appExecutable("Chat"), 2);
    workspace->scan();
    EXPECT_EQ(fake.takeCounts().listings, 1);  // the first scan's only
    main.run();
    EXPECT_EQ(events, (Events{{1000, true}, {1001, true}}));

    // A process that appears more than a second after its pid is left to the periodic listing.
    fake.handOut(1002);
    workspace->scan();
    now += ProcessScanner::lookAgainFor;
    fake.startThread(1003, 1000);
    workspace->scan();  // the last look at 1002
    fake.attach(1002, appExecutable("Call"), 3);
    workspace->scan();
    main.run();
    EXPECT_EQ(events.size(), 2u);
    for (uint64_t i = 0; i < ProcessScanner::listAtLeastEvery; ++i) workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{1000, true}, {1001, true}, {1002, true}}));
}

struct RangeCase {
    const char* name;
    int64_t lastPidMoves;  // from 5000
    bool lists;
};

class ProbedRange : public ScannerTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ProbedRange, ListsWhenManyPidsWereHandedOutOrTheyWrapped) {
    fake.start(5000, "/usr/bin/worker", 1);
    auto workspace = watch();
    fake.takeCounts();
    const int pid = static_cast<int>(5000 + GetParam().lastPidMoves);
    fake.start(pid, appExecutable("Chat"), 2);
    workspace->scan();
    const auto counts = fake.takeCounts();
    EXPECT_EQ(counts.listings, GetParam().lists ? 1 : 0);
    if (GetParam().lists) {
        EXPECT_EQ(counts.probes, 0);
    }
    main.run();
    EXPECT_EQ(events, (Events{{pid, true}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbedRange,
                         ::testing::Values(RangeCase{"One", 1, false},
                                           RangeCase{"AtMost", ProcessScanner::probeAtMost, false},
                                           RangeCase{"OverTheMost", ProcessScanner::probeAtMost + 1, true},
                                           RangeCase{"Wrapped", -4000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, AGoneProcessIsLookedAtNoMoreAndOneWithoutAnExeLinkStillIs) {
    fake.start(600, "/usr/bin/worker", 1);
    fake.start(601, "", 2);  // no exe link to read: a kernel thread, or another user's process
    auto workspace = watch();
    fake.exit(600);  // no application, so no scan looks for its quit
    fake.takeCounts();
    for (auto waited = std::chrono::seconds(0); waited <= ProcessScanner::lastRecheckAfter;
         waited += std::chrono::seconds(1)) {
        now += std::chrono::seconds(1);
        workspace->scan();
    }
    // 600 once, then found gone; 601 after 1, 2, 4, ... 64 s.
    EXPECT_EQ(fake.takeCounts().executables, 1 + 7);
}

TEST_F(ScannerTest, AQuitIsFoundWithoutAListing) {
    fake.start(500, appExecutable("Meet"), 1);
    fake.start(501, appExecutable("Chat"), 2);
    fake.start(502, "/usr/bin/worker", 3);
    auto workspace = watch();
    settle(*workspace);
    fake.exit(500);  // only a reaping: the last pid stays
    workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{500, false}}));
    fake.exit(501);
    fake.start(503, "/usr/bin/worker", 4);  // the count of threads stays
    workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{500, false}, {501, false}}));
    EXPECT_EQ(fake.takeCounts().listings, 0);
    EXPECT_TRUE(workspace->runningApplications().empty());
}

TEST_F(ScannerTest, AnExitedProcessIsReportedQuit) {
    fake.start(800, appExecutable("Chat"), 1);
    fake.start(801, appExecutable("Chat"), 2);
    auto workspace = watch();
    fake.exit(800);
    workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{800, false}}));
    fake.exit(801);
    fake.start(802, appExecutable("Chat"), 3);
    workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{800, false}, {801, false}, {802, true}}));
}

TEST_F(ScannerTest, AnInfoPlistIsReadOncePerVersionOfItsFileRefusalsToo) {
    // 2,000 bundles whose Info.plist is one file, hard links of Meet's, and one whose file names no
    // identifier (or is refused).
    constexpr int linked = 2000;
    for (int i = 0; i < linked; ++i) {
        const std::string name = "Link" + std::to_string(i);
        fake.linkBundle(bundle(name), bundle("Meet"));
        fake.start(1000 + i, appExecutable(name), i);
    }
    fake.setBundle(bundle("Refused"), std::nullopt);
    fake.start(5000, appExecutable("Refused"), 1);
    fake.start(5001, appExecutable("Refused"), 2);
    auto workspace = watch();
    EXPECT_EQ(fake.takeCounts().infoPlists, 2);
    EXPECT_EQ(workspace->runningApplications().size(), static_cast<std::size_t>(linked));

    // Started again, each reads nothing: the files are the same.
    fake.exit(1000);
    fake.exit(5000);
    fake.exit(5001);
    workspace->scan();
    fake.start(5002, appExecutable("Link0"), 3);
    fake.start(5003, appExecutable("Refused"), 4);
    workspace->scan();
    EXPECT_EQ(fake.takeCounts().infoPlists, 0);
    main.run();
    EXPECT_EQ(events, (Events{{1000, false}, {5002, true}}));

    // Another version of a file is read once, for every bundle it is in.
    fake.setBundle(bundle("Refused"), "org.example.Mended");
    fake.start(5004, appExecutable("Refused"), 5);
    workspace->scan();
    EXPECT_EQ(fake.takeCounts().infoPlists, 1);
    main.run();
    EXPECT_EQ(events.back(), (std::pair<int, bool>{5004, true}));
}

TEST_F(ScannerTest, OthersInfoPlistsTakeOnlyTheirShareAndANewApplicationIsSeenAtOnce) {
    // Twenty applications of another user's whose Info.plist files take a second each to read.
    constexpr auto aRead = std::chrono::seconds(1);
    constexpr int others = 20;
    std::vector<std::string> read;
    fake.onRead([&](const std::string& bundle) {
        read.push_back(bundle);
        if (bundle.find("/Other") != std::string::npos) now += aRead;
    });
    for (int i = 0; i < others; ++i) {
        const std::string name = "Other" + std::to_string(i);
        fake.setBundle(bundle(name), "org.example." + name, ::geteuid() + 1);
        fake.start(1000 + i, appExecutable(name), i);
    }
    const auto began = now;
    auto workspace = watch();
    // A scan spends at most its share on them, and one read beyond it.
    EXPECT_LE(now - began, ProcessScanner::othersReadingAtMost + aRead);
    EXPECT_EQ(read.size(), 1u);

    // An application of the user's is seen in the next scan, ahead of them all.
    now += std::chrono::seconds(1);
    fake.start(2000, appExecutable("Meet"), 100);
    read.clear();
    const auto meetStarted = now;
    workspace->scan();
    EXPECT_EQ(read, std::vector<std::string>{bundle("Meet")});
    EXPECT_EQ(now, meetStarted);
    main.run();
    EXPECT_EQ(events, (Events{{2000, true}}));

    // Another user's application started later is read before those that waited.
    now += std::chrono::seconds(20);
    fake.setBundle(bundle("Latest"), "org.example.Latest", ::geteuid() + 1);
    fake.start(2001, appExecutable("Latest"), 101);
    read.clear();
    workspace->scan();
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front(), bundle("Latest"));

    // The rest come in their share of the time: a tenth of it, besides what a scan may spend at
    // once and one read beyond it.
    read.clear();
    const auto restBegan = now;
    while (workspace->runningApplications().size() < others + 2 && now - restBegan < std::chrono::hours(1)) {
        now += std::chrono::seconds(1);
        workspace->scan();
        main.run();
    }
    EXPECT_EQ(workspace->runningApplications().size(), static_cast<std::size_t>(others + 2));
    const auto readingTook =
        std::count_if(read.begin(), read.end(),
                      [](const std::string& bundle) { return bundle.find("/Other") != std::string::npos; }) *
        aRead;
    EXPECT_GE(now - restBegan,
              (readingTook - ProcessScanner::othersReadingAtMost - aRead) * ProcessScanner::othersShareDivisor);
}

TEST_F(ScannerTest, AnExecSoonAfterTheFirstLookIsSeen) {
    auto workspace = watch();
    fake.start(900, "/usr/bin/launcher", 5);  // between its fork and its exec
    workspace->scan();
    fake.exec(900, appExecutable("Meet"));
    now += std::chrono::seconds(1);
    workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{900, true}}));
    fake.exec(900, "/usr/bin/sleep");
    now += std::chrono::seconds(1);
    workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{900, true}, {900, false}}));
}

TEST_F(ScannerTest, ListsWhenTheChurnMarkIsUnknownAndAtLeastEveryFewScans) {
    auto workspace = watch();
    fake.startUnmarked(600, appExecutable("Meet"), 1);  // a mark that missed a change
    for (uint64_t i = 0; i < ProcessScanner::listAtLeastEvery; ++i) workspace->scan();
    main.run();
    EXPECT_EQ(events, (Events{{600, true}}));

    fake.setMarkKnown(false);
    fake.takeCounts();
    workspace->scan();
    workspace->scan();
    EXPECT_EQ(fake.takeCounts().listings, 2);
}

TEST_F(ScannerTest, EventsReachObserversOnTheMainExecutorFromTheWorkspaceThread) {
    auto workspace = std::make_unique<ProcessWorkspace>(main.deliver(), std::chrono::milliseconds(1), fake.source());
    std::vector<std::thread::id> threads;
    std::vector<std::size_t> runningAtEvent;
    workspace->addObserver([&](const RunningApplication& application, bool launched) {
        events.emplace_back(application.pid, launched);
        threads.push_back(std::this_thread::get_id());
        runningAtEvent.push_back(workspace->runningApplications().size());
    });
    bool looked = false;  // the first look, from which on launches are told
    workspace->lookAtRunningApplications([&] { looked = true; });
    ASSERT_TRUE(main.runUntil([&] { return looked; }));
    fake.start(510, appExecutable("Call"), 1);
    ASSERT_TRUE(main.runUntil([&] { return events.size() == 1; }));
    fake.exit(510);
    ASSERT_TRUE(main.runUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (Events{{510, true}, {510, false}}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
    EXPECT_EQ(runningAtEvent, (std::vector<std::size_t>{1, 0}));

    // A delivery still queued when the workspace goes tells no one.
    fake.start(511, appExecutable("Call"), 2);
    workspace->scan();
    workspace.reset();
    main.run();
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(ScannerTest, ALookIsToldOnTheGuiThreadAfterItsScanAndAtOnceWhileWatched) {
    fake.start(520, appExecutable("Chat"), 1);
    ProcessWorkspace workspace(main.deliver(), std::chrono::milliseconds(0), fake.source(), [this] { return now; });
    int looked = 0;
    auto look = [&] { workspace.lookAtRunningApplications([&] { ++looked; }); };
    look();
    look();
    EXPECT_EQ(fake.takeCounts().executables, 0);  // asking reads nothing
    EXPECT_TRUE(workspace.runningApplications().empty());
    workspace.scan();
    EXPECT_EQ(looked, 0);  // not on the scanning thread
    main.run();
    EXPECT_EQ(looked, 2);  // one scan answers every look asked before it ended
    EXPECT_EQ(workspace.runningApplications().size(), 1u);

    fake.start(521, appExecutable("Meet"), 2);
    workspace.addObserver([this](const RunningApplication& application, bool launched) {
        events.emplace_back(application.pid, launched);
    });
    look();  // watched, but its first look is still to come
    EXPECT_EQ(looked, 2);
    workspace.scan();
    main.run();
    EXPECT_EQ(looked, 3);
    EXPECT_TRUE(events.empty());  // what ran when watching began is no launch
    EXPECT_EQ(workspace.runningApplications().size(), 2u);
    look();  // from now on the list is kept current
    EXPECT_EQ(looked, 4);
    EXPECT_EQ(fake.takeCounts().executables, 2);
}

TEST(StalledWorkspace, AReadThatNeverEndsHoldsUpNeitherTheAskingThreadNorTheWorkspacesEnd) {
    auto read = std::make_shared<testing::StalledRead>();
    MainQueue main;
    bool told = false;
    {
        testing::Watchdog watchdog(std::chrono::seconds(10), [read] { read->release(); });
        auto workspace = std::make_unique<ProcessWorkspace>(main.deliver(), std::chrono::milliseconds(1),
                                                            testing::StalledRead::source(read));
        workspace->addObserver([&](const RunningApplication&, bool) { told = true; });
        EXPECT_TRUE(workspace->runningApplications().empty());
        ASSERT_TRUE(read->waitUntilEntered());
        workspace.reset();  // while its thread is inside the read
        EXPECT_FALSE(watchdog.done()) << "waited on another program's file";
    }
    // The thread left inside the read ends alone, drops what it held and tells no one.
    read->release();
    EXPECT_TRUE(read->waitUntilSourceGone());
    main.run();
    EXPECT_FALSE(told);
}

// ---- A real process: watched, so real time passes

TEST_F(BundleFixture, SeesARealBundleProcessLaunchAndQuit) {
    const std::string identifier = "org.velunor.test.fake." + std::to_string(::getpid());
    const auto bundle = fs::canonical(makeBundle("Fake.app", infoPlist(identifierEntry(identifier)), "Placeholder"));
    const auto exe = bundle / "Contents" / "MacOS" / "Fake";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);

    MainQueue main;
    ProcessWorkspace workspace(main.deliver(), std::chrono::milliseconds(50));
    std::vector<std::pair<RunningApplication, bool>> events;
    workspace.addObserver([&](const RunningApplication& application, bool launched) {
        if (application.bundlePath == bundle) events.emplace_back(application, launched);
    });
    bool looked = false;
    workspace.lookAtRunningApplications([&] { looked = true; });
    ASSERT_TRUE(main.runUntil([&] { return looked; }));

    QProcess process;
    process.start(QString::fromStdString(exe.string()), {"30"});
    ASSERT_TRUE(process.waitForStarted(5000));
    const int pid = static_cast<int>(process.processId());
    ASSERT_TRUE(main.runUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events[0].first, (RunningApplication{pid, identifier, bundle}));
    EXPECT_TRUE(events[0].second);

    process.kill();
    ASSERT_TRUE(process.waitForFinished(5000));
    ASSERT_TRUE(main.runUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1].first.pid, pid);
    EXPECT_FALSE(events[1].second);
}

}  // namespace
}  // namespace velunor::desktop
