// Holds end to end on a stand-in host of our own: its launchd, its camera daemons and its frame
// probe, driven by the daemon's real coordinator, controller, launchd inspection and state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "helper/helper_service_controller.h"
#include "helper/hold_coordinator.h"
#include "helper/hold_state_persistence.h"
#include "platform/audio_device_table.h"
#include "shared/protocol_coding.h"
#include "standin/host_control.h"
#include "system/camera_detection_engine.h"
#include "system/launchctl_inspector.h"
#include "tests/control/process_state.h"
#include "tests/coordinator/coordinator_fakes.h"
#include "tests/support/patient_process_runner.h"
#include "tests/support/root_requirement.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;

// The single daemon an ordinary hold stops, as OrdinaryHoldStopsThePrimaryUntilRelease checks.
const std::string primary = "com.apple.appleh13camerad";
// The daemons a capture-active hold tears down and holds again, and each one that must be running
// after a failed save.
const std::vector<std::string> chain = standin::defaultCameraLabels();

// The state file, with saves that can be made to fail.
class SwitchablePersistence final : public HoldStatePersisting {
public:
    explicit SwitchablePersistence(std::filesystem::path file) : file_(std::move(file)) {}
    std::optional<HoldState> load() override { return file_.load(); }
    // With failSaves set, save throws before writing, so the file keeps its last state. load and
    // clear always reach the file.
    void save(const HoldState& state) override {
        if (failSaves) throw std::runtime_error("read-only file system");
        file_.save(state);
    }
    void clear() override { file_.clear(); }
    bool failSaves = false;

private:
    FileHoldStatePersistence file_;
};

class StandinHoldTest : public ::testing::Test {
protected:
    // Builds one host under a fresh temporary directory and wires the real inspector, controller
    // and coordinator to its launchd and to a state file under root_.
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("the stand-in host runs as root");
        // launchd outlives the start; as its subreaper this test reaps it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        char pattern[] = "/tmp/velunor-hold-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        host_ = root_ / "host";
        // mkdtemp creates root_ with mode 0700; the chmod calls below let other users read and
        // traverse root_ and state.
        std::filesystem::create_directories(root_ / "state");
        ::chmod(root_.c_str(), 0755);
        ::chmod((root_ / "state").c_str(), 0755);

        standin::StartOptions options;
        options.host = host_;
        options.throttle = 100ms;
        options.toolsDirectory = VELUNOR_STANDIN_TOOLS_DIR;
        auto started = standin::startHost(options);
        ASSERT_EQ(started.status, 0) << started.message;

        // Tool paths are resolved under host_, so launchctl calls and inspection reach this host's
        // launchd.
        tools_ = platform::linuxProcessToolPaths(host_.string(), false);
        inspector_ = std::make_unique<LaunchctlInspector>(testing::patientProcessRunner(), platform::systemMonotonicClock(),
                                                          tools_, cache_);
        // The audio hardware writes the host's audio device table, which
        // MuteWritesTheHostsDeviceTable reads back.
        controller_ = std::make_shared<HelperServiceController>(HelperServiceControllerSeams{
            makeLaunchdControl(*inspector_, testing::patientProcessRunner(), tools_.launchctl), nullptr, nullptr,
            std::make_shared<platform::StandinAudioHardware>(standin::HostLayout{host_}.audioTable())});

        HoldCoordinatorCollaborators collaborators;
        collaborators.controller = controller_;
        // persistence_ keeps a handle to the same object the coordinator saves through, so a test
        // can set failSaves later.
        collaborators.persistence = persistence_ = std::make_shared<SwitchablePersistence>(stateFile());
        // Detection and service states are read live from the host through inspector_.
        collaborators.detectTargets = [this] { return CameraDetectionEngine::detect(true, *inspector_); };
        collaborators.serviceStates = [this] { return inspector_->inspectServiceStates(); };
        collaborators.sanitizePersistedHeldTargets = &CameraDetectionEngine::sanitizePersistedHeldTargets;
        collaborators.sanitizeRequestedTargets = &CameraDetectionEngine::sanitizeRequestedTargets;
        collaborators.builtInTargets = &CameraDetectionEngine::builtInTargets;
        coordinator_ = HoldCoordinator::create(std::move(collaborators), HoldCoordinatorOptions{false, false});
    }

    void TearDown() override {
        // The coordinator goes first, before the host and the files it works on are removed.
        coordinator_.reset();
        // host_ is empty when SetUp returned before creating the temporary directory, so there is
        // no host to stop.
        if (host_.empty()) return;
        auto stoppedHost = standin::stopHost(host_);
        EXPECT_EQ(stoppedHost.status, 0) << stoppedHost.message;
        std::filesystem::remove_all(root_);
        // As subreaper, this process inherits orphans such as launchd. Each attempt reaps every
        // exited child without blocking, and it succeeds once waitpid reports ECHILD, meaning no
        // child is left.
        testing::eventually([] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
            return errno == ECHILD;
        });
    }

    std::filesystem::path stateFile() const { return root_ / "state" / "hold-state.json"; }

    // Asks this host's launchd, through inspector_, for the pid of system/<label>. The result is
    // empty when launchd names none.
    std::optional<int64_t> pidOf(const std::string& label) {
        return inspector_->pidForLaunchdTarget("system/" + label, true);
    }

    // 0: a program could capture a frame now; 1: it could not.
    int probe() { return standin::probeCapture(standin::HostLayout{host_}, 1000ms).status; }

    // launchd names a daemon's pid before the daemon has opened its frame socket, both when the host
    // starts and when launchd starts it again (it may have been stopped before it opened it): it
    // serves frames as soon as it has opened it.
    bool servesFrames() {
        return testing::eventually([&] { return probe() == 0; });
    }

    // Reads the file itself rather than going through persistence_, so tests compare what was
    // actually written to disk.
    HoldState recordedState() {
        std::ifstream in(stateFile());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return decodeProtocolJSON<HoldState>(text);
    }

    // No targets are set, so the coordinator picks the daemons from the camera kind and
    // captureActive, as the tests below show.
    static HoldRequest builtInRequest(bool captureActive) {
        HoldRequest request;
        request.cameraID = "builtin-fallback";
        request.kind = CameraKind::builtIn;
        request.captureWasActiveAtRequestTime = captureActive;
        return request;
    }

    std::filesystem::path root_;
    std::filesystem::path host_;
    platform::ProcessToolPaths tools_;
    LaunchctlInspectorCache cache_{platform::systemMonotonicClock()};
    std::unique_ptr<LaunchctlInspector> inspector_;
    std::shared_ptr<HelperServiceController> controller_;
    std::shared_ptr<SwitchablePersistence> persistence_;
    std::unique_ptr<HoldCoordinator> coordinator_;
    fakes::StderrCapture quiet_;
};

// A hold without active capture stops the primary in place: same pid, nothing restarted, frames
// refused, and the file matches the result. Release without a lease ID resumes it and records
// idle.
TEST_F(StandinHoldTest, OrdinaryHoldStopsThePrimaryUntilRelease) {
    ASSERT_TRUE(servesFrames());
    const auto before = pidOf(primary);
    ASSERT_TRUE(before);

    auto held = coordinator_->hold(builtInRequest(false));
    ASSERT_TRUE(held.success) << held.message;
    ASSERT_EQ(held.holdState->heldTargets.size(), 1u);
    EXPECT_EQ(held.holdState->heldTargets[0].label, primary);
    EXPECT_EQ(held.holdState->heldTargets[0].pid, before);
    EXPECT_TRUE(testing::becomesStopped(*before));
    EXPECT_EQ(probe(), 1);
    EXPECT_EQ(recordedState().heldTargets, held.holdState->heldTargets);

    auto released = coordinator_->release(std::nullopt);
    EXPECT_TRUE(released.success) << released.message;
    EXPECT_TRUE(testing::becomesRunning(*before));
    EXPECT_EQ(probe(), 0);
    EXPECT_EQ(recordedState().mode, "idle");
}

// With capture active, each chain daemon is torn down. The held pid must be new, must be the one
// launchd now runs and must be stopped, and the old pid must no longer exist, shown as '?'.
TEST_F(StandinHoldTest, CaptureActiveHoldStopsTheRespawnedDaemonsUntilRelease) {
    std::map<std::string, int64_t> before;
    for (const auto& label : chain) {
        auto pid = pidOf(label);
        ASSERT_TRUE(pid) << label;
        before[label] = *pid;
    }

    auto held = coordinator_->hold(builtInRequest(true));
    ASSERT_TRUE(held.success) << held.message;
    const auto recorded = recordedState();
    EXPECT_EQ(recorded.heldTargets, held.holdState->heldTargets);
    std::map<std::string, int64_t> fresh;
    for (const auto& entry : recorded.heldTargets) {
        ASSERT_TRUE(entry.pid) << entry.label << " came back too late";
        fresh[entry.label] = *entry.pid;
    }
    ASSERT_EQ(fresh.size(), chain.size());
    for (const auto& label : chain) {
        EXPECT_NE(fresh[label], before[label]) << label << " was not torn down";
        EXPECT_EQ(pidOf(label), fresh[label]) << label << " is not the process launchd runs";
        EXPECT_TRUE(testing::becomesStopped(fresh[label])) << label;
        EXPECT_EQ(testing::processState(before[label]), '?') << label << " still exists";
    }
    EXPECT_EQ(probe(), 1);

    auto released = coordinator_->release(held.holdState->leaseID);
    EXPECT_TRUE(released.success) << released.message;
    for (const auto& label : chain) EXPECT_TRUE(testing::becomesRunning(fresh[label])) << label;
    EXPECT_TRUE(servesFrames());
}

TEST_F(StandinHoldTest, APrimaryThatIsNotRunningIsNeverFoundOnAnotherHost) {
    // Another host's camera daemons carry the same names; the lookup by name must not reach them.
    standin::StartOptions options;
    options.host = root_ / "other";
    options.throttle = 100ms;
    options.toolsDirectory = VELUNOR_STANDIN_TOOLS_DIR;
    ASSERT_EQ(standin::startHost(options).status, 0);
    // Stops the other host even when an ASSERT below returns early.
    struct StopAtEnd {
        std::filesystem::path host;
        ~StopAtEnd() { standin::stopHost(host); }
    } stopOther{options.host};
    LaunchctlInspectorCache otherCache{platform::systemMonotonicClock()};
    const auto foreign = LaunchctlInspector(testing::patientProcessRunner(), platform::systemMonotonicClock(),
                                            platform::linuxProcessToolPaths(options.host.string(), false), otherCache)
                             .pidForLaunchdTarget("system/" + primary, true);
    ASSERT_TRUE(foreign);
    // bootout removes the primary from this host's launchd, so its name resolves only on the other
    // host.
    ASSERT_EQ(runProcess(tools_.launchctl, {"bootout", "system/" + primary}, 10.0).terminationStatus, 0);

    const TargetService target{primary, ServiceDomain::system, 0, std::nullopt, ControlMode::sigstop};
    // With a 0.3 second recovery wait, holding must throw and refreshing must give back only the
    // placeholder without a pid. The other host's process must not be in stopped state 'T'.
    EXPECT_THROW(controller_->holdTarget(target, 0.3), SignalControllerError);
    EXPECT_EQ(controller_->refreshHeldTargets(
                  {HeldTarget{primary, ServiceDomain::system, std::nullopt, ControlMode::sigstop}}),
              (std::vector<HeldTarget>{{primary, ServiceDomain::system, std::nullopt, ControlMode::sigstop}}));
    EXPECT_NE(testing::processState(*foreign), 'T');
}

// Saves fail for both kinds of hold. Each hold must fail with idle state and leave every chain
// daemon running with frames served, even after the capture-active teardown.
TEST_F(StandinHoldTest, HoldsThatCannotBeSavedLeaveEveryDaemonRunning) {
    persistence_->failSaves = true;
    for (bool captureActive : {false, true}) {
        auto held = coordinator_->hold(builtInRequest(captureActive));
        EXPECT_FALSE(held.success);
        EXPECT_EQ(held.message, "Camera daemon hold could not be saved safely.");
        EXPECT_EQ(*held.holdState, HoldState::idle());
        for (const auto& label : chain) {
            auto pid = pidOf(label);
            ASSERT_TRUE(pid) << label;
            EXPECT_TRUE(testing::becomesRunning(*pid)) << label << (captureActive ? " after the teardown hold" : "");
        }
        EXPECT_TRUE(servesFrames());
    }
}

// Mute must set muted on exactly the input devices that have a settable mute control. Unmute must
// clear it on every device.
TEST_F(StandinHoldTest, MuteWritesTheHostsDeviceTable) {
    auto muted = coordinator_->muteMic();
    EXPECT_TRUE(muted.success) << muted.message;
    std::string error;
    auto table = platform::readAudioDeviceTable(standin::HostLayout{host_}.audioTable(), error);
    ASSERT_TRUE(table) << error;
    for (const auto& device : table->devices) {
        EXPECT_EQ(device.muted, device.isInput() && device.hasMute && device.settable) << device.name;
    }
    EXPECT_TRUE(coordinator_->unmuteMic().success);
    table = platform::readAudioDeviceTable(standin::HostLayout{host_}.audioTable(), error);
    ASSERT_TRUE(table) << error;
    for (const auto& device : table->devices) EXPECT_FALSE(device.muted) << device.name;
}

}  // namespace
}  // namespace velunor
