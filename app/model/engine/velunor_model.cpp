/*
 * Drives the protection model on its main executor, handing every blocking step (launchd
 * snapshots, file and authorization checks, daemon requests, installer calls) to utility or
 * user-initiated workers through runOn and attemptOn. A scheduler task refreshes repeatedly: one
 * launchd look feeds camera detection and the install status, then the authorization assessment,
 * the daemon status and the hold state are read. Every stored change goes through publish, which
 * rebuilds the status snapshot and then the trust snapshot and notifies observers once.
 * ensureProtectionService decides whether the daemon must be installed, updated or repaired, runs
 * the installer and polls until the daemon answers or the limit passes.
 */
#include "app/model/engine/velunor_model.h"

#include <stdexcept>
#include <system_error>

#include "app/async/background.h"
#include "app/async/sleep.h"
#include "app/model/engine/failure_messages.h"
#include "app/model/engine/model_work.h"
#include "platform/bundle_info.h"
#include "platform/file_checks.h"
#include "system/camera_detection_engine.h"

namespace velunor {

using namespace std::chrono_literals;
using model_work::attemptOn;
using model_work::runOn;

namespace {

// After an install the status is polled for at most this long from the poll's start; with 200 ms
// pauses that is about twenty reads when each returns at once.
constexpr auto installPollLimit = 4000ms;
constexpr auto installPollPause = 200ms;

// Shared by fallbackHelperStatus and markUnauthorized, so both paths show the same sentence.
const char* const unauthorizedServiceMessage =
    "This app copy is not authorized to control the installed protection service.";

}  // namespace

// ---- Defaults

LaunchdSnapshot defaultLaunchdSnapshotProvider(const std::string& daemonLabel, bool withConsoleUserDomain) {
    // Asks only about the daemon's label; the console user domain is included when the caller asks
    // for it.
    return LaunchctlInspector::shared().snapshot({daemonLabel}, withConsoleUserDomain);
}

DetectionResult defaultCameraDetectionProvider(bool allowNonBuiltIn, const LaunchdSnapshot& launchd) {
    return CameraDetectionEngine::detect(allowNonBuiltIn, LaunchctlInspector::serviceStates(launchd));
}

ClientAuthorizationAssessment defaultClientAuthorizationAssessmentProvider(
    const std::optional<std::filesystem::path>& helperExecutable) {
    return assessOwnAuthorization(helperExecutable);
}

LocalHelperInstallStatus quickLocalInstallStatus(const HelperConfigurationValues& configuration,
                                                 const std::optional<std::filesystem::path>& bundlePath) {
    LocalHelperInstallStatus status;
    // Passed to exists so a failing check reads as not installed instead of throwing.
    std::error_code ignored;
    status.binaryInstalled = platform::isExecutableFile(configuration.helperInstallPath);
    status.plistInstalled = std::filesystem::exists(configuration.launchdPlistPath, ignored);
    status.sourceBinaryAvailable =
        bundlePath && platform::isExecutableFile(configuration.embeddedHelperURL(*bundlePath));
    // Comparing the two executables means reading both; that waits for the first full status read.
    status.binaryCurrent = status.sourceBinaryAvailable ? false : status.binaryInstalled;
    return status;
}

bool isUserInitiated(const PrivacyActionSource& source) {
    // Only menu and hotkey sources count; every other source kind returns false.
    return source.as<PrivacyActionSource::Menu>() != nullptr || source.as<PrivacyActionSource::Hotkey>() != nullptr;
}

VelunorModel::Environment VelunorModel::Environment::application(async::Executor& mainExecutor) {
    Environment environment;
    environment.mainExecutor = &mainExecutor;
    environment.clock = &async::BootTimeClock::shared();
    environment.utilityWork = &async::BackgroundPool::shared(async::WorkPriority::utility);
    environment.userInitiatedWork = &async::BackgroundPool::shared(async::WorkPriority::userInitiated);
    environment.configuration = HelperConfiguration::current();
    environment.bundlePath = platform::mainBundlePath();
    return environment;
}

// ---- Construction

std::shared_ptr<VelunorModel> VelunorModel::make(Collaborators collaborators, Environment environment) {
    // The only way to build a model: the constructor needs a PassKey, and the model must live in a
    // shared_ptr because refreshes use shared_from_this and weak_from_this.
    if (!collaborators.helperClient || !collaborators.installer || !collaborators.trustStore ||
        !collaborators.launchdSnapshotProvider || !collaborators.cameraDetectionProvider ||
        !collaborators.clientAuthorizationAssessmentProvider) {
        throw std::invalid_argument(
            "VelunorModel needs a service client, an installer, a trust store and its three providers");
    }
    if (!environment.mainExecutor || !environment.clock || !environment.utilityWork || !environment.userInitiatedWork ||
        !environment.currentDate || !environment.symbols) {
        throw std::invalid_argument(
            "VelunorModel needs a main executor, a clock, work executors, a date source and symbols");
    }
    return std::make_shared<VelunorModel>(PassKey{}, std::move(collaborators), std::move(environment));
}

VelunorModel::VelunorModel(PassKey, Collaborators collaborators, Environment environment)
    : collaborators_(std::move(collaborators)), environment_(std::move(environment)) {
    // An environment without a configuration takes the current one.
    if (!environment_.configuration) environment_.configuration = HelperConfiguration::current();
    // A placeholder with the "Setup needed." message until the first status read replaces it.
    helperStatus_ = HelperStatus{false, false, std::nullopt, configuration().launchdLabel, "Setup needed."};
    detectionResult_.notes = {"Scanning cameras..."};
    // A supplied initial status wins; otherwise only quick file checks run, with no launchd look.
    helperInstallState_ = collaborators_.initialInstallStatus
                              ? collaborators_.initialInstallStatus()
                              : quickLocalInstallStatus(configuration(), environment_.bundlePath);
    // Restores the last contact time kept from an earlier launch.
    lastSuccessfulHelperContactAt_ = collaborators_.trustStore->lastVerifiedAt();
    // Status first: the trust snapshot reads the diagnostic of the status just assigned.
    protectionStatus_ = makeProtectionStatusSnapshot();
    trustSnapshot_ = makeTrustSnapshot();
}

// The scheduler holds only a weak pointer, so the model can die while it sleeps; cancelling ends
// that task at once.
VelunorModel::~VelunorModel() { refreshSchedulerTask_.cancel(); }

// ---- Start and refresh

// The scheduler: one refresh, then a pause measured from its end, for as long as the model lives
// and the task is not cancelled. It holds the model only while a refresh runs.
async::Task<void> VelunorModel::runRefreshScheduler(std::weak_ptr<VelunorModel> weakModel, async::Clock* clock) {
    // The first refresh runs immediately, without a pause.
    if (auto model = weakModel.lock()) {
        co_await model->refresh();
    } else {
        co_return;
    }
    while (true) {
        if (co_await async::isCancelled()) co_return;
        async::Clock::Duration interval;
        if (auto model = weakModel.lock()) {
            // The interval is recomputed each round, so a new hold or presentation state changes
            // the next pause.
            interval = model->refreshInterval();
        } else {
            co_return;
        }
        co_await async::sleepUntil(*clock, clock->now() + interval);  // cancellation ends it early
        if (co_await async::isCancelled()) co_return;
        // Locked again after the sleep: the model may have been destroyed meanwhile, and that ends
        // the loop.
        auto model = weakModel.lock();
        if (!model) co_return;
        co_await model->refresh();
    }
}

void VelunorModel::start() {
    // Calling start again does nothing once the scheduler exists.
    if (refreshSchedulerTask_.isValid()) return;
    collaborators_.helperClient->startPresence();
    refreshSchedulerTask_ =
        async::spawn(*environment_.mainExecutor, runRefreshScheduler(weak_from_this(), environment_.clock));
}

async::Task<void> VelunorModel::refresh() {
    // Keeps the model alive across the awaits below even if its last other owner lets go.
    auto keepAlive = shared_from_this();
    // Calls made while a refresh runs only mark pending and return; the running loop does one more
    // pass. Example: three calls during one pass cause one extra pass, not three.
    if (refreshState_.inFlight) {
        refreshState_.pending = true;
        co_return;
    }
    refreshState_.inFlight = true;
    while (true) {
        if (isBusy_) {
            // The busy action's end is what reads the deferred flag; this pass does nothing.
            deferredRefreshAfterBusy_ = true;  // no detection and no status read while an action runs
        } else {
            // One look at launchd answers both the detection and the install status.
            auto launchd = co_await lookAtLaunchd(true);
            auto detection = co_await detectCameras(launchd);
            applyDetectionResult(detection);
            co_await refreshStatus(launchd);
        }
        if (!refreshState_.pending) break;
        refreshState_.pending = false;
    }
    refreshState_.inFlight = false;
}

async::Task<void> VelunorModel::refreshNow() {
    auto keepAlive = shared_from_this();
    co_await refresh();
    if (!holdsOrMutes(holdState_)) setTransientMessage("Refreshed.");
}

async::Task<void> VelunorModel::refreshStatus(LaunchdLook launchd) {
    auto keepAlive = shared_from_this();
    const bool wasReachable = helperStatus_.reachable;
    const HoldState previousHold = holdState_;

    // Install status and authorization come first because serviceCheck, captured by the status and
    // state requests, reads launchdLoaded and the cached assessment they set.
    co_await refreshInstallStatus(launchd);
    co_await refreshAuthorizationAssessment();

    auto status = co_await fetchHelperStatus();
    if (status.value) {
        storeHelperStatus(*status.value);
        // Contact is recorded only when the daemon says it is reachable.
        if (helperStatus_.reachable) recordHelperContact();
    } else {
        storeHelperStatus(fallbackHelperStatus());
    }

    // Sent whatever the status read found.
    const auto actionsBefore = actionsBegun_;
    auto state = co_await fetchCurrentState();
    // An action begun meanwhile may have been answered before this read's answer arrived, so the
    // read may tell what the action undid: the action's own answer stands.
    const bool overtaken = actionsBegun_ != actionsBefore;
    if (state.value) {
        if (!overtaken) storeHoldState(*state.value);
        // Recorded even when overtaken: the daemon did answer.
        recordHelperContact();
    } else {
        // A failed state read overrides a successful status read with the status derived from the
        // install state.
        storeHelperStatus(fallbackHelperStatus());
        // A stale idle-looking state is dropped only once the daemon was already gone before this
        // refresh; a hold or mute the model last saw is kept, so the user sees control is lost.
        if (!wasReachable && !holdsOrMutes(previousHold)) {
            storeHoldState(HoldState::idle());
        }
    }

    // Run after both reads so readiness sees the final status.
    settleSetupState();

    const auto& install = helperInstallState_;
    // A leftover raw signal failure message is replaced only when the service is reachable, fully
    // installed, enabled and nothing is held or muted.
    if (helperStatus_.reachable && install.binaryInstalled && install.plistInstalled && !install.launchdDisabled &&
        !holdsOrMutes(holdState_) && isLowLevelSignalFailure(transientMessage_)) {
        setTransientMessage("Ready.");
    }
}

async::Clock::Duration VelunorModel::refreshInterval() const {
    // Example: while protecting, 5 s; otherwise recovery needed 5 s, setup needed or degraded 15
    // s, anything else 30 s.
    if (isProtecting(holdState_)) return 5s;
    switch (presentationState()) {
        case ProtectionPresentationState::recoveryNeeded: return 5s;
        case ProtectionPresentationState::setupNeeded:
        case ProtectionPresentationState::degraded: return 15s;
        default: return 30s;
    }
}

// ---- Publication and small shared steps

void VelunorModel::publishStatus(bool force) { publish(force); }

void VelunorModel::setTransientMessage(std::string message) {
    // A changed message forces publish to reassign and notify even when both snapshots compare
    // equal.
    const bool changed = message != transientMessage_;
    transientMessage_ = std::move(message);
    publish(changed);
}

// Every published value is assigned before the one notification goes out, so no observer sees a
// status snapshot without the trust snapshot derived with it.
void VelunorModel::publish(bool somethingChanged) {
    bool changed = somethingChanged;
    auto status = makeProtectionStatusSnapshot();
    if (somethingChanged || status != protectionStatus_) {
        protectionStatus_ = std::move(status);
        changed = true;
    }
    // Built only now: it reads the diagnostic of the status snapshot just assigned.
    auto trust = makeTrustSnapshot();
    if (somethingChanged || trust != trustSnapshot_) {
        trustSnapshot_ = std::move(trust);
        changed = true;
    }
    if (changed) notifier_.notify();
}

void VelunorModel::applyDetectionResult(const DetectionResult& result) {
    // An equal result publishes nothing.
    if (result == detectionResult_) return;
    detectionResult_ = result;
    publishStatus();
}

void VelunorModel::settleSetupState() {
    if (setupState_ == ProtectionSetupState::preparing) return;  // an install owns it until it ends
    const auto& install = helperInstallState_;
    // Ready needs a reachable daemon, both files, launchd not disabled and a service from this
    // bundle; anything else is needsAttention.
    setupState_ = helperStatus_.reachable && install.binaryInstalled && install.plistInstalled &&
                          !install.launchdDisabled && serviceIsThisBundles()
                      ? ProtectionSetupState::ready
                      : ProtectionSetupState::needsAttention;
    // Called unconditionally; publish itself notifies only when a snapshot differs.
    publishStatus();
}

void VelunorModel::notifyProtectionStateChanged(const PrivacyActionSource& source) {
    // With no observer set this is a no-op.
    if (!protectionStateDidChangeObserver_) return;
    protectionStateDidChangeObserver_(source, PrivacyProtectionState{isHolding(), holdState_.micMuted});
}

HelperStatus VelunorModel::fallbackHelperStatus() const {
    const auto& install = helperInstallState_;
    HelperStatus status{true, false, std::nullopt, configuration().launchdLabel, std::nullopt};
    // Checked in order: missing files, unauthorized, disabled, not loaded, not responding.
    // Example: both files present, launchd loaded and the assessment has no mode gives the
    // unauthorized message even if launchd is also disabled; with only one file present installed
    // is true and the message is "Setup needed."
    if (!install.binaryInstalled || !install.plistInstalled) {
        status.installed = install.binaryInstalled || install.plistInstalled;
        status.message = "Setup needed.";
    } else if (install.launchdLoaded && cachedAuthorizationAssessment_ && !cachedAuthorizationAssessment_->mode) {
        status.message = unauthorizedServiceMessage;
    } else if (install.launchdDisabled) {
        status.message = "Protection service is disabled in launchd.";
    } else if (!install.launchdLoaded) {
        status.message = "Protection service is not running.";
    } else {
        status.message = "Protection service is not responding.";
    }
    return status;
}

bool VelunorModel::serviceIsThisBundles() const {
    const auto& install = helperInstallState_;
    // An outdated launchd job is never this bundle's service.
    if (install.launchdJobOutdated) return false;
    // True when the daemon is unreachable or no source build ID is known; otherwise the build IDs
    // must match. Example: source build "a", daemon reports "b": false.
    return !helperStatus_.reachable || !install.sourceBuildID || helperStatus_.programBuildID == install.sourceBuildID;
}

std::optional<std::filesystem::path> VelunorModel::authorizationTargetURL() const {
    const auto& install = helperInstallState_;
    // The bundle path is passed only when the bundle holds its own helper binary.
    return configuration().helperExecutableURL(install.binaryInstalled,
                                               install.sourceBinaryAvailable ? environment_.bundlePath : std::nullopt);
}

ServiceCheck VelunorModel::serviceCheck() const {
    return {helperInstallState_.launchdLoaded, cachedAuthorizationAssessment_};
}

void VelunorModel::recordHelperContact() {
    // At the precision the trust store keeps, so a later launch starts from this very time.
    const Date now = std::chrono::floor<platform::DefaultsDate::duration>(environment_.currentDate());
    lastSuccessfulHelperContactAt_ = now;
    publishStatus();
    // The store only queues the write; the caller is not blocked.
    collaborators_.trustStore->setLastVerifiedAt(now);
}

void VelunorModel::storeHoldState(const HoldState& state) {
    // An equal state publishes nothing; storeHelperStatus does the same.
    if (state == holdState_) return;
    holdState_ = state;
    publishStatus();
}

void VelunorModel::storeHelperStatus(const HelperStatus& status) {
    if (status == helperStatus_) return;
    helperStatus_ = status;
    publishStatus();
}

// ---- Awaited steps

async::Task<VelunorModel::LaunchdLook> VelunorModel::lookAtLaunchd(bool forCameraDetection) {
    // Provider and label are copied into the job, so the worker never touches the model.
    auto job = [provider = collaborators_.launchdSnapshotProvider, label = configuration().launchdLabel,
                forCameraDetection] {
        // The snapshot is shared and const, so later steps read the same look without copying it.
        return std::make_shared<const LaunchdSnapshot>(provider(label, forCameraDetection));
    };
    co_return co_await runOn(*environment_.utilityWork, job);
}

async::Task<LocalHelperInstallStatus> VelunorModel::fetchLocalInstallStatus(LaunchdLook launchd) {
    auto job = [installer = collaborators_.installer, launchd] { return installer->localInstallStatus(*launchd); };
    co_return co_await runOn(*environment_.utilityWork, job);
}

async::Task<std::optional<ClientAuthorizationAssessment>> VelunorModel::fetchAuthorizationAssessment() {
    std::optional<ClientAuthorizationAssessment> assessment;
    // With no target path the result stays nullopt, and refreshAuthorizationAssessment stores
    // that, clearing an earlier assessment.
    if (auto target = authorizationTargetURL()) {
        auto job = [provider = collaborators_.clientAuthorizationAssessmentProvider, target] {
            return provider(target);
        };
        assessment = co_await runOn(*environment_.utilityWork, job);
    }
    co_return assessment;
}

async::Task<void> VelunorModel::refreshInstallStatus(LaunchdLook launchd) {
    auto status = co_await fetchLocalInstallStatus(std::move(launchd));
    if (status == helperInstallState_) co_return;
    helperInstallState_ = status;
    publishStatus();
}

async::Task<void> VelunorModel::refreshAuthorizationAssessment() {
    auto assessment = co_await fetchAuthorizationAssessment();
    if (assessment == cachedAuthorizationAssessment_) co_return;
    cachedAuthorizationAssessment_ = std::move(assessment);  // an absent result too
    publishStatus();
}

async::Task<DetectionResult> VelunorModel::detectCameras(LaunchdLook launchd) {
    // Detection always runs with non-built-in cameras not allowed.
    auto job = [provider = collaborators_.cameraDetectionProvider, launchd] { return provider(false, *launchd); };
    co_return co_await runOn(*environment_.utilityWork, job);
}

async::Task<model_work::Attempt<HelperStatus>> VelunorModel::fetchHelperStatus() {
    // serviceCheck is taken here, on the model's executor, when the job is made; each request
    // below does the same.
    auto job = [client = collaborators_.helperClient, check = serviceCheck()] { return client->status(check); };
    co_return co_await attemptOn(*environment_.utilityWork, job);
}

async::Task<model_work::Attempt<HoldState>> VelunorModel::fetchCurrentState() {
    auto job = [client = collaborators_.helperClient, check = serviceCheck()] { return client->currentState(check); };
    co_return co_await attemptOn(*environment_.utilityWork, job);
}

async::Task<model_work::Attempt<OperationResult>> VelunorModel::sendHold(HoldRequest request) {
    auto job = [client = collaborators_.helperClient, request, check = serviceCheck()] {
        return client->hold(request, check);
    };
    // Actions run on user-initiated workers, reads on utility workers.
    co_return co_await attemptOn(*environment_.userInitiatedWork, job);
}

async::Task<model_work::Attempt<OperationResult>> VelunorModel::sendRelease(std::optional<std::string> leaseID) {
    auto job = [client = collaborators_.helperClient, leaseID, check = serviceCheck()] {
        return client->release(leaseID, check);
    };
    co_return co_await attemptOn(*environment_.userInitiatedWork, job);
}

async::Task<model_work::Attempt<OperationResult>> VelunorModel::sendRestoreAll() {
    auto job = [client = collaborators_.helperClient, check = serviceCheck()] { return client->restoreAll(check); };
    co_return co_await attemptOn(*environment_.userInitiatedWork, job);
}

async::Task<model_work::Attempt<OperationResult>> VelunorModel::sendMicrophoneMute(bool mute) {
    auto job = [client = collaborators_.helperClient, mute, check = serviceCheck()] {
        return mute ? client->muteMic(check) : client->unmuteMic(check);
    };
    co_return co_await attemptOn(*environment_.userInitiatedWork, job);
}

// The administrator prompt may stay open for minutes: user-initiated work, never the main executor.
async::Task<model_work::Attempt<std::monostate>> VelunorModel::runInstall() {
    auto job = [installer = collaborators_.installer] { installer->install(); };
    co_return co_await attemptOn(*environment_.userInitiatedWork, job);
}

async::Task<model_work::Attempt<std::monostate>> VelunorModel::runUninstall() {
    auto job = [installer = collaborators_.installer] { installer->uninstall(); };
    co_return co_await attemptOn(*environment_.userInitiatedWork, job);
}

// A request that threw may still have reached the daemon (a time-out, a lost reply), so its state
// is read again at once rather than left as the model last saw it.
async::Task<void> VelunorModel::readDaemonStateAfterFailure(std::optional<PrivacyActionSource> source) {
    const auto before = protectionState();
    auto state = co_await fetchCurrentState();
    // When this read fails too, the model's state is left as it was.
    if (!state.value) co_return;
    // Stored even when nothing changed, so the contact time is still recorded.
    storeHoldState(*state.value);
    recordHelperContact();
    // The request took effect after all (a hold that timed out on our side, say): the change is
    // as real as one that was answered.
    if (source && protectionState() != before) notifyProtectionStateChanged(*source);
}

// ---- Ensuring the service

bool VelunorModel::unauthorizedConditionHolds() const {
    const auto& install = helperInstallState_;
    // Needs both files, a loaded job and an assessment that is present with no mode; an absent
    // assessment never counts.
    return install.binaryInstalled && install.plistInstalled && install.launchdLoaded &&
           cachedAuthorizationAssessment_ && !cachedAuthorizationAssessment_->mode;
}

void VelunorModel::markUnauthorized() {
    storeHelperStatus(
        HelperStatus{true, false, std::nullopt, configuration().launchdLabel, unauthorizedServiceMessage});
    // storeHelperStatus may publish before setupState_ changes, so a second publish carries the
    // new setup state.
    setupState_ = ProtectionSetupState::needsAttention;
    publishStatus();
}

async::Task<bool> VelunorModel::ensureProtectionService(EnsureServiceOptions options, LaunchdLook& launchd) {
    auto keepAlive = shared_from_this();
    // The bindings follow the member order of EnsureServiceOptions.
    const auto [interactive, forceReinstall, updateIfOutdated, givesAccessBack] = options;
    // The caller's launchd look is used here; it is replaced only after an install.
    co_await refreshInstallStatus(launchd);
    co_await refreshAuthorizationAssessment();

    // An unauthorized copy never starts an install: checked before the service is even asked.
    if (unauthorizedConditionHolds()) {
        markUnauthorized();
        if (interactive) setTransientMessage("Unauthorized app copy.");
        co_return false;
    }

    const auto& install = helperInstallState_;
    // A caller that may update the daemon updates one other than the bundle's: an installed file that
    // differs, or (known once it answers) an earlier program or job still running.
    bool outdated =
        install.binaryInstalled && updateIfOutdated && install.sourceBinaryAvailable && !install.binaryCurrent;

    auto status = co_await fetchHelperStatus();
    if (status.error) {
        // Only connectivity errors change the status; either way the code goes on to the install
        // path when interactive.
        handleOperationFailure(status.error);
    } else {
        storeHelperStatus(*status.value);
        if (helperStatus_.reachable) {
            recordHelperContact();
            const bool thisBundles = serviceIsThisBundles();
            // Once the daemon answers, a service that is not this bundle's also counts as
            // outdated, but only for a caller that may update.
            outdated = outdated || (updateIfOutdated && install.sourceBinaryAvailable && !thisBundles);
            // launchdLoaded is not tested: reachability stands for it.
            if (install.binaryInstalled && install.plistInstalled && !install.launchdDisabled && !forceReinstall &&
                !outdated) {
                // The daemon serves and may not be updated: settleSetupState marks needsAttention
                // because the service is not this bundle's, yet the call succeeds.
                if (!thisBundles) {
                    // An earlier daemon still serves a caller that may not update it.
                    settleSetupState();
                    co_return true;
                }
                setupState_ = ProtectionSetupState::ready;
                publishStatus();
                if (interactive) setTransientMessage("Service verified.");
                co_return true;
            }
            // Giving access back never waits for a repair the daemon does not need to answer.
            if (givesAccessBack && !forceReinstall) co_return true;
        }
    }

    // A non-interactive caller never installs; it only records that attention is needed.
    if (!interactive) {
        setupState_ = ProtectionSetupState::needsAttention;
        publishStatus();
        co_return false;
    }

    // Preparing keeps settleSetupState from overwriting the state until one of the outcomes below
    // sets it.
    setupState_ = ProtectionSetupState::preparing;
    publishStatus();
    bool freshSetup = false;
    std::string progress;
    // Example: both files present, no forced reinstall and outdated gives "Updating protection
    // service..."; only missing files mark a fresh setup.
    if (!install.binaryInstalled || !install.plistInstalled) {
        progress = "Setting up...";
        freshSetup = true;
    } else if (forceReinstall) {
        progress = "Reinstalling...";
    } else if (outdated) {
        progress = "Updating protection service...";
    } else {
        progress = "Repairing...";
    }
    setTransientMessage(progress);

    std::exception_ptr failure;
    HelperStatus polled;
    auto installed = co_await runInstall();
    // The install changed launchd (or may have, when it failed): what follows looks again.
    launchd = co_await lookAtLaunchd(launchd->consoleUID.has_value());
    if (installed.error) {
        failure = installed.error;
    } else {
        // Presence is restarted only after a successful install.
        collaborators_.helperClient->restartPresence();
        co_await refreshInstallStatus(launchd);
        // The executable just changed, so this copy's authorization is assessed against the new one.
        co_await refreshAuthorizationAssessment();
        // Rechecked against the new executable, so an unauthorized copy stops here without
        // polling.
        if (unauthorizedConditionHolds()) {
            markUnauthorized();
            setTransientMessage("Installed but unauthorized. Use a signed app copy.");
            co_return false;
        }

        // Measured on the model's clock, so a test clock controls the poll.
        const auto deadline = environment_.clock->now() + installPollLimit;
        while (true) {
            auto read = co_await fetchHelperStatus();
            if (read.error) {
                failure = read.error;
                break;
            }
            polled = *read.value;
            if (polled.reachable) recordHelperContact();
            // An unreachable answer before the deadline waits and reads again; a reachable answer
            // or a passed deadline ends the loop, and a read that throws ends it as a failure.
            if (!polled.reachable && environment_.clock->now() < deadline) {
                co_await async::sleepFor(*environment_.clock, installPollPause);
                continue;
            }
            break;
        }
    }

    if (failure) {
        // Files are read again so the fallback status reflects what the failed install left.
        co_await refreshInstallStatus(launchd);
        storeHelperStatus(fallbackHelperStatus());
        setupState_ = ProtectionSetupState::needsAttention;
        publishStatus();
        setTransientMessage(installerErrorMessage(failure));
        co_return false;
    }

    // After the deadline the last unreachable answer is what gets stored.
    storeHelperStatus(polled);
    if (polled.reachable) {
        setupState_ = ProtectionSetupState::ready;
        publishStatus();
        // The message follows the same order as the progress message chosen before the install.
        if (freshSetup)
            setTransientMessage("Setup complete.");
        else if (forceReinstall)
            setTransientMessage("Reinstalled and verified.");
        else if (outdated)
            setTransientMessage("Service updated.");
        else
            setTransientMessage("Repair complete.");
        co_return true;
    }
    setupState_ = ProtectionSetupState::needsAttention;
    publishStatus();
    setTransientMessage("Still unavailable. Repair again or reinstall the app.");
    co_return false;
}

void VelunorModel::handleOperationFailure(const std::exception_ptr& error) {
    // Other errors leave the status and setup state untouched.
    if (!isServiceConnectivityError(error)) return;
    storeHelperStatus(fallbackHelperStatus());
    setupState_ = ProtectionSetupState::needsAttention;
    publishStatus();
}

bool VelunorModel::isServiceConnectivityError(const std::exception_ptr& error) {
    // A null error is never a connectivity error.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const HelperClientError&) {
        return true;
    } catch (...) {}
    // Any other error has no kind of ours: its words tell.
    const std::string text = lowercasedText(errorDescription(error));
    for (const char* words : {"unavailable", "not responding", "too long to respond", "timed out", "invalid response",
                              "not authorized to control"}) {
        if (text.find(words) != std::string::npos) return true;
    }
    return false;
}

std::string VelunorModel::operationFailureMessage(const std::exception_ptr& error, std::string_view fallback) const {
    // Protection counts as active exactly when isProtecting says so for the current hold state.
    return velunor::operationFailureMessage(error, fallback, isProtecting(holdState_));
}

}  // namespace velunor
