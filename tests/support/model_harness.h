// A VelunorModel over fakes, driven by hand: the main executor, both work executors and the trust
// store's writes are manual queues and the clock is a fake, so a test decides when blocking work
// answers and when time passes. Nothing runs on another thread and nothing sleeps for real.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/async/clock.h"
#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/model/engine/velunor_model.h"
#include "app/model/engine/velunor_model_test_access.h"
#include "platform/user_defaults.h"
#include "system/camera_detection_engine.h"
#include "tests/support/protection_service_fakes.h"

namespace velunor::testing {

// A built-in camera whose primary daemon runs; with the capture service running when asked.
inline DetectionResult builtInCameraDetection(bool captureServiceRunning = false) {
    std::vector<LaunchdServiceState> states = {
        {"com.apple.appleh13camerad", ServiceDomain::system, 311},
        {"com.apple.cameracaptured", ServiceDomain::system,
         captureServiceRunning ? std::optional<int64_t>(312) : std::nullopt},
        {"com.apple.cmio.uvcassistantextension", ServiceDomain::system, 313},
    };
    return CameraDetectionEngine::detect(false, std::move(states));
}

// The model's internal steps and bookkeeping.
inline VelunorModelTestAccess inside(VelunorModel& model) { return VelunorModelTestAccess(model); }

inline ClientAuthorizationAssessment authorizedAssessment() {
    ClientAuthorizationAssessment assessment;
    assessment.mode = ClientAuthorizationMode::signingIdentity;
    return assessment;
}

inline ClientAuthorizationAssessment unauthorizedAssessment() {
    ClientAuthorizationAssessment assessment;
    assessment.failure = ClientAuthorizationFailure::signingIdentifierMismatch;
    return assessment;
}

class ModelHarness : private Guarded {
public:
    async::ManualExecutor main;
    async::ManualExecutor utility;
    async::ManualExecutor userInitiated;
    async::ManualExecutor storage;  // the trust store's writes
    async::FakeClock clock;
    std::shared_ptr<FakeProtectionServiceClient> client = std::make_shared<FakeProtectionServiceClient>();
    std::shared_ptr<FakeProtectionServiceInstaller> installer = std::make_shared<FakeProtectionServiceInstaller>();
    std::shared_ptr<platform::UserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    std::shared_ptr<ProtectionTrustStore> trustStore;
    Date date = Date(std::chrono::seconds(1'760'000'000));  // the wall clock the model reads
    std::shared_ptr<VelunorModel> model;
    std::vector<std::pair<PrivacyActionSource, PrivacyProtectionState>> observed;

    // What detection and the authorization assessment answer, and how often they were asked.
    void setDetection(DetectionResult result) {
        with([&] { detection_ = std::move(result); });
    }
    void setAssessment(ClientAuthorizationAssessment assessment) {
        with([&] { assessment_ = std::move(assessment); });
    }
    int detections() const {
        return with([&] { return detections_; });
    }
    // The looks at launchd the model took, in order: whether each had the console user's domain.
    std::vector<bool> launchdLooks() const {
        return with([&] { return looks_; });
    }
    // Which look (1 for the first the model took) each detection was given, in order.
    std::vector<int> detectionLooks() const {
        return with([&] { return detectionLooks_; });
    }
    // Which look a snapshot is: the fake's n-th has launchd list the daemon's job with pid n.
    static int lookNumber(const LaunchdSnapshot& launchd) {
        return launchd.system && launchd.system->services.size() == 1 && launchd.system->services.begin()->second
                   ? static_cast<int>(*launchd.system->services.begin()->second)
                   : 0;
    }
    static std::vector<int> lookNumbers(const std::vector<LaunchdSnapshot>& looks) {
        std::vector<int> numbers;
        for (const auto& look : looks) numbers.push_back(lookNumber(look));
        return numbers;
    }
    std::vector<std::optional<std::filesystem::path>> assessedTargets() const {
        return with([&] { return assessed_; });
    }
    // Runs inside every detection, on the detecting thread.
    void setOnDetect(std::function<void()> hook) {
        with([&] { onDetect_ = std::move(hook); });
    }

    // What the model is built on: these fakes, queues and clock. The trust store is made anew.
    VelunorModel::Collaborators collaborators() {
        trustStore = std::make_shared<ProtectionTrustStore>(defaults, storage);
        VelunorModel::Collaborators collaborators;
        collaborators.helperClient = client;
        collaborators.installer = installer;
        collaborators.trustStore = trustStore;
        collaborators.launchdSnapshotProvider = [this](const std::string& daemonLabel, bool withConsoleUserDomain) {
            return with([&] {
                looks_.push_back(withConsoleUserDomain);
                LaunchdSnapshot look;
                look.system = LaunchdDomainListing{{{daemonLabel, static_cast<int64_t>(looks_.size())}}, {{}}};
                if (withConsoleUserDomain) {
                    look.consoleUID = 501;
                    look.gui = LaunchdDomainListing{};
                }
                return look;
            });
        };
        collaborators.cameraDetectionProvider = [this](bool, const LaunchdSnapshot& launchd) {
            std::function<void()> hook;
            auto result = with([&] {
                ++detections_;
                detectionLooks_.push_back(lookNumber(launchd));
                hook = onDetect_;
                return detection_;
            });
            if (hook) hook();
            return result;
        };
        collaborators.clientAuthorizationAssessmentProvider =
            [this](const std::optional<std::filesystem::path>& target) {
                return with([&] {
                    assessed_.push_back(target);
                    return assessment_;
                });
            };
        collaborators.initialInstallStatus = [installer = installer] { return installer->quickStatus(); };
        return collaborators;
    }
    VelunorModel::Environment environment() {
        VelunorModel::Environment environment;
        environment.mainExecutor = &main;
        environment.clock = &clock;
        environment.utilityWork = &utility;
        environment.userInitiatedWork = &userInitiated;
        environment.currentDate = [this] { return date; };
        environment.dates = DateTextFormatter("en_US", "UTC");
        environment.configuration = HelperConfigurationValues(platform::InfoDictionary());
        return environment;
    }

    // Builds the model (the fakes' state at this moment is what it starts from).
    VelunorModel& build() {
        model = VelunorModel::make(collaborators(), environment());
        model->setProtectionStateDidChangeObserver(
            [this](const PrivacyActionSource& source, const PrivacyProtectionState& state) {
                observed.emplace_back(source, state);
            });
        return *model;
    }

    // Runs the queues until none has work.
    void settle() {
        while (main.runUntilIdle() + utility.runUntilIdle() + userInitiated.runUntilIdle() + storage.runUntilIdle() >
               0) {}
    }

    // Runs main-executor work only: blocking work stays queued, as if it had not answered yet.
    void runMain() { main.runUntilIdle(); }
    // Settles everything but `held`, whose work stays unanswered.
    void settleExcept(const async::ManualExecutor& held) {
        auto runIf = [&](async::ManualExecutor& queue) { return &queue == &held ? 0 : queue.runUntilIdle(); };
        while (runIf(main) + runIf(utility) + runIf(userInitiated) + runIf(storage) > 0) {}
    }

    // Starts task on the main executor and settles; the handle tells whether it finished.
    async::TaskHandle start(async::Task<void> task) {
        auto handle = async::spawn(main, std::move(task));
        settle();
        return handle;
    }
    // Runs task to its end; false if it is still waiting (on the clock).
    bool run(async::Task<void> task) { return start(std::move(task)).isDone(); }

    // Moves the fake clock forward timer by timer, settling after each; work queued on `held`
    // stays unanswered.
    void advance(async::Clock::Duration by, const async::ManualExecutor* held = nullptr) {
        auto settleAll = [&] { held ? settleExcept(*held) : settle(); };
        settleAll();
        const auto target = clock.now() + by;
        async::Clock::Instant next;
        while (clock.nextDeadline(next) && next <= target) {
            clock.advance(next > clock.now() ? next - clock.now() : async::Clock::Duration::zero());
            settleAll();
        }
        if (target > clock.now()) clock.advance(target - clock.now());
        settleAll();
    }

    // A hold state as the fake daemon reports it after a hold (and a mute).
    static HoldState heldState(bool micMuted = false) {
        HoldState state;
        state.mode = "holding";
        state.leaseID = "LEASE-HELD";
        state.heldTargets = {HeldTarget{"com.apple.appleh13camerad", ServiceDomain::system, 311, ControlMode::sigstop}};
        state.micMuted = micMuted;
        return state;
    }
    static HoldState mutedState() {
        HoldState state;
        state.mode = "mic_muted";
        state.leaseID = "LEASE-MUTED";
        state.micMuted = true;
        return state;
    }

    // Lets the model learn the daemon's state through one refresh.
    void adopt(HoldState state) {
        client->setDaemonState(std::move(state));
        run(model->refresh());
    }

private:
    DetectionResult detection_ = builtInCameraDetection();
    ClientAuthorizationAssessment assessment_ = authorizedAssessment();
    int detections_ = 0;
    std::vector<bool> looks_;
    std::vector<int> detectionLooks_;
    std::vector<std::optional<std::filesystem::path>> assessed_;
    std::function<void()> onDetect_;
};

}  // namespace velunor::testing
