#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/bundle_info.h"
#include "platform/desktop/process_workspace.h"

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

TEST_F(BundleFixture, ScanReportsQuitsThenLaunchesAndEachInstance) {
    const auto exe =
        (makeBundle("Fake.app", infoPlist(identifierEntry("org.example.fake")), "Fake") / "Contents" / "MacOS" / "Fake")
            .string();
    fakeProcess(300, exe);
    ProcessWorkspace workspace(std::chrono::milliseconds(1000), procRoot());
    EXPECT_EQ(workspace.runningApplications().size(), 1u);

    std::vector<std::pair<int, bool>> events;
    std::vector<std::size_t> runningAtEvent;
    workspace.addObserver([&](const RunningApplication& application, bool launched) {
        events.emplace_back(application.pid, launched);
        runningAtEvent.push_back(workspace.runningApplications().size());
    });
    fakeProcess(301, exe);
    fakeProcess(302, exe);
    workspace.scan();
    endFakeProcess(300);
    workspace.scan();
    workspace.scan();
    EXPECT_EQ(events, (std::vector<std::pair<int, bool>>{{301, true}, {302, true}, {300, false}}));
    EXPECT_EQ(runningAtEvent.back(), 2u);  // the quitting process has left the list already
}

TEST_F(BundleFixture, WhatStartedBeforeTheFirstObserverIsNoLaunch) {
    const auto exe =
        (makeBundle("Fake.app", infoPlist(identifierEntry("org.example.fake")), "Fake") / "Contents" / "MacOS" / "Fake")
            .string();
    fakeProcess(400, exe);
    ProcessWorkspace workspace(std::chrono::milliseconds(1000), procRoot());
    fakeProcess(401, exe);  // while no one watched or asked
    std::vector<std::pair<int, bool>> events;
    workspace.addObserver(
        [&](const RunningApplication& application, bool launched) { events.emplace_back(application.pid, launched); });
    workspace.scan();
    EXPECT_TRUE(events.empty());
    fakeProcess(402, exe);
    workspace.scan();
    EXPECT_EQ(events, (std::vector<std::pair<int, bool>>{{402, true}}));
}

// ---- A real process

// Runs the event loop until done() or the limit; a real process is watched, so real time passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

TEST_F(BundleFixture, SeesARealBundleProcessLaunchAndQuit) {
    const std::string identifier = "org.velunor.test.fake." + std::to_string(::getpid());
    const auto bundle = fs::canonical(makeBundle("Fake.app", infoPlist(identifierEntry(identifier)), "Placeholder"));
    const auto exe = bundle / "Contents" / "MacOS" / "Fake";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);

    ProcessWorkspace workspace(std::chrono::milliseconds(50));
    std::vector<std::pair<RunningApplication, bool>> events;
    workspace.addObserver([&](const RunningApplication& application, bool launched) {
        if (application.bundlePath == bundle) events.emplace_back(application, launched);
    });

    QProcess process;
    process.start(QString::fromStdString(exe.string()), {"30"});
    ASSERT_TRUE(process.waitForStarted(5000));
    const int pid = static_cast<int>(process.processId());
    ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
    EXPECT_EQ(events[0].first, (RunningApplication{pid, identifier, bundle}));
    EXPECT_TRUE(events[0].second);

    process.kill();
    ASSERT_TRUE(process.waitForFinished(5000));
    ASSERT_TRUE(waitFor([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1].first.pid, pid);
    EXPECT_FALSE(events[1].second);
}

}  // namespace
}  // namespace velunor::desktop
