// The application's one protection model. It knows what can be known about the protection service
// (reachability, local installation, this app copy's authorization), the daemon's hold state, the last
// camera detection and the result text of the last action, turns the user's requests into daemon
// requests, and publishes the status and trust snapshots that the menu, the settings window and the
// diagnostics export show.
//
// Everything here runs on the main executor. Blocking work (service requests, installer calls,
// detection, code identity checks) runs on the work executors and is awaited; nothing on the main
// executor waits without a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/async/clock.h"
#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/model/date_texts.h"
#include "app/model/engine/model_work.h"
#include "app/model/engine/protection_trust_store.h"
#include "app/model/observable.h"
#include "app/model/privacy_types.h"
#include "app/model/protection_status.h"
#include "app/model/protection_types.h"
#include "app/model/symbol_catalog.h"
#include "app/service/installer_types.h"
#include "app/service/protection_service_client.h"
#include "shared/helper_configuration.h"
#include "shared/protocol_models.h"
#include "system/client_authorization.h"
#include "system/launchd_snapshot.h"

namespace velunor {

// Takes one look at launchd: the system domain's listing with the print of the daemon's job
// `daemonLabel` when it is listed, and the console user's gui domain's listing too when
// `withConsoleUserDomain`; may be called off the main executor.
using LaunchdSnapshotProvider =
    std::function<LaunchdSnapshot(const std::string& daemonLabel, bool withConsoleUserDomain)>;
// Runs camera detection over a look that has both domains; may be called off the main executor.
using CameraDetectionProvider = std::function<DetectionResult(bool allowNonBuiltIn, const LaunchdSnapshot& launchd)>;
// Assesses this app copy against a daemon executable (or none); may be called off the main executor.
using ClientAuthorizationAssessmentProvider =
    std::function<ClientAuthorizationAssessment(const std::optional<std::filesystem::path>& helperExecutable)>;

LaunchdSnapshot defaultLaunchdSnapshotProvider(const std::string& daemonLabel, bool withConsoleUserDomain);
DetectionResult defaultCameraDetectionProvider(bool allowNonBuiltIn, const LaunchdSnapshot& launchd);
ClientAuthorizationAssessment defaultClientAuthorizationAssessmentProvider(
    const std::optional<std::filesystem::path>& helperExecutable);

// The installation facts that plain file checks give: the executable, the job file and the embedded
// copy. launchd is not asked (its facts arrive with the first refresh), and whether the installed
// daemon is the current one is left false while the embedded copy exists, until a full status read.
LocalHelperInstallStatus quickLocalInstallStatus(const HelperConfigurationValues& configuration,
                                                 const std::optional<std::filesystem::path>& bundlePath);

// Who may raise the administrator prompt: what the user started by hand (menu, hotkey, settings).
// Automation and termination never install, repair or update the daemon.
bool isUserInitiated(const PrivacyActionSource& source);

// What an action asks of the protection service before it runs.
struct EnsureServiceOptions {
    // The user started the action: it may install, repair or update the daemon, and hears what was found.
    bool interactive = false;
    // Install again even when the service is usable.
    bool forceReinstall = false;
    // A daemon other than the bundle's is updated first.
    bool updateIfOutdated = false;
    // The action only gives access back, so a daemon that answers is enough even when it would
    // otherwise want a repair.
    bool givesAccessBack = false;
};

class VelunorModel : public std::enable_shared_from_this<VelunorModel> {
public:
    struct Collaborators {
        std::shared_ptr<ProtectionServiceClient> helperClient;
        std::shared_ptr<ProtectionServiceInstalling> installer;
        std::shared_ptr<ProtectionTrustStore> trustStore;
        // Each refresh and each action looks at launchd once and hands the look to every step of it.
        LaunchdSnapshotProvider launchdSnapshotProvider = defaultLaunchdSnapshotProvider;
        CameraDetectionProvider cameraDetectionProvider = defaultCameraDetectionProvider;
        ClientAuthorizationAssessmentProvider clientAuthorizationAssessmentProvider =
            defaultClientAuthorizationAssessmentProvider;
        // The install status the model starts from, read on the main executor while it is built, so
        // it must be quick. Empty: quickLocalInstallStatus() of the environment's configuration.
        std::function<LocalHelperInstallStatus()> initialInstallStatus;
    };

    struct Environment {
        async::Executor* mainExecutor = nullptr;
        async::Clock* clock = nullptr;                 // monotonic: the scheduler, pauses and polls
        async::Executor* utilityWork = nullptr;        // status reads, inspections, detection
        async::Executor* userInitiatedWork = nullptr;  // requests the user waits on, installs, removals
        std::function<Date()> currentDate = [] { return std::chrono::system_clock::now(); };
        const SymbolCatalog* symbols = &SymbolCatalog::standard();
        DateTextFormatter dates;
        std::optional<HelperConfigurationValues> configuration;  // empty: HelperConfiguration::current()
        std::optional<std::filesystem::path> bundlePath;         // the app bundle carrying the daemon

        // The application's: the real boot-time clock, the shared worker pools, this process's
        // configuration and bundle. All of them outlive the model.
        static Environment application(async::Executor& mainExecutor);
    };

    // Throws std::invalid_argument when a collaborator or an executor is missing.
    static std::shared_ptr<VelunorModel> make(Collaborators collaborators, Environment environment);
    ~VelunorModel();
    VelunorModel(const VelunorModel&) = delete;
    VelunorModel& operator=(const VelunorModel&) = delete;

    // ---- What the application shows and reads (on the main executor)
    const DetectionResult& detectionResult() const { return detectionResult_; }
    const HelperStatus& helperStatus() const { return helperStatus_; }
    const LocalHelperInstallStatus& helperInstallState() const { return helperInstallState_; }
    const HoldState& holdState() const { return holdState_; }
    ProtectionSetupState setupState() const { return setupState_; }
    std::optional<Date> lastSuccessfulHelperContactAt() const { return lastSuccessfulHelperContactAt_; }
    // Camera privacy is on: the daemon holds at least one target.
    bool isHolding() const { return velunor::isHolding(holdState_); }
    std::string menuBarSymbolName() const;

    // Published: protectionStatus(), trustSnapshot() and transientMessage().
    //
    // observe() subscribes to one notification for all three. It is sent on the main executor, once
    // per publication that changed any of them (or was forced), after every one of them has been
    // assigned: an observer always reads a status and a trust snapshot derived from the same state,
    // and the result text that goes with them. The returned token unsubscribes when destroyed; keep
    // it for as long as the observer may run.
    const ProtectionStatusSnapshot& protectionStatus() const { return protectionStatus_; }
    const ProtectionTrustSnapshot& trustSnapshot() const { return trustSnapshot_; }
    const std::string& transientMessage() const { return transientMessage_; }
    // Formats the date texts of what it publishes, for the view that shows them.
    const DateTextFormatter& dates() const { return environment_.dates; }
    [[nodiscard]] ObservationToken observe(std::function<void()> observer) {
        return notifier_.observe(std::move(observer));
    }
    // Replaces the one-sentence result text and publishes: a new text alone notifies.
    void setTransientMessage(std::string message);
    // Recomputes both snapshots, assigns the ones that changed (every one when forced) and notifies
    // once when anything published changed.
    void publishStatus(bool force = false);

    // Told after every successful change of protection, and when a request that failed turns out
    // to have changed it, with the source of the action.
    void setProtectionStateDidChangeObserver(ProtectionStateObserver observer) {
        protectionStateDidChangeObserver_ = std::move(observer);
    }

    // ---- Start and refresh
    // Starts presence and the refresh scheduler; a second call does nothing.
    void start();
    // Single flight: a call while one runs adds one more pass to it and returns at once; a call
    // while an action runs is deferred until the action ends.
    async::Task<void> refresh();
    // A refresh that ends with "Refreshed." when nothing is held or muted.
    async::Task<void> refreshNow();

    // ---- Actions: each returns at once while another runs, and never throws.
    async::Task<void> setCameraPrivacy(bool enabled, PrivacyActionSource source);
    async::Task<void> setMicrophoneMuted(bool muted, PrivacyActionSource source);
    async::Task<void> restoreAllAccess(PrivacyActionSource source, bool interactive);
    async::Task<void> repairProtection();
    async::Task<void> removeProtectionService();
    // The camera tile's action (the snapshot's menuPrimaryAction), decided from the state when it runs.
    async::Task<void> performMenuPrimaryAction();
    async::Task<void> togglePrivacyPreset(PrivacyPreset preset, PrivacyActionSource source);
    // Gives access back before the application quits, waiting at most 3.0 s; always ends idle.
    // Runs even while an action is under way.
    async::Task<void> restoreForTermination();

    static constexpr std::chrono::milliseconds terminationRestoreLimit{3000};

    struct PassKey {
    private:
        PassKey() = default;
        friend class VelunorModel;
    };
    VelunorModel(PassKey, Collaborators collaborators, Environment environment);

private:
    friend class VelunorModelTestAccess;

    template <typename T>
    using Attempt = model_work::Attempt<T>;
    // The look at launchd of the refresh or action under way.
    using LaunchdLook = std::shared_ptr<const LaunchdSnapshot>;

    PrivacyProtectionState protectionState() const { return {isHolding(), holdState_.micMuted}; }

    // ---- Derived presentation
    ProtectionPresentationState presentationState() const;
    ProtectionServiceDiagnostic protectionServiceDiagnostic() const;
    ProtectionStatusSnapshot makeProtectionStatusSnapshot() const;
    ProtectionTrustSnapshot makeTrustSnapshot() const;
    ProtectionStatusInputs statusInputs() const;

    // ---- Refresh steps
    static async::Task<void> runRefreshScheduler(std::weak_ptr<VelunorModel> weakModel, async::Clock* clock);
    // Re-reads install status (from `launchd`), authorization, service status and the daemon's hold state.
    async::Task<void> refreshStatus(LaunchdLook launchd);
    // The scheduler's pause after a refresh: 5 s, 15 s or 30 s.
    async::Clock::Duration refreshInterval() const;
    void applyDetectionResult(const DetectionResult& result);
    void settleSetupState();
    void notifyProtectionStateChanged(const PrivacyActionSource& source);
    HelperStatus fallbackHelperStatus() const;
    // The daemon is this bundle's as far as can be told: one that answers runs the program the bundle
    // carries (when the bundle's has a build identity), and launchd runs the job the bundle installs.
    bool serviceIsThisBundles() const;
    std::optional<std::filesystem::path> authorizationTargetURL() const;
    // What this action's or refresh's reads of the install status and the authorization found, for
    // each of its requests.
    ServiceCheck serviceCheck() const;

    // ---- Ensuring the service
    // True when the service can be used for the caller's action. Only an interactive caller may
    // install, repair or update the daemon; after an install `launchd` is a look taken since.
    async::Task<bool> ensureProtectionService(EnsureServiceOptions options, LaunchdLook& launchd);
    void handleOperationFailure(const std::exception_ptr& error);
    static bool isServiceConnectivityError(const std::exception_ptr& error);
    std::string operationFailureMessage(const std::exception_ptr& error, std::string_view fallback) const;

    // The targets to hold for a detection.
    static std::vector<TargetService> holdTargets(const DetectionResult& result);
    static bool isCameraCaptureServiceRunning(const std::vector<TargetService>& targets);

    // Awaited steps: each runs its blocking call on a work executor.
    // One look at launchd; with the console user's domain when cameras are to be detected.
    async::Task<LaunchdLook> lookAtLaunchd(bool forCameraDetection);
    async::Task<LocalHelperInstallStatus> fetchLocalInstallStatus(LaunchdLook launchd);
    async::Task<std::optional<ClientAuthorizationAssessment>> fetchAuthorizationAssessment();
    async::Task<DetectionResult> detectCameras(LaunchdLook launchd);
    async::Task<Attempt<HelperStatus>> fetchHelperStatus();
    async::Task<Attempt<HoldState>> fetchCurrentState();
    async::Task<Attempt<OperationResult>> sendHold(HoldRequest request);
    async::Task<Attempt<OperationResult>> sendRelease(std::optional<std::string> leaseID);
    async::Task<Attempt<OperationResult>> sendRestoreAll();
    async::Task<Attempt<OperationResult>> sendMicrophoneMute(bool mute);
    async::Task<Attempt<std::monostate>> runInstall();
    async::Task<Attempt<std::monostate>> runUninstall();
    async::Task<void> refreshInstallStatus(LaunchdLook launchd);
    async::Task<void> refreshAuthorizationAssessment();
    // After a request that threw; an action's source, when given, hears of a change it finds.
    async::Task<void> readDaemonStateAfterFailure(std::optional<PrivacyActionSource> source);

    // Shared pieces of the actions.
    void publish(bool somethingChanged);
    void beginBusy();
    void endBusy();
    void recordHelperContact();
    void storeHoldState(const HoldState& state);
    void storeHelperStatus(const HelperStatus& status);
    bool unauthorizedConditionHolds() const;
    void markUnauthorized();

    async::Task<void> applyPrivacyPreset(PrivacyPreset preset, PrivacyActionSource source);
    async::Task<void> holdCamera(HoldRequest request, PrivacyActionSource source);
    async::Task<void> releaseCamera(PrivacyActionSource source, bool interactive);
    void applyReleaseResult(const OperationResult& result, const PrivacyActionSource& source);
    async::Task<void> microphoneFlow(bool mute, PrivacyActionSource source);

    const HelperConfigurationValues& configuration() const { return *environment_.configuration; }

    Collaborators collaborators_;
    Environment environment_;
    ChangeNotifier notifier_;

    DetectionResult detectionResult_;
    HelperStatus helperStatus_;
    LocalHelperInstallStatus helperInstallState_;
    HoldState holdState_ = HoldState::idle();
    ProtectionSetupState setupState_ = ProtectionSetupState::idle;
    bool deferredRefreshAfterBusy_ = false;
    bool isBusy_ = false;
    // Counts the actions begun, so a refresh can tell that one began while its read was out.
    std::uint64_t actionsBegun_ = 0;
    std::optional<Date> lastSuccessfulHelperContactAt_;
    std::string transientMessage_ = "Ready.";
    ProtectionStatusSnapshot protectionStatus_;
    ProtectionTrustSnapshot trustSnapshot_ = ProtectionTrustSnapshot::initial();
    ProtectionStateObserver protectionStateDidChangeObserver_;
    async::TaskHandle refreshSchedulerTask_;
    RefreshExecutionState refreshState_;
    std::optional<ClientAuthorizationAssessment> cachedAuthorizationAssessment_;
};

}  // namespace velunor
