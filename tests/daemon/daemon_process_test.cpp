// The test build of VelunorHelper as a process of its own, with a stand-in host that runs nothing:
// launch checks, the emergency-restore switch, and a start that writes its files and ends on SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "daemon_test_support.h"

namespace velunor::daemontest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Log lines are compared whole, so every expected line is built from this prefix plus the daemon's
// exact text.
const std::string logPrefix = "[VelunorHelper] ";
// The only line a root launch outside the launchd job writes; the tests expect exactly this line
// and nothing else.
const std::string launchdRefusal =
    logPrefix + "helper must be launched by launchd for app.velunor.helper; refusing direct execution";
// ChildProcess passes only the listed environment entries, so each run supplies PATH itself.
const std::string pathVariable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("runs the daemon as root and as nobody");
        // Emplaced first: the RuntimeTurn constructor blocks on the turn lock until no other test
        // process holds it, then removes the state and transport directories, which
        // expectNothingCreated relies on.
        turn_.emplace();
        log_ = temp_.path() / "helper.log";
    }

    // Every run has a stand-in host of its own that runs nothing: without one, the daemon's start-up
    // restore would look up camera daemons by name machine-wide and resume those of another host.
    std::vector<std::string> withOwnHost(std::vector<std::string> environment) const {
        // The host directory is only named here and never started, so the daemon's start-up
        // restore finds no camera daemons to resume.
        environment.push_back(std::string(platform::standinHostVariable) + "=" + (temp_.path() / "host").string());
        return environment;
    }

    // Runs the daemon to its end; its exit status.
    std::optional<int> run(std::vector<std::string> argv, const std::vector<std::string>& environment) {
        // A daemon still running after 10 s yields no status here and is killed with SIGKILL when
        // `daemon` goes out of scope.
        ChildProcess daemon(argv, withOwnHost(environment), log_);
        return daemon.waitForExit(10s);
    }

    // Both directories were removed when the turn began, so any existence here means the refused
    // launch created them.
    void expectNothingCreated() {
        EXPECT_FALSE(fs::exists(stateDirectory()));
        EXPECT_FALSE(fs::exists(transportDirectory()));
    }

    std::optional<RuntimeTurn> turn_;
    TempDirectory temp_;
    fs::path log_;
};

TEST_F(DaemonProcess, UserLaunchIsRefusedAndCreatesNothing) {
    // setpriv drops to uid and gid 65534 before the daemon starts; the matching service name is
    // given so the refusal comes from the user check, not the launchd check.
    const auto status =
        run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VELUNOR_TEST_DAEMON},
            {pathVariable, "XPC_SERVICE_NAME=" + machService});
    EXPECT_EQ(status, 1);
    EXPECT_THAT(
        logLines(log_),
        ElementsAre(logPrefix + "helper must run as the installed root launch daemon; refusing direct user launch"));
    expectNothingCreated();
}

TEST_F(DaemonProcess, UserEmergencyRestoreFailsWithOneLine) {
    const auto status = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             VELUNOR_TEST_DAEMON, "emergency-restore"},
                            {pathVariable});
    EXPECT_EQ(status, 1);
    const auto lines = logLines(log_);
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, so the refusal may carry more text after it.
    EXPECT_THAT(lines[0], ::testing::StartsWith(logPrefix + "emergency-restore refused: must run as root"));
}

struct ServiceNameCase {
    const char* name;
    std::vector<std::string> environment;
};
// Gives each parameterized case a readable name in gtest's output.
void PrintTo(const ServiceNameCase& row, std::ostream* out) { *out << row.name; }

class LaunchdCheck : public DaemonProcess, public ::testing::WithParamInterface<ServiceNameCase> {};

TEST_P(LaunchdCheck, RootLaunchOutsideTheJobIsRefused) {
    std::vector<std::string> environment = GetParam().environment;
    environment.push_back(pathVariable);
    EXPECT_EQ(run({VELUNOR_TEST_DAEMON}, environment), 1);
    EXPECT_THAT(logLines(log_), ElementsAre(launchdRefusal));
    expectNothingCreated();
}

// Each row's environment lacks the exact service name (absent, another name, different case,
// empty), and every one must give the same single refusal, so the check is an exact,
// case-sensitive match.
INSTANTIATE_TEST_SUITE_P(Daemon, LaunchdCheck,
                         ::testing::Values(ServiceNameCase{"missing", {}},
                                           ServiceNameCase{"otherService", {"XPC_SERVICE_NAME=com.example.other"}},
                                           ServiceNameCase{"caseDiffers", {"XPC_SERVICE_NAME=App.Velunor.Helper"}},
                                           ServiceNameCase{"empty", {"XPC_SERVICE_NAME="}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonProcess, OnlyTheExactFirstArgumentSelectsTheEmergencyRestore) {
    // As root with the exact first argument, the extra argument does not matter: exit 0 and
    // nothing logged.
    EXPECT_EQ(run({VELUNOR_TEST_DAEMON, "emergency-restore", "ignored"}, {pathVariable}), 0);
    EXPECT_THAT(logLines(log_), IsEmpty());

    // A different case, or the word in a later position, falls through to a normal start, which
    // fails the launchd check and logs one refusal per run.
    EXPECT_EQ(run({VELUNOR_TEST_DAEMON, "Emergency-Restore"}, {pathVariable}), 1);
    EXPECT_EQ(run({VELUNOR_TEST_DAEMON, "status", "emergency-restore"}, {pathVariable}), 1);
    EXPECT_THAT(logLines(log_), ElementsAre(launchdRefusal, launchdRefusal));
    expectNothingCreated();
}

TEST_F(DaemonProcess, StartWritesTheHeartbeatFirstRemovesLegacyDirectoriesAndEndsOnSigterm) {
    // Leftovers of an older layout, planted so the test can check that the start removes them.
    fs::create_directories(stateDirectory() / "requests" / "pending");
    std::ofstream(stateDirectory() / "responses") << "left over";

    ChildProcess daemon({VELUNOR_TEST_DAEMON}, withOwnHost({pathVariable, "XPC_SERVICE_NAME=" + machService}), log_);
    ASSERT_TRUE(eventually([&] { return countLines(log_, logPrefix + "helper started pid=") > 0; }, 10s))
        << readText(log_);
    // Seen within a poll of the start line; the timer's own first write is a second away.
    EXPECT_TRUE(fs::exists(heartbeatFile()));
    EXPECT_THAT(logLines(log_), ElementsAre(logPrefix + "helper started pid=" + std::to_string(daemon.pid()) +
                                            " machService=app.velunor.helper"));

    const std::string heartbeat = readText(heartbeatFile());
    // A UTC timestamp to the second with a trailing Z.
    EXPECT_TRUE(std::regex_match(heartbeat, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << heartbeat;
    struct stat info {};
    ASSERT_EQ(::stat(heartbeatFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(stateDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(stateDirectory() / "requests"));
    EXPECT_FALSE(fs::exists(stateDirectory() / "responses"));
    // lstat so that a symlink at the endpoint path is not followed; the path itself must be the
    // socket.
    ASSERT_EQ(::lstat((transportDirectory() / machService).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    daemon.signal(SIGTERM);
    // On SIGTERM the daemon exits 0 after a restore whose reason names the signal number, for
    // example "helper_signal_15" where SIGTERM is 15.
    EXPECT_EQ(daemon.waitForExit(10s), 0);
    const auto state = decodeProtocolJSON<HoldState>(readText(stateFile()));
    EXPECT_EQ(state.mode, "idle");
    EXPECT_EQ(state.lastRestoreReason, "helper_signal_" + std::to_string(SIGTERM));
}

// The test build that sends itself SIGTERM before its handlers exist: the signal waits, then ends the
// daemon as at any other time, with its restore.
TEST_F(DaemonProcess, SigtermBeforeTheHandlersExistEndsTheStartWithARestore) {
    // A separate build that signals itself before installing its handlers, so the pending SIGTERM
    // must still lead to the same restore.
    ChildProcess daemon({VELUNOR_TEST_DAEMON_SIGNALLED_AT_START},
                        withOwnHost({pathVariable, "XPC_SERVICE_NAME=" + machService}), log_);
    ASSERT_EQ(daemon.waitForExit(10s), 0) << readText(log_);
    const auto state = decodeProtocolJSON<HoldState>(readText(stateFile()));
    EXPECT_EQ(state.mode, "idle");
    EXPECT_EQ(state.lastRestoreReason, "helper_signal_" + std::to_string(SIGTERM));
}

}  // namespace
}  // namespace velunor::daemontest
