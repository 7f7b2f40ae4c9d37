// The product's launchd inspection and camera detection against a running stand-in host.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process_runner.h"
#include "platform/standin_host.h"
#include "system/camera_detection_engine.h"
#include "system/launchctl_inspector.h"
#include "tests/support/patient_process_runner.h"
#include "tests/support/root_requirement.h"
#include "tests/support/standin_stop_limit.h"

namespace velunor {
namespace {

const std::string kStandin = std::string(VELUNOR_BINARY_DIR) + "/standin/velunor-standin";

// Returns the pid of the first state with this label in the system domain, so a gui-domain entry
// with the same label is passed over; a matching state without a pid gives nullopt, just as no
// match does.
std::optional<int64_t> pidOf(const std::vector<LaunchdServiceState>& states, const std::string& label) {
    for (const auto& state : states)
        if (state.label == label && state.domain == ServiceDomain::system) return state.pid;
    return std::nullopt;
}

// Reads the kernel's short command name from /proc; if the process is gone the stream fails and
// the result is empty, so a name check then fails instead of throwing.
std::string processName(int64_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

class StandinInspection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp fills in the trailing X's in place, so the array must be writable and host_ is
        // read from it only after the call.
        char pattern[] = "/tmp/velunor-detect-host.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        host_ = pattern;
        // One host serves the whole suite, started with a 50 ms throttle and up to 20 seconds to
        // come up. A failed ASSERT here returns before setenv, so the tool table never points at a
        // host that did not start.
        const auto started = runProcess(kStandin, {"start", "--host", host_, "--throttle-ms", "50"}, 20.0);
        ASSERT_EQ(started.terminationStatus, 0) << started.stderr;
        // What a job of the host sees; the product's tool table picks the stand-in's launchctl from it.
        ::setenv(platform::standinHostVariable, host_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        // host_ stays empty when mkdtemp failed, so there is nothing to stop or remove.
        if (host_.empty()) return;
        // The stop result and remove_all's error are both ignored, so teardown cannot fail the
        // suite.
        runProcess(kStandin, {"stop", "--host", host_}, velunor::standin::testing::kStandinStopSeconds);
        std::error_code ignored;
        std::filesystem::remove_all(host_, ignored);
    }
    // The product's inspector and tool table, with a runner that waits for a slow tool's answer.
    static LaunchctlInspector& inspector() {
        // Both statics are built on the first call and shared by every test, so cached state
        // carries over between tests; the cache is built before the inspector it is given and so
        // is destroyed after it.
        static LaunchctlInspectorCache cache{platform::systemMonotonicClock()};
        // processToolPaths runs only on this first call, which must therefore come after
        // SetUpTestSuite has set the host variable.
        static LaunchctlInspector inspector(testing::patientProcessRunner(), platform::systemMonotonicClock(),
                                            platform::processToolPaths(), cache);
        return inspector;
    }
    // Set once in SetUpTestSuite; tests use it to reach the host's own launchctl and job files.
    static std::string host_;
};
std::string StandinInspection::host_;

TEST_F(StandinInspection, CameraJobsRunAndAreDetected) {
    auto& inspector = StandinInspection::inspector();
    // A single inspection feeds every lookup below, so all pids come from the same snapshot.
    const auto states = inspector.inspectServiceStates();

    const auto camerad = pidOf(states, "com.apple.appleh13camerad");
    const auto captured = pidOf(states, "com.apple.cameracaptured");
    const auto uvc = pidOf(states, "com.apple.cmio.uvcassistantextension");
    // All three camera jobs must be running before their process names are checked through /proc.
    ASSERT_TRUE(camerad && captured && uvc);
    EXPECT_EQ(processName(*camerad), "appleh13camerad");
    EXPECT_EQ(processName(*captured), "cameracaptured");
    EXPECT_EQ(pidOf(states, "com.apple.appleh16camerad"), std::nullopt);  // known label, no job
    // Eight states in all; the one at index 6 is in the gui domain and has no pid, which pidOf's
    // domain filter would never return.
    EXPECT_EQ(states.size(), 8u);
    EXPECT_EQ(states[6].domain, ServiceDomain::gui);
    EXPECT_EQ(states[6].pid, std::nullopt);

    // The engine is given the same inspector, so its three targets must carry the pids found
    // above, in the order camerad, captured, uvc.
    const auto result = CameraDetectionEngine::detect(false, inspector);
    EXPECT_EQ(result.selectedCameraID, "builtin-fallback");
    ASSERT_EQ(result.resolvedTargets.size(), 3u);
    EXPECT_EQ(result.resolvedTargets[0].label, "com.apple.appleh13camerad");
    EXPECT_EQ(result.resolvedTargets[0].pid, camerad);
    EXPECT_EQ(result.resolvedTargets[1].pid, captured);
    EXPECT_EQ(result.resolvedTargets[2].pid, uvc);
}

TEST_F(StandinInspection, RespawnIsFoundAfterAKill) {
    auto& inspector = StandinInspection::inspector();
    const auto before = inspector.pidForLaunchdTarget("system/com.apple.appleh13camerad", true);
    ASSERT_TRUE(before);
    // SIGKILL gives the daemon no chance to exit cleanly; the host has to respawn it under a new
    // pid.
    ASSERT_EQ(::kill(static_cast<pid_t>(*before), SIGKILL), 0);
    // The predicate accepts only a pid other than the killed one, so an answer that still names
    // the old process does not end the wait, which is bounded at 5.0.
    const auto after = inspector.waitForPID("com.apple.appleh13camerad", ServiceDomain::system, std::nullopt, 5.0,
                                            false, [&](int64_t pid) { return pid != *before; });
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(processName(*after), "appleh13camerad");
}

TEST_F(StandinInspection, PgrepFindsOnlyThisHostsDaemonByExactName) {
    // Skipped unless run as root, for the reason given.
    VELUNOR_REQUIRE_ROOT("the host's daemons run as root only when it is started by root");
    // Another host on the same machine runs daemons of the same names.
    char pattern[] = "/tmp/velunor-detect-other.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string other = pattern;
    // The destructor stops and removes the second host when the test leaves this scope, including
    // after an ASSERT below returns early.
    struct StopAtEnd {
        std::string host;
        ~StopAtEnd() {
            runProcess(kStandin, {"stop", "--host", host}, velunor::standin::testing::kStandinStopSeconds);
            std::error_code ignored;
            std::filesystem::remove_all(host, ignored);
        }
    } stopOther{other};
    // Started only after the guard exists, so even a failed start is cleaned up.
    const auto started = runProcess(kStandin, {"start", "--host", other, "--throttle-ms", "50"}, 20.0);
    ASSERT_EQ(started.terminationStatus, 0) << started.stderr;

    auto& inspector = StandinInspection::inspector();
    const auto viaLaunchd = inspector.pidForLaunchdTarget("system/com.apple.cameracaptured", true);
    ASSERT_TRUE(viaLaunchd);
    // pgrep by label must give the very pid launchd reports, though a daemon of the same name runs
    // for the other host.
    EXPECT_EQ(inspector.pidViaPgrep("com.apple.cameracaptured"), viaLaunchd);
    // Whole labels are longer than a process name can be; they are not looked for at all.
    EXPECT_EQ(inspector.pidViaPgrep("com.apple.cmio.uvcassistantextension"), std::nullopt);

    // This host's daemon gone, the other host's one is still not found.
    const std::string launchctl = host_ + "/bin/launchctl";
    // Boots the job out through this host's own launchctl, leaving only the other host's
    // cameracaptured running.
    ASSERT_EQ(runProcess(launchctl, {"bootout", "system/com.apple.cameracaptured"}, 10.0).terminationStatus, 0);
    EXPECT_EQ(inspector.pidViaPgrep("com.apple.cameracaptured"), std::nullopt);

    // Bootstraps the job again from the host's LaunchDaemons so later tests of the shared suite
    // find cameracaptured running.
    const std::string job = host_ + "/LaunchDaemons/com.apple.cameracaptured.plist";
    EXPECT_EQ(runProcess(launchctl, {"bootstrap", "system", job}, 10.0).terminationStatus, 0);
}

}  // namespace
}  // namespace velunor
