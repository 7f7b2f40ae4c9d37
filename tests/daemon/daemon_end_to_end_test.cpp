// The test build of VelunorHelper staged in a bundle and started by a stand-in launchd from its job,
// driven by the test client over the transport: the ten messages, presence, client refusal, a kill
// and restart, the enforcement timer, an emergency restore beside it, SIGTERM or a boot-out while
// holding and muted, and what a crash left, given back by the next start or the emergency restore.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_test_support.h"
#include "platform/build_identity.h"
#include "standin/job_plist.h"
#include "system/camera_detection_engine.h"
#include "tests/control/process_state.h"
#include "tests/support/root_requirement.h"

namespace velunor::daemontest {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string primaryLabel = "com.apple.appleh13camerad";

class DaemonEndToEnd : public DaemonUnderLaunchd {};

TEST_F(DaemonEndToEnd, AnswersAllTenMessages) {
    bootstrapDaemon();
    PresenceClient presence(bundle_->client());
    ASSERT_TRUE(presence.waitUntilPresent());
    EXPECT_EQ(countLines(log_, logPrefix + "presence registered (count=1)"), 1);

    const auto status = ask<HelperStatus>(HelperMessage::installStatus);
    // Which program answers: the one launchd started from the bundle.
    const auto program = platform::programBuildIDOfFile(bundle_->daemon());
    ASSERT_TRUE(program);
    EXPECT_EQ(status, (HelperStatus{true, true, "10", machService, "Helper reachable.", program}));

    const auto detection = ask<DetectionResult>(HelperMessage::detectTargets);
    std::vector<std::string> labels;
    for (const auto& target : detection.resolvedTargets) labels.push_back(target.label);
    EXPECT_THAT(labels, Contains(primaryLabel));
    EXPECT_EQ(state().mode, "idle");
    ASSERT_TRUE(host_->capturesFrames());

    const auto held = holdBuiltInCamera();
    EXPECT_TRUE(held.success) << held.message;
    EXPECT_EQ(held.message, "Camera daemon hold engaged.");
    ASSERT_TRUE(held.holdState && held.holdState->leaseID);
    const std::string lease = *held.holdState->leaseID;
    EXPECT_FALSE(host_->capturesFrames());

    const auto invalid = ask<OperationResult>(HelperMessage::hold, {"--data", "{\"cameraID\":"});
    EXPECT_FALSE(invalid.success);
    EXPECT_EQ(invalid.message, "Invalid hold payload.");
    EXPECT_EQ(invalid.holdState, state());
    EXPECT_EQ(state().leaseID, lease);

    EXPECT_EQ(ask<OperationResult>(HelperMessage::renew, {"--string", lease}).message, "Lease renewed.");
    EXPECT_EQ(ask<OperationResult>(HelperMessage::muteMic).message, "Microphone muted.");
    EXPECT_TRUE(host_->inputsMuted(true));
    EXPECT_EQ(ask<OperationResult>(HelperMessage::unmuteMic).message, "Microphone unmuted.");
    EXPECT_TRUE(host_->inputsMuted(false));
    EXPECT_EQ(ask<OperationResult>(HelperMessage::release, {"--null"}).message, "Camera restored.");
    EXPECT_TRUE(eventually([&] { return host_->capturesFrames(); }));

    const auto restored = ask<OperationResult>(HelperMessage::restoreAll);
    EXPECT_EQ(restored.message, "Restore issued.");
    EXPECT_EQ(state().lastRestoreReason, "manual_restore");
    EXPECT_EQ(clientRequest(bundle_->client(), HelperMessage::beginPresence).out, "");
}

TEST_F(DaemonEndToEnd, LastPresenceGoneRestoresEverythingOnceAfterThreeSeconds) {
    bootstrapDaemon();
    PresenceClient presence(bundle_->client());
    ASSERT_TRUE(presence.waitUntilPresent());
    ASSERT_TRUE(holdBuiltInCamera().success);
    ASSERT_EQ(ask<OperationResult>(HelperMessage::muteMic).message, "Microphone muted.");

    const auto beforeClose = std::chrono::steady_clock::now();
    presence.end();
    ASSERT_TRUE(eventually([&] { return restoresForLastClient() == 1; }, 10s)) << readText(log_);
    EXPECT_GE(std::chrono::steady_clock::now() - beforeClose, 3s);
    const HoldState after = state();
    EXPECT_EQ(after.mode, "idle");
    EXPECT_EQ(after.lastRestoreReason, "last_client_disconnected");
    EXPECT_TRUE(host_->inputsMuted(false));
    EXPECT_TRUE(eventually([&] { return host_->capturesFrames(); }));

    std::this_thread::sleep_for(3500ms);  // a second check would be due by now
    EXPECT_EQ(restoresForLastClient(), 1);
}

TEST_F(DaemonEndToEnd, PresenceBackWithinThreeSecondsKeepsTheHold) {
    bootstrapDaemon();
    auto first = std::make_unique<PresenceClient>(bundle_->client());
    ASSERT_TRUE(first->waitUntilPresent());
    ASSERT_TRUE(holdBuiltInCamera().success);

    first->end();
    PresenceClient second(bundle_->client());
    ASSERT_TRUE(second.waitUntilPresent());
    std::this_thread::sleep_for(4s);  // past the three seconds of the first presence's loss
    EXPECT_EQ(restoresForLastClient(), 0);
    EXPECT_EQ(state().mode, "holding");
    EXPECT_FALSE(host_->capturesFrames());

    second.end();
    EXPECT_TRUE(eventually([&] { return restoresForLastClient() == 1; }, 10s));
}

TEST_F(DaemonEndToEnd, ClientOutsideTheBundleIsRefusedAndNamedInTheLog) {
    bootstrapDaemon();
    const fs::path outside = temp_.path() / "outside" / "Velunor";
    copyExecutable(VELUNOR_TEST_CLIENT, outside);

    const auto refused = clientRequest(outside, HelperMessage::currentState);
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("invalidated"));
    const auto named = refused.err.find("client pid=");
    ASSERT_NE(named, std::string::npos) << refused.err;
    const int pid = std::stoi(refused.err.substr(named + std::string("client pid=").size()));
    EXPECT_EQ(countLines(log_, logPrefix + "rejected unauthorized client pid=" + std::to_string(pid) +
                                   " reason=executablePathMismatch"),
              1)
        << readText(log_);

    const auto accepted = clientRequest(bundle_->client(), HelperMessage::currentState);
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(countLines(log_, logPrefix + "accepted client pid="), 1);
}

TEST_F(DaemonEndToEnd, KilledWhileHoldingRestartsAndReleasesTheCamera) {
    bootstrapDaemon();
    ASSERT_TRUE(holdBuiltInCamera().success);
    ASSERT_FALSE(host_->capturesFrames());
    const auto killed = host_->pidOf(jobTarget);
    ASSERT_TRUE(killed);

    ASSERT_EQ(::kill(*killed, SIGKILL), 0);
    std::optional<pid_t> restarted;
    ASSERT_TRUE(eventually(
        [&] {
            restarted = host_->pidOf(jobTarget);
            return restarted && *restarted != *killed &&
                   countLines(log_, logPrefix + "helper started pid=" + std::to_string(*restarted)) == 1;
        },
        10s))
        << readText(log_);

    EXPECT_TRUE(eventually([&] { return host_->capturesFrames(); }, 5s));
    const HoldState after = state();
    EXPECT_EQ(after.mode, "idle");
    EXPECT_EQ(after.lastRestoreReason, "helper_startup_restore");
}

TEST_F(DaemonEndToEnd, EnforcementStopsTheRespawnOfAKilledHeldDaemon) {
    bootstrapDaemon();
    ASSERT_TRUE(holdBuiltInCamera().success);
    const auto primaryTarget = "system/" + primaryLabel;
    const auto stopped = host_->pidOf(primaryTarget);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(testing::becomesStopped(*stopped));

    ASSERT_EQ(::kill(*stopped, SIGKILL), 0);
    // launchd starts a new one; the daemon's timer finds it, stops it and records it.
    std::optional<pid_t> respawned;
    ASSERT_TRUE(eventually(
        [&] {
            respawned = host_->pidOf(primaryTarget);
            if (!respawned || *respawned == *stopped || testing::processState(*respawned) != 'T') return false;
            const auto held = state().heldTargets;
            return std::any_of(held.begin(), held.end(), [&](const HeldTarget& target) {
                return target.label == primaryLabel && target.pid == *respawned;
            });
        },
        10s))
        << readText(log_);
    EXPECT_EQ(state().mode, "holding");
    EXPECT_FALSE(host_->capturesFrames());
    EXPECT_EQ(decodeProtocolJSON<HoldState>(readText(stateFile())), state());
}

TEST_F(DaemonEndToEnd, EmergencyRestoreWhileRunningIsNotUndone) {
    bootstrapDaemon();
    ASSERT_TRUE(holdBuiltInCamera().success);
    ASSERT_EQ(ask<OperationResult>(HelperMessage::muteMic).message, "Microphone muted.");

    // What the uninstall script runs while the daemon still serves.
    ChildProcess restore({bundle_->daemon().string(), "emergency-restore"},
                         {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                          std::string(platform::standinHostVariable) + "=" + host_->layout().root.string()},
                         temp_.path() / "emergency.log");
    ASSERT_EQ(restore.waitForExit(10s), 0);

    ASSERT_TRUE(eventually([&] { return state().mode == "idle"; }, 10s)) << readText(log_);
    EXPECT_EQ(state().lastRestoreReason, "state_file_removed");
    EXPECT_TRUE(host_->inputsMuted(false));
    EXPECT_TRUE(eventually([&] { return host_->capturesFrames(); }));
    // Recorded again, so a crash from here on leaves nothing behind.
    EXPECT_EQ(decodeProtocolJSON<HoldState>(readText(stateFile())), state());
}

TEST_F(DaemonEndToEnd, SigtermWhileHoldingAndMutedRestoresAndExitsZero) {
    ChildProcess daemon({bundle_->daemon().string()},
                        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "XPC_SERVICE_NAME=" + machService,
                         std::string(platform::standinHostVariable) + "=" + host_->layout().root.string()},
                        log_);
    ASSERT_TRUE(waitForLine(log_, logPrefix + "helper started pid=")) << readText(log_);
    ASSERT_TRUE(holdBuiltInCamera().success);
    ASSERT_EQ(ask<OperationResult>(HelperMessage::muteMic).message, "Microphone muted.");
    ASSERT_FALSE(host_->capturesFrames());
    ASSERT_TRUE(host_->inputsMuted(true));

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(10s), 0);
    EXPECT_TRUE(eventually([&] { return host_->capturesFrames(); }));
    EXPECT_TRUE(host_->inputsMuted(false));
    const auto saved = decodeProtocolJSON<HoldState>(readText(stateFile()));
    EXPECT_EQ(saved.mode, "idle");
    EXPECT_EQ(saved.lastRestoreReason, "helper_signal_15");
    EXPECT_FALSE(saved.micMuted);
    EXPECT_EQ(countLines(log_, logPrefix + "restore helper_signal_15 for "), 1);
}

TEST_F(DaemonEndToEnd, BootoutWhileHoldingAndMutedGivesEverythingBack) {
    // The daemon keeps the pids it looked up for 0.6 s; a boot-out after that has its restore ask launchd
    // again while launchd waits for the daemon to exit. Every "print" stamps this file first.
    const fs::path prints = temp_.path() / "prints";
    const fs::path bin = host_->layout().bin();
    fs::rename(bin / "launchctl", bin / "launchctl-real");
    std::ofstream(bin / "launchctl") << "#!/bin/sh\nif [ \"$1\" = print ]; then touch '" << prints.string()
                                     << "'; fi\nexec '" << (bin / "launchctl-real").string() << "' \"$@\"\n";
    fs::permissions(bin / "launchctl", fs::perms(0755));

    bootstrapDaemon();
    ASSERT_TRUE(holdBuiltInCamera().success);
    ASSERT_EQ(ask<OperationResult>(HelperMessage::muteMic).message, "Microphone muted.");
    ASSERT_FALSE(host_->capturesFrames());
    ASSERT_TRUE(host_->inputsMuted(true));
    // The hold's refresh looks the pids up every 1.5 s: wait for a moment when its answers are stale.
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(prints) && fs::file_time_type::clock::now() - fs::last_write_time(prints) >= 700ms; },
        10s));

    const auto bootout = host_->launchctl({"bootout", jobTarget});
    ASSERT_EQ(bootout.status, 0) << bootout.err;
    EXPECT_TRUE(host_->capturesFrames()) << readText(log_);
    EXPECT_TRUE(host_->inputsMuted(false)) << readText(log_);
    for (const auto& label : standin::defaultCameraLabels()) {
        const auto pid = host_->pidOf("system/" + label);
        ASSERT_TRUE(pid) << label;
        EXPECT_NE(testing::processState(*pid), 'T') << label;
    }
    const auto saved = decodeProtocolJSON<HoldState>(readText(stateFile()));
    EXPECT_EQ(saved.mode, "idle");
    EXPECT_EQ(saved.lastRestoreReason, "helper_signal_15");
    EXPECT_FALSE(saved.micMuted);
    EXPECT_THAT(readText(host_->layout().logDirectory() / "launchd.log"), Not(HasSubstr("killing " + jobTarget)));
}

// After a crash, what gives back the held camera daemon: the next start of the daemon, or the
// emergency restore that removal runs.
struct AfterTheCrash {
    const char* name;
    bool emergencyRestore;
};
void PrintTo(const AfterTheCrash& row, std::ostream* out) { *out << row.name; }

class DaemonCrash : public DaemonUnderLaunchd, public ::testing::WithParamInterface<AfterTheCrash> {
protected:
    // Each bound to this test's life (a parent-death signal), whatever ends it.
    std::vector<std::string> boundToTheTest(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
        return argv;
    }
    // What launchd gives the job (asTheJob), or what removal runs the emergency restore with.
    std::vector<std::string> daemonEnvironment(bool asTheJob) const {
        std::vector<std::string> environment{
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            std::string(platform::standinHostVariable) + "=" + host_->layout().root.string()};
        if (asTheJob) environment.push_back("XPC_SERVICE_NAME=" + machService);
        return environment;
    }
};

// The held camera daemon is not the process launchd runs for its label by then: only the pid and
// identity the crashed daemon recorded name it, read back through the state file's checks.
TEST_P(DaemonCrash, GivesBackAHeldProcessThatOnlyItsRecordNames) {
    // launchd keeps the camera's job loaded without running it; the process that serves the camera
    // was started beside launchd, and the hold finds it by its name.
    const std::string primaryTarget = "system/" + primaryLabel;
    ASSERT_EQ(host_->launchctl({"bootout", primaryTarget}).status, 0);
    std::string error;
    auto job = standin::parseJobPlist(readText(host_->layout().launchDaemons() / (primaryLabel + ".plist")), error);
    ASSERT_TRUE(job) << error;
    job->runAtLoad = job->keepAlive = false;
    const fs::path idleJob = temp_.path() / "idle-camera.plist";
    std::ofstream(idleJob) << standin::makeJobPlist(*job);
    ASSERT_EQ(host_->launchctl({"bootstrap", "system", idleJob.string()}).status, 0);
    const fs::path cameraLog = temp_.path() / "camera.log";
    ChildProcess camera(
        boundToTheTest({job->program, "--label", primaryLabel, "--host", host_->layout().root.string()}), {},
        cameraLog);
    ASSERT_TRUE(waitForLine(cameraLog, "camera daemon " + primaryLabel + " pid=")) << readText(cameraLog);

    ChildProcess crashed(boundToTheTest({bundle_->daemon().string()}), daemonEnvironment(true), log_);
    ASSERT_TRUE(waitForLine(log_, logPrefix + "helper started pid=")) << readText(log_);
    const auto held = holdBuiltInCamera();
    ASSERT_TRUE(held.success) << held.message << "\n" << readText(log_);
    ASSERT_TRUE(testing::becomesStopped(camera.pid()));
    // launchd moves on: the job now runs a process of its own.
    ASSERT_EQ(host_->launchctl({"kickstart", primaryTarget}).status, 0);
    const auto current = host_->pidOf(primaryTarget);
    ASSERT_TRUE(current && *current != camera.pid());

    crashed.signal(SIGKILL);
    ASSERT_EQ(crashed.waitForExit(10s), 128 + SIGKILL);
    const auto record = decodeProtocolJSON<HoldState>(readText(stateFile()));
    ASSERT_THAT(record.heldTargets, Contains(Field(&HeldTarget::pid, camera.pid())));
    ASSERT_EQ(testing::processState(camera.pid()), 'T');

    const fs::path restoreLog = temp_.path() / "restore.log";
    if (GetParam().emergencyRestore) {
        ChildProcess restore(boundToTheTest({bundle_->daemon().string(), "emergency-restore"}),
                             daemonEnvironment(false), restoreLog);
        ASSERT_EQ(restore.waitForExit(10s), 0);
        EXPECT_FALSE(fs::exists(stateFile()));
    } else {
        ChildProcess restarted(boundToTheTest({bundle_->daemon().string()}), daemonEnvironment(true), restoreLog);
        ASSERT_TRUE(waitForLine(restoreLog, logPrefix + "helper started pid=")) << readText(restoreLog);
        EXPECT_EQ(decodeProtocolJSON<HoldState>(readText(stateFile())).lastRestoreReason, "helper_startup_restore");
    }
    EXPECT_TRUE(testing::becomesRunning(camera.pid())) << readText(restoreLog);
    EXPECT_THAT(logLines(restoreLog), Not(Contains(StartsWith(logPrefix + "recorded process not resumed"))));
}

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonCrash,
                         ::testing::Values(AfterTheCrash{"restart", false}, AfterTheCrash{"emergencyRestore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velunor::daemontest
