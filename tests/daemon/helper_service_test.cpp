// HelperService in process: launch checks, start-up order, heartbeat, acceptance, the ten messages
// and presence, over a coordinator of fakes and a scheduler on virtual time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>

#include "daemon_fakes.h"
#include "helper/helper_service.h"
#include "shared/helper_protocol.h"
#include "shared/protocol_coding.h"
#include "tests/coordinator/coordinator_fakes.h"
#include "tests/standin/standin_test_support.h"
#include "tests/support/scratch_ext4.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using daemontest::LogLines;
using daemontest::ManualScheduler;
using fakes::CoordinatorHarness;
using fakes::Start;
using platform::ConnectionCloseReason;
using platform::PeerIdentity;
using platform::RequestArgument;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Where services that never start keep nothing.
const std::filesystem::path unusedStateDirectory = "/nonexistent/velunor-state";
// Both defaults of makeService point under a root that does not exist, so tests that only send
// messages or check acceptance never name a real state or transport directory.
const std::filesystem::path unusedTransportDirectory = "/nonexistent/velunor-xpc";

// A fixed instant given to every service through options.now; it carries 250 ms, so the heartbeat
// tests show that the written timestamp keeps whole seconds only.
const Date fixedNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 15min + 7s + 250ms;

// Every file attribute reads as a secure directory or executable.
class SecureFiles final : public FileAttributeReading {
public:
    // Never returns nullopt, so no path looks missing. The type is chosen by the file name alone:
    // the executable's name reads as a regular file and everything else as a directory, both with
    // mode 0755.
    std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path) const override {
        const bool executable = path.filename() == "Velunor";
        return FileAttributes{executable ? FileAttributes::Type::regular : FileAttributes::Type::directory, 0755};
    }
};

// Reads the whole file as raw bytes, so a trailing newline would show up in comparisons. A missing
// file gives an empty string, because the stream just fails.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A service over a coordinator of fakes; the harness seeds the coordinator before handing it over.
class ServiceFixture : public ::testing::Test {
protected:
    // Builds a fresh service and replaces any earlier one. adjust runs last, so a test can
    // override any option set here. makeCoordinator moves the harness's coordinator out, so it can
    // be handed over only once, and coordinatorsMade counts how often the service asked for one.
    void makeService(std::filesystem::path stateDirectory = unusedStateDirectory,
                     std::filesystem::path transportDirectory = unusedTransportDirectory,
                     const std::function<void(HelperServiceOptions&)>& adjust = {}) {
        HelperServiceOptions options;
        // Only the state directory is given here. The service name is left to configurationWith's
        // default, which the launch checks and installStatus report.
        options.configuration = daemontest::configurationWith(stateDirectory.string());
        options.transportDirectory = std::move(transportDirectory);
        // Comes back in the installStatus reply. One test resets it to show that the key is then
        // left out of the JSON.
        options.bundleVersion = "10";
        options.makeCoordinator = [this] {
            ++coordinatorsMade;
            return std::move(harness.coordinator);
        };
        // ManualScheduler: nothing timed runs until a test calls advance. This makes the
        // one-second heartbeat and the three-second presence grace deterministic.
        options.scheduler = scheduler;
        options.now = [] { return fixedNow; };
        options.log = log.sink();
        // Gives no team identifier, so acceptance decides without a team unless
        // TeamOfTheDaemonDecides overrides it.
        options.helperTeamIdentifier = [] { return std::optional<std::string>(); };
        options.fileManager = &secureFiles;
        options.peerResolver = peerResolver;
        // Any path that would end the process throws instead. An unexpected exit then fails the
        // test rather than killing the runner.
        options.exitProcess = [](int) { throw std::logic_error("no exit in these tests"); };
        if (adjust) adjust(options);
        service = std::make_unique<HelperService>(std::move(options));
    }

    // Goes through ensureCoordinator, the same lazy path requests use. It reads state without
    // sending a message, and it counts as the single coordinator creation.
    HoldState state() { return service->ensureCoordinator().currentState(); }

    // Passes the message as its wire byte, as a client would. Connection 1 is the default, so
    // presence tests can use other connection ids.
    std::string request(HelperMessage message, RequestArgument argument = RequestArgument::none(),
                        uint64_t connection = 1) {
        return service->handleRequest(connection, static_cast<uint8_t>(message), argument);
    }
    // Only for messages that answer with a JSON body. Messages with empty replies are compared
    // through request directly.
    template <typename T>
    T requestDecoded(HelperMessage message, RequestArgument argument = RequestArgument::none()) {
        return decodeProtocolJSON<T>(request(message, std::move(argument)));
    }

    // Seeded or replaced by a test before makeService, because the service takes the coordinator
    // only on first use. Tests later read harness.persistence and harness.controller, so those are
    // the fakes the coordinator works with.
    CoordinatorHarness harness{nullptr, nullptr, fakes::detectBuiltInCamera};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    LogLines log;
    SecureFiles secureFiles;
    // Set only by the transport test, before makeService, which puts it into the options.
    platform::TransportListener::PeerResolver peerResolver;
    // Incremented inside makeCoordinator. Tests use it to prove that a failed launch makes no
    // coordinator and that many requests share one.
    int coordinatorsMade = 0;
    std::unique_ptr<HelperService> service;
};

// MARK: The real scheduler (short real delays: it is the clock under test)

TEST(UtilityScheduler, RunsOnceRepeatsAndDropsCancelledWork) {
    // The real scheduler on real time, so every check allows for thread timing. For example, the
    // repeating job only has to reach three runs by the time the 50 ms marker has fired.
    auto scheduler = makeUtilityScheduler();
    std::atomic<int> once{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> repeated{0};
    std::atomic<bool> marker{false};
    scheduler->runAfter(1ms, [&] { ++once; });
    // Cancelled at once through the returned handle, so the body never runs and cancelled stays 0.
    scheduler->runAfter(10ms, [&] { ++cancelled; })->cancel();
    // First due after 1 ms, then every 5 ms until cancel.
    auto every = scheduler->runEvery(1ms, 5ms, [&] { ++repeated; });
    scheduler->runAfter(50ms, [&] { marker = true; });
    EXPECT_TRUE(standin::testing::eventually([&] { return marker && repeated >= 3; }));
    every->cancel();
    // Snapshot taken after cancel. A run already started on the scheduler's thread may still add
    // one, hence the at-most-one check at the end.
    const int afterCancel = repeated;
    // An hour out, so it is still pending when the scheduler is destroyed below. It must be
    // dropped, not run, for cancelled to stay 0.
    scheduler->runAfter(1h, [&] { ++cancelled; });
    scheduler.reset();  // pending work goes with the scheduler
    every->cancel();    // a handle that outlives its scheduler is inert
    every.reset();
    EXPECT_EQ(once, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_LE(repeated - afterCancel, 1);  // at most the run that had already started
}

// MARK: Launch checks

struct LaunchCase {
    const char* name;
    uid_t euid;
    std::map<std::string, std::string> environment;
    // nullopt means the launch is allowed; otherwise it holds the exact refusal text expected.
    std::optional<std::string> refusal;
};
// Lets gtest print the row's name instead of its raw bytes in failure output.
void PrintTo(const LaunchCase& row, std::ostream* out) { *out << row.name; }

// The service name inside this text comes from the configuration, as
// RefusalNamesTheConfiguredService shows with a custom name.
const std::string launchdRefusal =
    "helper must be launched by launchd for app.velunor.helper; refusing direct execution";
const std::string rootRefusal = "helper must run as the installed root launch daemon; refusing direct user launch";

class LaunchContext : public ::testing::TestWithParam<LaunchCase> {};

// The rows show the root check comes first: a non-root uid gets rootRefusal even with the right
// XPC_SERVICE_NAME. Only root is then checked for an exact match of that variable.
TEST_P(LaunchContext, RefusesAnythingButRootUnderLaunchd) {
    const LaunchCase& row = GetParam();
    EXPECT_EQ(HelperService::validateLaunchContext(row.euid, row.environment,
                                                   daemontest::configurationWith("/var/run/velunor")),
              row.refusal);
}

// rootCaseDiffers and rootTrailingSpace pin that the comparison is case-sensitive and trims
// nothing. The last lambda turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    HelperService, LaunchContext,
    ::testing::Values(LaunchCase{"rootUnderLaunchd", 0, {{"XPC_SERVICE_NAME", "app.velunor.helper"}}, std::nullopt},
                      LaunchCase{"userUnderLaunchd", 501, {{"XPC_SERVICE_NAME", "app.velunor.helper"}}, rootRefusal},
                      LaunchCase{"userWithoutLaunchd", 65534, {}, rootRefusal},
                      LaunchCase{"rootWithoutVariable", 0, {{"PATH", "/usr/bin"}}, launchdRefusal},
                      LaunchCase{"rootOtherService", 0, {{"XPC_SERVICE_NAME", "com.example.other"}}, launchdRefusal},
                      LaunchCase{"rootCaseDiffers", 0, {{"XPC_SERVICE_NAME", "App.Velunor.Helper"}}, launchdRefusal},
                      LaunchCase{
                          "rootTrailingSpace", 0, {{"XPC_SERVICE_NAME", "app.velunor.helper "}}, launchdRefusal}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected name follows the configuration's second argument. An environment naming the default
// service therefore fails once the configuration names another.
TEST(HelperServiceLaunch, RefusalNamesTheConfiguredService) {
    const auto refusal =
        HelperService::validateLaunchContext(0, {{"XPC_SERVICE_NAME", "app.velunor.helper"}},
                                             daemontest::configurationWith("/var/run/velunor", "svc.custom"));
    EXPECT_EQ(refusal, "helper must be launched by launchd for svc.custom; refusing direct execution");
}

// MARK: Start-up (root: the state directory and heartbeat are root-owned)

class ServiceStartup : public ServiceFixture {
protected:
    // Needs root because start-up makes root-owned files and changes owners. The paths sit in a
    // fresh temp tree and are not created here, so each test sees only what the service makes.
    void SetUp() override {
        SKIP_UNLESS_ROOT();
        stateDirectory = temp.root() / "run" / "velunor";
        transportDirectory = temp.root() / "xpc";
        makeService(stateDirectory, transportDirectory);
    }

    fakes::TempStateDirectory temp;
    std::filesystem::path stateDirectory;
    std::filesystem::path transportDirectory;
};

TEST_F(ServiceStartup, FailedLaunchCheckCreatesNothing) {
    // Even as root, an empty environment fails the launchd check. startServing must stop before
    // any side effect: no directories, no coordinator and nothing scheduled.
    EXPECT_FALSE(service->startServing(0, {}));
    EXPECT_THAT(log.lines(), ElementsAre(launchdRefusal));
    EXPECT_FALSE(std::filesystem::exists(stateDirectory));
    EXPECT_FALSE(std::filesystem::exists(transportDirectory));
    EXPECT_EQ(coordinatorsMade, 0);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(ServiceStartup, StartsInOrderWithTheHeartbeatBeforeTheStartLine) {
    // Leftovers named requests and responses, one a directory tree and one a file, which start-up
    // must remove. The unrelated file must survive.
    std::filesystem::create_directories(stateDirectory / "requests" / "pending");
    std::ofstream(stateDirectory / "responses") << "left over";
    std::ofstream(stateDirectory / "unrelated") << "kept";
    // What saves that a SIGKILL interrupted leave behind, and names that only look alike.
    const std::vector<std::string> stale = {".hold-state.json.Ab3dEfGh9k", ".helper-heartbeat.0123456789"};
    const std::vector<std::string> alike = {".hold-state.json.short", ".hold-state.json.with-dash1",
                                            "hold-state.json.Ab3dEfGh9k"};
    // The truncated JSON body imitates a save cut off part-way.
    for (const auto& name : stale) std::ofstream(stateDirectory / name) << "{\"mode\":";
    for (const auto& name : alike) std::ofstream(stateDirectory / name) << "kept";
    // Captured inside the log sink at the moment the start line is written. This proves the
    // heartbeat file and the socket exist already then, not just by the time startServing returns.
    bool heartbeatAtStartLine = false;
    bool socketAtStartLine = false;
    log.onLine = [&](const std::string& line) {
        if (!line.starts_with("helper started pid=")) return;
        heartbeatAtStartLine = std::filesystem::exists(stateDirectory / "helper-heartbeat");
        socketAtStartLine = std::filesystem::exists(transportDirectory / "app.velunor.helper");
    };

    // euid 0 and the exact service name, so the launch check passes.
    ASSERT_TRUE(service->startServing(0, {{"XPC_SERVICE_NAME", "app.velunor.helper"}}));

    EXPECT_THAT(log.lines(),
                ElementsAre("helper started pid=" + std::to_string(::getpid()) + " machService=app.velunor.helper"));
    EXPECT_TRUE(heartbeatAtStartLine);
    EXPECT_TRUE(socketAtStartLine);
    EXPECT_EQ(coordinatorsMade, 1);
    // Both leftovers are gone, whether a directory or a file stood at the name.
    EXPECT_FALSE(std::filesystem::exists(stateDirectory / "requests"));
    EXPECT_FALSE(std::filesystem::exists(stateDirectory / "responses"));
    EXPECT_TRUE(std::filesystem::exists(stateDirectory / "unrelated"));
    // Only names of the exact temporary-save shape go. The alike names differ by suffix length
    // (short), by a dash inside the suffix, or by a missing leading dot, and they survive.
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(stateDirectory / name)) << name;
    for (const auto& name : alike) EXPECT_TRUE(std::filesystem::exists(stateDirectory / name)) << name;
    struct stat info {};
    ASSERT_EQ(::stat(stateDirectory.c_str(), &info), 0);
    // The state directory ends with mode 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The one scheduled thing is the heartbeat timer, first due one interval after the start.
    EXPECT_EQ(scheduler->pendingCount(), 1u);
}

// A regular file where the state directory belongs makes directory setup fail. Start-up logs each
// failure and carries on serving.
TEST_F(ServiceStartup, UnpreparableStateDirectoryIsLoggedAndStartGoesOn) {
    std::filesystem::create_directories(stateDirectory.parent_path());
    std::ofstream(stateDirectory) << "a file where the directory belongs";
    ASSERT_TRUE(service->startServing(0, {{"XPC_SERVICE_NAME", "app.velunor.helper"}}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("protected directory setup failed: "));
    // The first heartbeat is written during start-up, before the start line, so its failure is the
    // second line.
    EXPECT_THAT(lines[1], HasSubstr("heartbeat persistence failed: "));
    EXPECT_THAT(lines[2], HasSubstr("helper started pid="));
    // One virtual second later the timer fires again and fails again, making two. A failed write
    // does not stop the timer.
    scheduler->advance(1s);
    EXPECT_EQ(log.count("heartbeat persistence failed: "), 2);
}

TEST_F(ServiceStartup, HeartbeatIsRootOwnedUtcSecondsWithoutLineEnd) {
    // Called without startServing, so writeHeartbeat itself must create the missing state
    // directory.
    service->writeHeartbeat();
    const auto file = stateDirectory / "helper-heartbeat";
    // The exact bytes are seconds precision with a Z suffix and no trailing newline.
    EXPECT_EQ(readFile(file), "2026-03-01T09:15:07Z");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Owned by root:root with mode 0644: readable by users, writable only by root.
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(ServiceStartup, HeartbeatTimerRewritesEverySecondAndRecreatesTheDirectory) {
    // The timer does no immediate write; the first heartbeat is due one full second after it
    // starts, so 999 ms shows nothing.
    service->startHeartbeatTimer();
    scheduler->advance(999ms);
    EXPECT_FALSE(std::filesystem::exists(stateDirectory / "helper-heartbeat"));
    scheduler->advance(1ms);
    EXPECT_TRUE(std::filesystem::exists(stateDirectory / "helper-heartbeat"));

    // Removes the whole tree between ticks. The next tick recreates the directory with mode 0755
    // and writes the heartbeat again.
    std::filesystem::remove_all(stateDirectory);
    scheduler->advance(1s);
    struct stat info {};
    ASSERT_EQ(::stat(stateDirectory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(readFile(stateDirectory / "helper-heartbeat"), "2026-03-01T09:15:07Z");
}

// The state directory changed between two heartbeats: the next one puts it right, or refuses, as a
// first heartbeat would, and writes into the directory the path names, never into the one it wrote
// into before.
TEST_F(ServiceStartup, HeartbeatAfterTheDirectoryChangedBehindItsBack) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& directory, const std::filesystem::path& aside)> change;
        // false only for the case where the heartbeat must refuse to write and log a failure.
        bool written;
    };
    // Each change follows a successful first heartbeat. The changes are: the directory removed;
    // swapped for a user-owned 0700 directory; opened to mode 0777; chowned to a user; or replaced
    // by a symlink to the moved-aside original.
    const Case cases[] = {
        {"removed", [](const auto& directory, const auto&) { std::filesystem::remove_all(directory); }, true},
        {"replaced_by_another_directory",
         [](const auto& directory, const auto& aside) {
             std::filesystem::rename(directory, aside);
             std::filesystem::create_directory(directory);
             // uid and gid 501 stand for a non-root owner.
             ASSERT_EQ(::chown(directory.c_str(), 501, 501), 0);
             ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
         },
         true},
        {"opened_to_others", [](const auto& directory, const auto&) { ASSERT_EQ(::chmod(directory.c_str(), 0777), 0); },
         true},
        {"given_to_a_user",
         [](const auto& directory, const auto&) { ASSERT_EQ(::chown(directory.c_str(), 501, 501), 0); }, true},
        {"replaced_by_a_link",
         [](const auto& directory, const auto& aside) {
             std::filesystem::rename(directory, aside);
             // The link leads to the old directory, so writing through it would land the heartbeat
             // in aside, which is checked below.
             std::filesystem::create_directory_symlink(aside, directory);
         },
         false},
    };
    const auto heartbeat = stateDirectory / "helper-heartbeat";
    const auto aside = temp.root() / "aside";
    for (const Case& c : cases) {
        // Each case starts with neither the directory nor aside present, so no case sees another's
        // leftovers.
        std::filesystem::remove_all(stateDirectory);
        std::filesystem::remove_all(aside);
        service->writeHeartbeat();
        ASSERT_TRUE(std::filesystem::exists(heartbeat)) << c.name;
        std::filesystem::remove(heartbeat);
        c.change(stateDirectory, aside);

        service->writeHeartbeat();
        // In every case, nothing reaches the directory that was moved aside.
        EXPECT_FALSE(std::filesystem::exists(aside / "helper-heartbeat")) << c.name;
        struct stat info {};
        // lstat, not stat, so a symlink at the path is seen as a link and not followed.
        ASSERT_EQ(::lstat(stateDirectory.c_str(), &info), 0) << c.name;
        if (!c.written) {
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name;
            // The log builds up across cases. The link case is last in the table, so exactly one
            // failure line means no earlier case logged anything.
            EXPECT_EQ(log.count("heartbeat persistence failed: "), 1) << c.name;
            continue;
        }
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
        // Every written case ends with the directory root-owned and 0755 again, whatever its owner
        // or mode was after the change.
        EXPECT_EQ(info.st_uid, 0u) << c.name;
        EXPECT_EQ(info.st_gid, 0u) << c.name;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << c.name;
        EXPECT_EQ(readFile(heartbeat), "2026-03-01T09:15:07Z") << c.name;
        EXPECT_THAT(log.lines(), IsEmpty()) << c.name;
    }
}

// The state directory is taken back from a user who planted something at the heartbeat's name: the
// heartbeat takes the name, and what was planted goes, not kept under another name, and whatever it
// led to is untouched.
TEST_F(ServiceStartup, HeartbeatLeavesNothingPlantedInTheDirectoryItTookBack) {
    // A file outside the state directory that the planted links point to. Its contents must be
    // unchanged at the end.
    const auto outside = temp.root() / "outside";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& planted)> plant;
    };
    // Four plants at the heartbeat's name: a symlink to a file, a dangling symlink, a user-owned
    // regular file, and a hard link to the outside file.
    const Case cases[] = {
        {"link_to_a_file", [&](const auto& planted) { std::filesystem::create_symlink(outside, planted); }},
        {"link_to_nothing", [&](const auto& planted) { std::filesystem::create_symlink(outside / "none", planted); }},
        {"user_file",
         [](const auto& planted) {
             std::ofstream(planted) << "the user's";
             ASSERT_EQ(::chown(planted.c_str(), 501, 501), 0);
         }},
        {"hard_link", [&](const auto& planted) { std::filesystem::create_hard_link(outside, planted); }},
    };
    const auto heartbeat = stateDirectory / "helper-heartbeat";
    for (const Case& c : cases) {
        std::filesystem::remove_all(stateDirectory);
        std::filesystem::create_directories(stateDirectory);
        // The directory is given to a non-root user first, so the heartbeat has to take it back
        // before it writes.
        ASSERT_EQ(::chown(stateDirectory.c_str(), 501, 501), 0);
        // Rewritten with trunc in every case, so earlier contents cannot carry over.
        std::ofstream(outside, std::ios::trunc) << "outside";
        c.plant(heartbeat);
        // Held open, as its planter could: its inode number is not given to anything else meanwhile.
        const platform::UniqueFd plantedFd(::open(heartbeat.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat planted {};
        ASSERT_EQ(::fstat(plantedFd.get(), &planted), 0) << c.name;

        // Two writes in a row; the checks below must hold after repeated writes, not only after
        // the first.
        service->writeHeartbeat();
        service->writeHeartbeat();

        struct stat after {};
        ASSERT_EQ(::fstat(plantedFd.get(), &after), 0) << c.name;
        // The held-open inode losing exactly one link shows its entry was unlinked from the state
        // directory. For the hard link, the outside name still holds the remaining count.
        EXPECT_EQ(after.st_nlink, planted.st_nlink - 1) << c.name << ": its entry in the state directory is gone";

        for (const auto& entry : std::filesystem::directory_iterator(stateDirectory)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << c.name;
            // A matching device and inode would mean the planted entry still sits in the directory
            // under another name.
            EXPECT_FALSE(info.st_dev == planted.st_dev && info.st_ino == planted.st_ino)
                << c.name << ": planted entry left as " << entry.path().filename();
            // Every remaining entry, heartbeat or spare, must be a root-owned regular file with a
            // single link.
            EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_nlink == 1)
                << c.name << ": " << entry.path().filename();
        }
        EXPECT_EQ(readFile(heartbeat), "2026-03-01T09:15:07Z") << c.name;
        // The outside file keeps its contents, so nothing was written through a link.
        EXPECT_EQ(readFile(outside), "outside") << c.name;
        EXPECT_THAT(log.lines(), IsEmpty()) << c.name;
    }
}

// A user given the state directory replaces one of the heartbeat's two files with something of
// theirs, held open. Once the directory is taken back none of it stays, and no file of theirs becomes
// the heartbeat, not even one that got the inode number of the heartbeat's file it replaced (which
// ext4 gives it when nothing else made a file in between; on a file system of the test's own, always).
TEST_F(ServiceStartup, HeartbeatKeepsNothingAUserPutInPlaceOfItsFiles) {
    struct Case {
        const char* name;
        // true replaces the spare file the heartbeat keeps beside it; false replaces the
        // heartbeat's own name.
        bool atTheSpare;  // or at the heartbeat's name
        std::function<void(const std::filesystem::path& planted, const std::filesystem::path& outside)> plant;
    };
    // A regular file given to uid 501; the test runs as root, so chown makes it that user's.
    const auto userFile = [](const auto& planted, const auto&) {
        std::ofstream(planted) << "the user's";
        ASSERT_EQ(::chown(planted.c_str(), 501, 501), 0);
    };
    const auto link = [](const auto& planted, const auto& outside) {
        std::filesystem::create_symlink(outside, planted);
    };
    // The first case replaces the heartbeat's own name; the other three replace the spare, with a
    // user file, a symlink to outside, or a FIFO.
    const Case cases[] = {
        {"file_in_the_heartbeats_place", false, userFile},
        {"file_in_the_spares_place", true, userFile},
        {"link_in_the_spares_place", true, link},
        // Opened for writing, one without a reader would hold the heartbeat up for good.
        {"fifo_in_the_spares_place", true,
         [](const auto& planted, const auto&) { ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0); }},
    };
    // Needs a scratch ext4 file system of the test's own and skips where one cannot be made.
    if (const auto why = testing::ScratchExt4::unavailable()) GTEST_SKIP() << *why;
    for (const Case& c : cases) {
        // A fresh file system per case, named after the case, so inode reuse plays out as the
        // comment above describes.
        const auto scratch = testing::ScratchExt4::make(temp.root() / c.name);
        ASSERT_TRUE(scratch) << c.name;
        const auto directory = scratch->root() / "velunor";
        const auto heartbeat = directory / "helper-heartbeat";
        const auto outside = scratch->root() / "outside";
        std::ofstream(outside) << "outside";
        // A new service over the scratch directory. It is never started; only writeHeartbeat is
        // called.
        makeService(directory, transportDirectory);
        // Two writes leave the heartbeat and one spare beside it, which the atTheSpare cases look
        // for below.
        service->writeHeartbeat();
        service->writeHeartbeat();
        // The directory goes to uid 501 only after those writes, so the writes below must take it
        // back.
        ASSERT_EQ(::chown(directory.c_str(), 501, 501), 0);

        std::filesystem::path replaced = heartbeat;
        if (c.atTheSpare) {  // the one file beside the heartbeat
            // Any entry other than the heartbeat is taken as the spare; the ASSERT below fails if
            // none was found.
            for (const auto& entry : std::filesystem::directory_iterator(directory)) {
                if (entry.path() != heartbeat) replaced = entry.path();
            }
            ASSERT_NE(replaced, heartbeat) << c.name << ": no spare";
        }
        // Removing first frees the inode number, which ext4 can then give to the planted file, the
        // case the header describes.
        std::filesystem::remove(replaced);
        c.plant(replaced, outside);
        const platform::UniqueFd plantedFd(::open(replaced.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(plantedFd.valid()) << c.name;

        service->writeHeartbeat();
        service->writeHeartbeat();

        struct stat after {};
        ASSERT_EQ(::fstat(plantedFd.get(), &after), 0) << c.name;
        // Zero links on the held-open inode means no name anywhere still refers to what was
        // planted.
        EXPECT_EQ(after.st_nlink, 0u) << c.name << ": what was planted is still in the state directory";
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << c.name;
            EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_nlink == 1)
                << c.name << ": " << entry.path().filename();
        }
        // The heartbeat holds the expected timestamp and the outside file is untouched, whichever
        // entry was replaced.
        EXPECT_EQ(readFile(heartbeat), "2026-03-01T09:15:07Z") << c.name;
        EXPECT_EQ(readFile(outside), "outside") << c.name;
        EXPECT_THAT(log.lines(), IsEmpty()) << c.name;
    }
}

// MARK: The ten messages

TEST_F(ServiceFixture, EveryMessageAnswersItsReplyType) {
    // Default service: the harness coordinator unseeded, so the state starts idle.
    makeService();
    // beginPresence answers with an empty body; its counting is covered in the Presence tests.
    EXPECT_EQ(request(HelperMessage::beginPresence), "");

    const auto status = requestDecoded<HelperStatus>(HelperMessage::installStatus);
    // The expected status carries the bundleVersion from options ("10"), the configured service
    // name and a fixed message.
    EXPECT_EQ(status, (HelperStatus{true, true, "10", "app.velunor.helper", "Helper reachable."}));

    EXPECT_EQ(requestDecoded<DetectionResult>(HelperMessage::detectTargets), fakes::detectBuiltInCamera());
    EXPECT_EQ(requestDecoded<HoldState>(HelperMessage::currentState).mode, "idle");

    // muteMic's reply carries the new hold state. Its lease ID, or empty if none, feeds the renew
    // and release checks below.
    const auto muted = requestDecoded<OperationResult>(HelperMessage::muteMic);
    EXPECT_EQ(muted.message, "Microphone muted.");
    ASSERT_TRUE(muted.holdState);
    const std::string lease = muted.holdState->leaseID.value_or("");

    // Both a wrong lease and null count as a mismatch for renew; only the exact lease renews.
    EXPECT_EQ(requestDecoded<OperationResult>(HelperMessage::renew, RequestArgument::string("stale")).message,
              "Lease mismatch.");
    EXPECT_EQ(requestDecoded<OperationResult>(HelperMessage::renew, RequestArgument::null()).message,
              "Lease mismatch.");
    EXPECT_EQ(requestDecoded<OperationResult>(HelperMessage::renew, RequestArgument::string(lease)).message,
              "Lease renewed.");
    // release treats null apart from a wrong string: a stale lease is a mismatch, while null is
    // answered as already restored.
    EXPECT_EQ(requestDecoded<OperationResult>(HelperMessage::release, RequestArgument::string("stale")).message,
              "Lease mismatch.");
    EXPECT_EQ(requestDecoded<OperationResult>(HelperMessage::release, RequestArgument::null()).message,
              "Camera already restored.");
    EXPECT_EQ(requestDecoded<OperationResult>(HelperMessage::unmuteMic).message, "Microphone unmuted.");

    // restoreAll reports manual_restore as the reason in the returned state.
    const auto restored = requestDecoded<OperationResult>(HelperMessage::restoreAll);
    EXPECT_EQ(restored.message, "Restore issued.");
    EXPECT_EQ(restored.holdState->lastRestoreReason, "manual_restore");

    // A well-formed payload reaches the coordinator. The check only rules out the service's own
    // parse-failure text, since the coordinator's answer depends on its fakes.
    HoldRequest hold;
    hold.cameraID = "builtin";
    const auto held =
        requestDecoded<OperationResult>(HelperMessage::hold, RequestArgument::data(makeProtocolEncoder().encode(hold)));
    EXPECT_NE(held.message, "Invalid hold payload.");  // the coordinator's own answer
    // All these messages went through one coordinator, made on the first request that needed it.
    EXPECT_EQ(coordinatorsMade, 1);
}

TEST_F(ServiceFixture, InstallStatusWithoutBundleVersionLeavesTheKeyOut) {
    // bundleVersion is reset through adjust, after makeService has set it.
    makeService(unusedStateDirectory, unusedTransportDirectory,
                [](HelperServiceOptions& options) { options.bundleVersion.reset(); });
    const std::string reply = request(HelperMessage::installStatus);
    // The key is left out entirely, not sent as null or as an empty string.
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("blessedVersion")));
    EXPECT_THAT(reply, HasSubstr("\"message\":\"Helper reachable.\""));
}

struct BadHoldPayload {
    const char* name;
    RequestArgument argument;
};
void PrintTo(const BadHoldPayload& row, std::ostream* out) { *out << row.name; }

class InvalidHoldPayload : public ServiceFixture, public ::testing::WithParamInterface<BadHoldPayload> {};

TEST_P(InvalidHoldPayload, AnswersWithTheUnchangedState) {
    // Seeded holding with the microphone muted, so any change caused by a bad payload would be
    // visible.
    harness.seed(Start::holdingMuted);
    makeService();
    const HoldState before = state();
    const int savesBefore = harness.persistence->saves;

    const auto result = requestDecoded<OperationResult>(HelperMessage::hold, GetParam().argument);

    // A bad payload changes nothing. The reply carries the unchanged state, and afterwards there
    // is no save, no restore and no log line.
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Invalid hold payload.");
    EXPECT_EQ(result.holdState, before);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(harness.persistence->saves, savesBefore);
    EXPECT_TRUE(harness.controller->restoreCalls.empty());
    EXPECT_THAT(log.lines(), IsEmpty());
}

// The rows cover empty data, no argument, null, bytes that are not JSON, a missing key, and a kind
// value the decoder does not know.
INSTANTIATE_TEST_SUITE_P(
    HelperService, InvalidHoldPayload,
    ::testing::Values(BadHoldPayload{"emptyData", RequestArgument::data("")},
                      BadHoldPayload{"noArgument", RequestArgument::none()},
                      BadHoldPayload{"null", RequestArgument::null()},
                      BadHoldPayload{"notJSON", RequestArgument::data("hold everything")},
                      BadHoldPayload{"missingKey", RequestArgument::data(R"({"cameraID":"c","targets":[]})")},
                      BadHoldPayload{"unknownKind",
                                     RequestArgument::data(R"({"cameraID":"c","kind":"infrared","targets":[],)"
                                                           R"("durationHint":30,"correlationSnapshot":{}})")}),
    [](const auto& info) { return std::string(info.param.name); });

// Arguments of a type the message does not take get an empty reply, as does a message byte the
// service does not know. The state stays the same.
TEST_F(ServiceFixture, ArgumentsTheMessageCannotCarryGetEmptyData) {
    harness.seed(Start::holding);
    makeService();
    const HoldState before = state();
    EXPECT_EQ(request(HelperMessage::hold, RequestArgument::string("{}")), "");
    EXPECT_EQ(request(HelperMessage::release, RequestArgument::data("")), "");
    EXPECT_EQ(request(HelperMessage::renew, RequestArgument::data("x")), "");
    EXPECT_EQ(request(HelperMessage::restoreAll, RequestArgument::null()), "");
    // Byte 11 sent with a default-constructed argument.
    EXPECT_EQ(service->handleRequest(1, 11, {}), "");
    EXPECT_EQ(state(), before);
}

// MARK: Acceptance

TEST_F(ServiceFixture, AcceptanceLogsTheDecision) {
    makeService();
    PeerIdentity unresolvable;
    unresolvable.pid = 7;
    // A peer with only a pid set cannot be identified and is rejected before any path check.
    EXPECT_FALSE(service->acceptConnection(unresolvable));

    PeerIdentity outside;
    outside.pid = 8;
    // The signing identifier matches, but the executable path lies outside the installed app.
    outside.executablePath = "/tmp/Velunor";
    outside.signingIdentifier = "app.velunor.mac";
    EXPECT_FALSE(service->acceptConnection(outside));

    PeerIdentity signedApp = outside;
    signedApp.pid = 9;
    signedApp.executablePath = "/Applications/Velunor.app/Contents/MacOS/Velunor";
    // The same identity under the installed app's path is accepted.
    EXPECT_TRUE(service->acceptConnection(signedApp));

    // No signing identifier, only a bundle identifier. It is still accepted, and the bundle
    // identifier is the one logged.
    PeerIdentity bundleOnly;
    bundleOnly.pid = 10;
    bundleOnly.executablePath = "/Applications/Velunor.app/Contents/MacOS/Velunor";
    bundleOnly.bundleIdentifier = "app.velunor.orvik";
    EXPECT_TRUE(service->acceptConnection(bundleOnly));

    EXPECT_THAT(log.lines(), ElementsAre("rejected unauthorized client pid=7 reason=unresolvable_identity",
                                         "rejected unauthorized client pid=8 reason=executablePathMismatch",
                                         "accepted client pid=9 identifier=app.velunor.mac",
                                         "accepted client pid=10 identifier=app.velunor.orvik"));
}

// With a helper team identifier set, a client from another team is refused even with a matching
// path and signing identifier.
TEST_F(ServiceFixture, TeamOfTheDaemonDecides) {
    makeService(unusedStateDirectory, unusedTransportDirectory, [](HelperServiceOptions& options) {
        options.helperTeamIdentifier = [] { return std::optional<std::string>("TEAM123"); };
    });
    PeerIdentity client;
    client.pid = 11;
    client.executablePath = "/Applications/Velunor.app/Contents/MacOS/Velunor";
    client.signingIdentifier = "app.velunor.mac";
    client.teamIdentifier = "OTHERTEAM";
    EXPECT_FALSE(service->acceptConnection(client));
    client.teamIdentifier = "TEAM123";
    EXPECT_TRUE(service->acceptConnection(client));
    EXPECT_THAT(log.lines(), ElementsAre("rejected unauthorized client pid=11 reason=teamIdentifierMismatch",
                                         "accepted client pid=11 identifier=app.velunor.mac"));
}

// Each close reason maps to its own line. foreignSender also logs the rejected sender, using the
// last argument (77) as its pid. stalledFrame gets no reason suffix.
TEST_F(ServiceFixture, ConnectionLinesNameWhyTheDaemonEndedTheConnection) {
    makeService();
    const struct {
        ConnectionCloseReason reason;
        std::vector<std::string> lines;
    } cases[] = {
        {ConnectionCloseReason::idle, {"client interrupted pid=31 reason=idle"}},
        {ConnectionCloseReason::notAdmitted, {"client interrupted pid=31 reason=presence_limit"}},
        {ConnectionCloseReason::foreignSender,
         {"rejected unauthorized client pid=77 reason=sender_mismatch", "client interrupted pid=31"}},
        {ConnectionCloseReason::stalledFrame, {"client interrupted pid=31"}},
    };
    for (const auto& c : cases) {
        // Clearing per case keeps each case's lines on their own.
        log.clear();
        service->handleConnectionClosed(1, 31, c.reason, 1000, 77);
        EXPECT_EQ(log.lines(), c.lines) << describe(c.reason);
    }
    log.clear();
    // Refusals arrive as pid, uid and reason. The line shows the uid first, then the pid and the
    // reason's logged name.
    service->handleRefusedConnection({41, 1000, platform::AdmissionRefusal::userLimit});
    service->handleRefusedConnection({42, 1000, platform::AdmissionRefusal::spokeFirst});
    EXPECT_THAT(log.lines(), ElementsAre("refused connection uid=1000 pid=41 reason=user_limit",
                                         "refused connection uid=1000 pid=42 reason=spoke_before_accepted"));
}

// A state file whose saves wait until the test lets them go.
class BlockingPersistence final : public fakes::MemoryPersistence {
public:
    // Marks itself waiting and wakes any watcher, then blocks until release. The wait is capped at
    // 10 s so a failing test cannot hang forever, and the ordinary in-memory save follows.
    void save(const HoldState& state) override {
        {
            std::unique_lock lock(mutex_);
            waiting_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 10s, [this] { return released_; });
        }
        MemoryPersistence::save(state);
    }
    // Polled by the test to know the first hold is parked inside its save.
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // Lets every parked save go on; released_ stays true, so later saves do not wait.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are guarded by mutex_, and changed_ signals when either changes.
    bool waiting_ = false;
    bool released_ = false;
};

// Holds wait for each other outside the coordinator's queue, so a restore is never queued behind
// more than one; a hold that waited past the client's limit is not made.
TEST_F(ServiceFixture, HoldThatWaitedPastItsLimitForAnotherIsNotMade) {
    // The harness is rebuilt with the blocking persistence before makeService, so the service's
    // coordinator saves through it.
    auto persistence = std::make_shared<BlockingPersistence>();
    harness = CoordinatorHarness(nullptr, persistence, fakes::detectBuiltInCamera);
    // holdQueueLimit is how long one hold may wait for another before giving up; 20 ms is well
    // below the time the first hold is held.
    makeService(unusedStateDirectory, unusedTransportDirectory,
                [](HelperServiceOptions& options) { options.holdQueueLimit = 20ms; });
    HoldRequest hold;
    hold.cameraID = "builtin";
    const auto payload = RequestArgument::data(makeProtocolEncoder().encode(hold));

    // The first hold blocks inside its save until release.
    auto first = std::async(std::launch::async, [&] { return request(HelperMessage::hold, payload); });
    ASSERT_TRUE(standin::testing::eventually([&] { return persistence->waiting(); }));
    // The second hold waits behind the first, goes past 20 ms and logs that it was not started.
    // The test waits for that line before releasing the first.
    auto second = std::async(std::launch::async, [&] { return request(HelperMessage::hold, payload); });
    ASSERT_TRUE(standin::testing::eventually(
        [&] { return log.count("hold not started: another hold was still in progress") == 1; }));
    persistence->release();

    // The first hold finishes normally. The second is refused with the current state, and only one
    // save ever happened.
    EXPECT_NE(decodeProtocolJSON<OperationResult>(first.get()).message, "Another camera hold is still in progress.");
    const auto refused = decodeProtocolJSON<OperationResult>(second.get());
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, "Another camera hold is still in progress.");
    EXPECT_EQ(refused.holdState, state());
    EXPECT_EQ(persistence->saves, 1) << "only the first hold did anything";
}

// MARK: Presence

class Presence : public ServiceFixture {
protected:
    // Every presence test starts holding with the microphone muted, so a restore shows as a change
    // of mode.
    void SetUp() override {
        harness.seed(Start::holdingMuted);
        makeService();
    }
    // Counts restore lines by their shared prefix.
    int restores() { return log.count("controlling app gone"); }
};

TEST_F(Presence, CountsPresenceConnectionsOnly) {
    // The same connection registered twice counts once. A close of a connection that never
    // registered logs a disconnect but no lost presence.
    service->registerPresence(1);
    service->registerPresence(2);
    service->registerPresence(2);
    service->handleConnectionClosed(3, 303, ConnectionCloseReason::peerClosed);  // a request connection
    service->handleConnectionClosed(1, 101, ConnectionCloseReason::peerClosed);
    EXPECT_THAT(log.lines(),
                ElementsAre("presence registered (count=1)", "presence registered (count=2)",
                            "client disconnected pid=303", "client disconnected pid=101", "presence lost (count=1)"));
    EXPECT_EQ(service->presenceCount(), 1u);
    // Nothing is scheduled, because one presence remains.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(Presence, LastClientGoneRestoresOnceAfterThreeSeconds) {
    // beginPresence on connection 5 registers presence just as registerPresence does.
    request(HelperMessage::beginPresence, RequestArgument::none(), 5);
    service->handleConnectionClosed(5, 505, ConnectionCloseReason::peerClosed);
    // The grace is three seconds: at 2999 ms nothing has happened yet.
    scheduler->advance(2999ms);
    EXPECT_EQ(restores(), 0);
    EXPECT_EQ(state().mode, "holding");

    scheduler->advance(1ms);
    EXPECT_EQ(restores(), 1);
    EXPECT_EQ(log.count("controlling app gone — restoring all protection"), 1);
    const HoldState after = state();
    EXPECT_EQ(after.mode, "idle");
    EXPECT_EQ(after.lastRestoreReason, "last_client_disconnected");
    // One restore call to the controller and one mute call with false, which undoes the seeded
    // mute.
    EXPECT_EQ(harness.controller->restoreCalls.size(), 1u);
    EXPECT_THAT(harness.controller->muteCalls, ElementsAre(false));

    // A minute later the count is still one: the check runs once and does not repeat.
    scheduler->advance(1min);
    EXPECT_EQ(restores(), 1);
}

TEST_F(Presence, PresenceBackWithinTheGraceCancelsTheRestore) {
    service->registerPresence(1);
    service->handleConnectionClosed(1, 101, ConnectionCloseReason::peerClosed);
    // At 2 s, inside the grace, a new presence arrives. The pending check then must do nothing,
    // even a minute later.
    scheduler->advance(2s);
    service->registerPresence(2);
    scheduler->advance(1min);
    EXPECT_EQ(restores(), 0);
    EXPECT_EQ(state().mode, "holding");
}

TEST_F(Presence, InterruptedCountsAsLostAndASecondCloseIsNotCountedAgain) {
    service->registerPresence(1);
    service->registerPresence(2);
    // malformedFrame logs as interrupted and drops the presence. The second close of the same
    // connection logs a disconnect but is not counted as a second loss.
    service->handleConnectionClosed(1, 101, ConnectionCloseReason::malformedFrame);
    service->handleConnectionClosed(1, 101, ConnectionCloseReason::peerClosed);
    EXPECT_THAT(log.lines(),
                ElementsAre("presence registered (count=1)", "presence registered (count=2)",
                            "client interrupted pid=101", "presence lost (count=1)", "client disconnected pid=101"));
}

TEST_F(Presence, CheckThatStartedAfterAPresenceCameBackDoesNothing) {
    service->registerPresence(1);
    // Calls the delayed check directly while a presence is registered; it must see that presence
    // and leave the hold in place.
    service->handleLastClientDisconnect();
    EXPECT_EQ(restores(), 0);
    EXPECT_EQ(state().mode, "holding");
}

TEST_F(Presence, NothingRunsOnceTheServiceIsGone) {
    service->registerPresence(1);
    service->handleConnectionClosed(1, 101, ConnectionCloseReason::peerClosed);
    // The service is destroyed with the restore still pending. Advancing the shared scheduler
    // afterwards must not run it.
    service.reset();
    scheduler->advance(1min);
    EXPECT_EQ(restores(), 0);
}

// MARK: Over the transport

TEST_F(ServiceFixture, ServesOverTheTransportAndTracksPresenceOnClose) {
    SKIP_UNLESS_ROOT();
    fakes::TempStateDirectory temp;
    const auto transport = temp.root() / "xpc";
    // Every connection resolves to the same peer, one whose path and signing identifier acceptance
    // approves.
    peerResolver = [](int, const platform::ProcessHandle&) {
        PeerIdentity peer;
        peer.pid = 4242;
        peer.executablePath = "/Applications/Velunor.app/Contents/Resources/velunorctl";
        peer.signingIdentifier = "app.velunor.mac";
        return peer;
    };
    // A real start over a temp state directory and transport directory, as root.
    makeService(temp.directory(), transport);
    ASSERT_TRUE(service->startServing(0, {{"XPC_SERVICE_NAME", "app.velunor.helper"}}));

    platform::TransportClientOptions client;
    client.endpoint = {transport, "app.velunor.helper"};
    // The client insists that the server runs as the test's own uid, which is root here.
    client.expectedServerUid = ::geteuid();
    // A one-shot request over its own connection, which closes after the reply.
    const auto reply = platform::performRequest(client, static_cast<uint8_t>(HelperMessage::currentState), {}, 5s);
    ASSERT_EQ(reply.kind, platform::RequestOutcome::Kind::reply) << reply.detail;
    EXPECT_EQ(decodeProtocolJSON<HoldState>(reply.data).mode, "idle");

    // A second, long-lived connection used for presence.
    auto opened = platform::TransportConnection::open(client, 5s);
    auto* presence = std::get_if<std::unique_ptr<platform::TransportConnection>>(&opened);
    ASSERT_NE(presence, nullptr);
    EXPECT_EQ((*presence)->request(static_cast<uint8_t>(HelperMessage::beginPresence), {}, 5s).data, "");
    EXPECT_EQ(service->presenceCount(), 1u);
    // Resetting the connection closes its socket, which the service sees as a peer close.
    presence->reset();  // closes the socket
    // The transport's thread logs the lost presence, then schedules the last-client check.
    EXPECT_TRUE(standin::testing::eventually([&] {
        // Two pending tasks: the heartbeat timer and the last-client check. The manual scheduler
        // never runs the restore here.
        return log.count("presence lost (count=0)") == 1 && scheduler->pendingCount() == 2u;  // and the heartbeat
    }));
    // Two accepts and two disconnects: the one-shot request connection and the presence
    // connection.
    EXPECT_EQ(log.count("accepted client pid=4242 identifier=app.velunor.mac"), 2);
    EXPECT_EQ(log.count("client disconnected pid=4242"), 2);
    EXPECT_EQ(log.count("presence lost (count=0)"), 1);
    EXPECT_EQ(scheduler->pendingCount(), 2u);
}

}  // namespace
}  // namespace velunor
