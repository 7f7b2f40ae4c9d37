// Ensuring the protection service before an action: when it is ready, when it may be installed,
// repaired or updated, how long the model waits for the daemon afterwards, and what each failure says.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/service/helper_client_error.h"
#include "tests/support/model_harness.h"

using namespace velunor;
using namespace velunor::testing;
using namespace std::chrono_literals;

namespace {

using Install = LocalHelperInstallStatus;
const Install healthy = FakeProtectionServiceInstaller::healthy();
// Every field left out of these designated initializers keeps its default. Here `binaryCurrent`
// stays at its default while `disabled` and `notLoaded` set it true. In the table only an
// update-allowed call installs over this status; the other calls verify it as it stands or, when
// the call is automatic, leave it needing attention.
const Install outdated{
    .binaryInstalled = true, .plistInstalled = true, .launchdLoaded = true, .sourceBinaryAvailable = true};
// Only the binary and its source are present: no job file and nothing loaded. `ensure` therefore
// reports the client as not installed, and the table expects the setup wording ("Setting up...",
// "Setup complete.") rather than repair.
const Install plistMissing{.binaryInstalled = true, .sourceBinaryAvailable = true};
// Used where an install has to start from scratch, and as the starting point of every failing
// install in the installer-error test.
const Install nothing = FakeProtectionServiceInstaller::absent();
// Installed, loaded and current, but disabled in launchd. A plain interactive call still repairs
// it with one install, while a call that gives access back accepts it as long as the daemon
// answers.
const Install disabled{.binaryInstalled = true,
                       .plistInstalled = true,
                       .launchdLoaded = true,
                       .launchdDisabled = true,
                       .sourceBinaryAvailable = true,
                       .binaryCurrent = true};
// Current files with the job left unloaded, so an unauthorized assessment does not end the call
// before the status read. The table row and the re-assessment test depend on that.
const Install notLoaded{
    .binaryInstalled = true, .plistInstalled = true, .sourceBinaryAvailable = true, .binaryCurrent = true};
// Healthy, and the bundle's daemon is the build "new".
const Install carryingNew = [] {
    // A copy of `healthy`, so the only difference is the build the bundle carries. That build is
    // what an install hands to the client as its running program.
    auto install = healthy;
    // Matches the default `runningBuild` of a Scenario, so a row that leaves `runningBuild` alone
    // sees the bundle's own build running and needs no update.
    install.sourceBuildID = "new";
    return install;
}();
// launchd still runs the job by an earlier definition.
const Install earlierJob = [] {
    // Built on `carryingNew` rather than `healthy`, so that after an install `ensure` switches the
    // installer to `carryingNew` with the flag cleared.
    auto install = carryingNew;
    install.launchdJobOutdated = true;
    return install;
}();

using Call = EnsureServiceOptions;
// Interactive only. The update, forced-reinstall and give-back options stay at their defaults; the
// table derives its other calls from this one.
const Call userCall{.interactive = true};

// The rows build this positionally, so the field order is part of the table's format: name,
// install, reachable, assessment, call, answersOnRead, runningBuild.
struct Scenario {
    const char* name;
    Install install = healthy;
    bool reachable = true;
    // Rows that test authorization swap in `unauthorizedAssessment()`; every other row keeps this
    // value.
    ClientAuthorizationAssessment assessment = authorizedAssessment();
    Call call = userCall;
    // After an install: the status read (1-based) at which the daemon first answers; 0: never.
    int answersOnRead = 1;
    // The build the daemon runs until an install puts the bundle's in its place.
    std::optional<std::string> runningBuild = "new";
};

// Everything one `ensure` run leaves behind: the awaited result, the model's visible state, the
// fakes' call counters and the time elapsed on the harness clock.
struct Outcome {
    bool result = false;
    ProtectionSetupState setupState = ProtectionSetupState::idle;
    std::string message;
    std::string progress;  // the text shown while the install ran
    int installs = 0;
    int statusReads = 0;  // the service's status, before and after an install
    int presenceRestarts = 0;
    double secondsWaited = 0;
};

// Wires the fakes from the scenario, then runs the model's `ensureProtectionService` on the main
// executor until it finishes. Only after that does it read back the model, installer and client.
Outcome ensure(ModelHarness& h, const Scenario& s) {
    h.installer->setStatus(s.install);
    // The client counts as installed only when both the binary and the job file exist. For
    // `plistMissing` that means the model starts from "not installed".
    h.client->setInstalled(s.install.binaryInstalled && s.install.plistInstalled);
    h.client->setReachable(s.reachable);
    h.client->setProgramBuildID(s.runningBuild);
    // After an install the installer reports `carryingNew` when the scenario carried a bundle
    // build and `healthy` otherwise. This is the status that an install leaves behind.
    h.installer->setStatusAfterInstall(s.install.sourceBuildID ? carryingNew : healthy);
    h.setAssessment(s.assessment);
    // The counter lives on the heap because the install callback and the status callback each hold
    // their own copy of the lambda state, yet both must count the same reads.
    auto readsAfterInstall = std::make_shared<int>(0);
    // The install callback models a fresh daemon: installed but silent, and running the bundle's
    // build. A status hook then turns it reachable on a chosen read.
    h.installer->setOnInstall([&h, s, readsAfterInstall] {
        h.client->setInstalled(true);
        h.client->setReachable(false);
        h.client->setProgramBuildID(s.install.sourceBuildID);
        h.client->setOnCall([&h, s, readsAfterInstall](ServiceCall call) {
            // Only status reads made after the install are counted. With `answersOnRead` = 3,
            // reads 1 and 2 find it silent and read 3 finds it answering. With 0 the
            // pre-incremented counter starts at 1 and never equals 0, so the daemon never answers.
            if (call == ServiceCall::status && ++*readsAfterInstall == s.answersOnRead) h.client->setReachable(true);
        });
    });
    // `build` comes after all configuration so the model starts from the scenario's status.
    auto& model = h.build();

    Outcome outcome;
    // The coroutine captures nothing and takes references. `outcome` outlives the handle because
    // the loop below runs the task to completion before returning.
    auto task = [](VelunorModel& model, Call call, bool& result) -> async::Task<void> {
        result = co_await inside(model).ensureProtectionService(call);
    };
    const auto start = h.clock.now();
    auto handle = async::spawn(h.main, task(model, s.call, outcome.result));
    // The `userInitiated` queue is held back, so an install queued there is still pending. The
    // transient message at that moment is the progress text. If nothing is pending, no install was
    // queued and `progress` stays empty.
    h.settleExcept(h.userInitiated);
    if (h.userInitiated.pendingCount() > 0) outcome.progress = model.transientMessage();
    // 50 steps of 100 ms give the task 5 simulated seconds, more than the 4-second poll deadline.
    // A task still running after that fails the check below.
    for (int step = 0; step < 50 && !handle.isDone(); ++step) h.advance(100ms);
    EXPECT_TRUE(handle.isDone());

    outcome.setupState = model.setupState();
    outcome.message = model.transientMessage();
    outcome.installs = h.installer->installs();
    // This counts every status read, including the one before any install. An install that answers
    // at once therefore shows 2 reads.
    outcome.statusReads = h.client->count(ServiceCall::status);
    outcome.presenceRestarts = h.client->presenceRestarts();
    // The time comes from the harness clock, so it measures only the simulated sleeps.
    outcome.secondsWaited = std::chrono::duration<double>(h.clock.now() - start).count();
    return outcome;
}

// Mirrors `Outcome` without restarts and time. The loop checks restarts against installs, and time
// has its own test.
struct Expected {
    bool result;
    ProtectionSetupState setupState;
    std::string message;
    std::string progress;
    int installs;
    int statusReads;
};

TEST(EnsureServiceTest, ScenarioTable) {
    const Call interactive = userCall;
    const Call updating{.interactive = true, .updateIfOutdated = true};
    const Call forced{.interactive = true, .forceReinstall = true};
    // Not interactive but allowed to update. This stands for a call the user did not start.
    const Call automatic{.updateIfOutdated = true};
    const Call givingBack{.interactive = true, .givesAccessBack = true};
    struct Row {
        Scenario scenario;
        Expected expected;
    };
    // Positional rows: the scenario, then the result, setup state, message, progress text,
    // installs and status reads. In "never reachable", 22 reads are 1 before the install plus 21
    // poll reads taken 0.2 s apart from 0.0 s through 4.0 s inclusive. In "third read", 4 reads
    // are 1 before plus 3 during the poll.
    const std::vector<Row> rows = {
        {{"healthy", healthy, true, authorizedAssessment(), interactive},
         {true, ProtectionSetupState::ready, "Service verified.", "", 0, 1}},
        {{"healthy, not started by the user", healthy, true, authorizedAssessment(), automatic},
         {true, ProtectionSetupState::ready, "Ready.", "", 0, 1}},
        {{"outdated, update allowed", outdated, true, authorizedAssessment(), updating},
         {true, ProtectionSetupState::ready, "Service updated.", "Updating protection service...", 1, 2}},
        {{"outdated, no update asked", outdated, true, authorizedAssessment(), interactive},
         {true, ProtectionSetupState::ready, "Service verified.", "", 0, 1}},
        {{"outdated, automation cannot update", outdated, true, authorizedAssessment(), automatic},
         {false, ProtectionSetupState::needsAttention, "Ready.", "", 0, 1}},
        {{"forced reinstall of a healthy service", healthy, true, authorizedAssessment(), forced},
         {true, ProtectionSetupState::ready, "Reinstalled and verified.", "Reinstalling...", 1, 2}},
        {{"job file missing", plistMissing, false, authorizedAssessment(), interactive},
         {true, ProtectionSetupState::ready, "Setup complete.", "Setting up...", 1, 2}},
        {{"nothing installed", nothing, false, authorizedAssessment(), interactive},
         {true, ProtectionSetupState::ready, "Setup complete.", "Setting up...", 1, 2}},
        {{"installed but silent", healthy, false, authorizedAssessment(), interactive},
         {true, ProtectionSetupState::ready, "Repair complete.", "Repairing...", 1, 2}},
        {{"disabled in launchd", disabled, true, authorizedAssessment(), interactive},
         {true, ProtectionSetupState::ready, "Repair complete.", "Repairing...", 1, 2}},
        {{"unauthorized copy", healthy, true, unauthorizedAssessment(), interactive},
         {false, ProtectionSetupState::needsAttention, "Unauthorized app copy.", "", 0, 0}},
        {{"unauthorized copy, not started by the user", healthy, true, unauthorizedAssessment(), automatic},
         {false, ProtectionSetupState::needsAttention, "Ready.", "", 0, 0}},
        {{"unauthorized copy, job not loaded: the status read decides", notLoaded, true, unauthorizedAssessment(),
          interactive},
         {true, ProtectionSetupState::ready, "Service verified.", "", 0, 1}},
        {{"unreachable, not started by the user", healthy, false, authorizedAssessment(), automatic},
         {false, ProtectionSetupState::needsAttention, "Ready.", "", 0, 1}},
        {{"reachable on the third read after the install", healthy, false, authorizedAssessment(), interactive, 3},
         {true, ProtectionSetupState::ready, "Repair complete.", "Repairing...", 1, 4}},
        {{"never reachable after the install", healthy, false, authorizedAssessment(), interactive, 0},
         {false, ProtectionSetupState::needsAttention, "Still unavailable. Repair again or reinstall the app.",
          "Repairing...", 1, 22}},
        {{"giving access back: a reachable daemon is enough", disabled, true, authorizedAssessment(), givingBack},
         {true, ProtectionSetupState::idle, "Ready.", "", 0, 1}},
        {{"giving access back: an unreachable daemon is repaired", healthy, false, authorizedAssessment(), givingBack},
         {true, ProtectionSetupState::ready, "Repair complete.", "Repairing...", 1, 2}},
        // A half-done upgrade: an earlier program still answers, or launchd runs an earlier job.
        {{"earlier program, update allowed", carryingNew, true, authorizedAssessment(), updating, 1, "old"},
         {true, ProtectionSetupState::ready, "Service updated.", "Updating protection service...", 1, 2}},
        {{"daemon that does not tell its program, update allowed", carryingNew, true, authorizedAssessment(), updating,
          1, std::nullopt},
         {true, ProtectionSetupState::ready, "Service updated.", "Updating protection service...", 1, 2}},
        {{"earlier job, update allowed", earlierJob, true, authorizedAssessment(), updating},
         {true, ProtectionSetupState::ready, "Service updated.", "Updating protection service...", 1, 2}},
        {{"earlier program, no update asked: it still serves", carryingNew, true, authorizedAssessment(), interactive, 1,
          "old"},
         {true, ProtectionSetupState::needsAttention, "Ready.", "", 0, 1}},
        {{"earlier program, giving access back", carryingNew, true, authorizedAssessment(), givingBack, 1, "old"},
         {true, ProtectionSetupState::needsAttention, "Ready.", "", 0, 1}},
        {{"earlier program, forced reinstall", carryingNew, true, authorizedAssessment(), forced, 1, "old"},
         {true, ProtectionSetupState::ready, "Reinstalled and verified.", "Reinstalling...", 1, 2}},
        {{"the bundle's program", carryingNew, true, authorizedAssessment(), updating},
         {true, ProtectionSetupState::ready, "Service verified.", "", 0, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario.name);
        // A fresh harness for every row, so the installer and client counters start at zero.
        ModelHarness h;
        const auto outcome = ensure(h, row.scenario);
        EXPECT_EQ(outcome.result, row.expected.result);
        EXPECT_EQ(outcome.setupState, row.expected.setupState);
        EXPECT_EQ(outcome.message, row.expected.message);
        EXPECT_EQ(outcome.progress, row.expected.progress);
        EXPECT_EQ(outcome.installs, row.expected.installs);
        EXPECT_EQ(outcome.statusReads, row.expected.statusReads);
        EXPECT_EQ(outcome.presenceRestarts, outcome.installs);  // presence reconnects after every install
        // Only successful rows must record contact at the harness's fixed date. Failed rows may or
        // may not.
        if (row.expected.result) {
            EXPECT_EQ(h.model->lastSuccessfulHelperContactAt(), h.date);
        }
    }
}

TEST(EnsureServiceTest, PollSleepsTwiceBeforeTheThirdReadAnswersAndGivesUpAfterFourSeconds) {
    {
        ModelHarness h;
        // The daemon answers on the third poll read. With reads at 0.0, 0.2 and 0.4 s, the model
        // sleeps twice, so 0.4 s pass.
        const auto outcome = ensure(h, {"third read", healthy, false, authorizedAssessment(), userCall, 3});
        EXPECT_NEAR(outcome.secondsWaited, 0.4, 1e-9);
        // A completed ensure also stamps the trust store with the harness date.
        EXPECT_EQ(h.trustStore->lastVerifiedAt(), h.date);
    }
    {
        ModelHarness h;
        // `answersOnRead` 0 keeps the daemon silent until the poll gives up.
        const auto outcome = ensure(h, {"never", healthy, false, authorizedAssessment(), userCall, 0});
        // Reads 0.2 s apart from the start of the poll; a read at the deadline still counts.
        EXPECT_NEAR(outcome.secondsWaited, 4.0, 1e-9);
        // A run that ends without an answer leaves no contact time and an unreachable helper
        // status.
        EXPECT_FALSE(h.model->lastSuccessfulHelperContactAt());
        EXPECT_FALSE(h.model->helperStatus().reachable);
    }
}

TEST(EnsureServiceTest, UnauthorizedCopyIsMarkedWithoutAskingTheService) {
    ModelHarness h;
    // The daemon would answer, yet the unauthorized assessment ends the call before any status
    // read.
    const auto outcome = ensure(h, {"unauthorized", healthy, true, unauthorizedAssessment(), userCall});
    EXPECT_EQ(outcome.statusReads, 0);
    // The model writes this status itself, carrying the unauthorized-copy sentence, instead of
    // asking the daemon.
    EXPECT_EQ(h.model->helperStatus(),
              (HelperStatus{true, false, std::nullopt, "app.velunor.helper",
                            "This app copy is not authorized to control the installed protection service."}));
    EXPECT_EQ(h.model->protectionStatus().protectionServiceDiagnostic,
              ProtectionServiceDiagnostic::unauthorizedAppCopy);
}

TEST(EnsureServiceTest, AuthorizationIsAssessedAgainAfterTheInstall) {
    // The job was not loaded, so the first assessment could not stop the install; the daemon that
    // was installed belongs to another team.
    ModelHarness h;
    // Because the job is not loaded and the daemon is silent, the model goes on to install despite
    // the first assessment.
    h.installer->setStatus(notLoaded);
    h.client->setReachable(false);
    // The assessment changes only once the install has run, so only the second assessment can
    // catch it.
    h.installer->setOnInstall([&] { h.setAssessment(unauthorizedAssessment()); });
    auto& model = h.build();
    bool result = true;
    auto task = [](VelunorModel& model, bool& result) -> async::Task<void> {
        result = co_await inside(model).ensureProtectionService({.interactive = true});
    };
    // `run` reports whether the task finished; `result` starts true so that a false value must
    // come from the model.
    EXPECT_TRUE(h.run(task(model, result)));
    EXPECT_FALSE(result);
    // One assessment before the install and one after it.
    EXPECT_EQ(h.assessedTargets().size(), 2u);
    EXPECT_EQ(model.transientMessage(), "Installed but unauthorized. Use a signed app copy.");
    EXPECT_EQ(model.setupState(), ProtectionSetupState::needsAttention);
    EXPECT_EQ(h.client->count(ServiceCall::status), 1);  // no poll
}

// One installer failure: how to arm it on the fake installer and the sentence the model must show
// for it.
struct InstallFailure {
    const char* name;
    std::function<void(FakeProtectionServiceInstaller&)> fail;
    const char* message;
};

TEST(EnsureServiceTest, EachInstallerErrorHasItsSentence) {
    const std::vector<InstallFailure> failures = {
        {"prompt cancelled",
         [](auto& i) { i.failNextInstall(BlessInstallerError::authorizationFailed("User canceled. (-128)")); },
         "Setup was canceled."},
        {"prompt refused", [](auto& i) { i.failNextInstall(BlessInstallerError::authorizationFailed("status 127")); },
         "Administrator approval required."},
        {"script failed", [](auto& i) { i.failNextInstall(BlessInstallerError::installScriptFailed("exit 42")); },
         "The service could not be started. Run Repair Protection again."},
        {"job not loaded afterwards",
         [](auto& i) {
             // The payload reports a current, unloaded job, the state an install leaves when
             // launchd did not take the job.
             i.failNextInstall(BlessInstallerError::launchctlFailed(
                 BlessInstallerError::verificationPayload({.binaryInstalled = true,
                                                           .plistInstalled = true,
                                                           .sourceBinaryAvailable = true,
                                                           .binaryCurrent = true})));
         },
         "Service installed but didn't start. Run Repair Protection."},
        {"embedded daemon missing", [](auto& i) { i.failNextInstall(BlessInstallerError::helperBinaryMissing()); },
         "App copy is damaged. Reinstall Velunor."},
        {"prompt timed out", [](auto& i) { i.failNextInstall(BlessInstallerError::authorizationTimedOut()); },
         "Approval timed out. Run Repair Protection."},
        {"unsafe configuration",
         [](auto& i) { i.failNextInstall(BlessInstallerError::unsafeConfiguration("install path")); },
         "Setup failed. Run Repair Protection or reinstall the app."},
        {"file system error",
         [](auto& i) { i.failNextInstall(std::system_error(std::make_error_code(std::errc::no_space_on_device))); },
         "Setup failed. Run Repair Protection or reinstall the app."},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        ModelHarness h;
        // The failure is armed on this harness's installer before `ensure` configures the rest.
        // The next install then throws instead of running the install callback.
        failure.fail(*h.installer);
        // With nothing installed and the daemon silent, an install is always attempted, so each
        // armed failure is reached.
        const auto outcome = ensure(h, {"failing install", nothing, false, authorizedAssessment(), userCall});
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.message, failure.message);
        EXPECT_EQ(outcome.setupState, ProtectionSetupState::needsAttention);
        // No install completed, so presence is never restarted.
        EXPECT_EQ(outcome.presenceRestarts, 0);
        EXPECT_EQ(h.installer->statusReads(), 2);  // at the start and again after the failure
        // The helper status is left at the setup-needed wording whatever the installer error was.
        EXPECT_EQ(h.model->helperStatus().message, "Setup needed.");
    }
}

TEST(EnsureServiceTest, AStatusReadThatFailsDuringThePollEndsLikeAnInstallError) {
    ModelHarness h;
    // The first read (before the install) finds the daemon silent; the first read of the poll fails.
    h.client->script(ServiceCall::status, HelperStatus{true, false, std::nullopt, "app.velunor.helper",
                                                       "Protection service is not responding."});
    h.client->scriptError(ServiceCall::status, HelperClientError::helperUnreachable());
    // `answersOnRead` 0 makes sure only the scripted error can end the poll early.
    const auto outcome = ensure(h, {"poll fails", healthy, false, authorizedAssessment(), userCall, 0});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.message, "Service installed but didn't start. Run Repair Protection.");
    EXPECT_EQ(outcome.setupState, ProtectionSetupState::needsAttention);
    // The helper status keeps the message from the pre-install read rather than one derived from
    // the poll error.
    EXPECT_EQ(h.model->helperStatus().message, "Protection service is not responding.");
}

TEST(EnsureServiceTest, AFailedStatusReadCountsAsNotReadyThroughTheFailureHandling) {
    ModelHarness h;
    // The daemon is marked reachable, but its status read throws a timeout.
    h.client->scriptError(ServiceCall::status, HelperClientError::timeout());
    const auto outcome =
        ensure(h, {"status throws", healthy, true, authorizedAssessment(), {false, false, false, false}});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.setupState, ProtectionSetupState::needsAttention);
    EXPECT_EQ(h.model->helperStatus().message, "Protection service is not responding.");
    // Without an interactive call the failed read ends in needs-attention with no install attempt.
    EXPECT_EQ(outcome.installs, 0);
}

TEST(EnsureServiceTest, ConnectivityErrorsAreRecognisedByKindOrWords) {
    // Wraps any value as an `exception_ptr` for the classifier.
    auto error = [](auto value) { return std::make_exception_ptr(value); };
    EXPECT_TRUE(
        VelunorModelTestAccess::isServiceConnectivityError(error(HelperClientError::transport("socket closed"))));
    EXPECT_TRUE(VelunorModelTestAccess::isServiceConnectivityError(error(HelperClientError::helperNotInstalled())));
    // Recognised by wording, regardless of case: timed-out and took-too-long messages in a plain
    // `runtime_error` count as connectivity errors.
    EXPECT_TRUE(
        VelunorModelTestAccess::isServiceConnectivityError(error(std::runtime_error("The operation TIMED OUT"))));
    EXPECT_TRUE(VelunorModelTestAccess::isServiceConnectivityError(
        error(std::runtime_error("service took too long to respond"))));
    // Any other message, a thrown value that is not an exception and an empty pointer are all
    // rejected.
    EXPECT_FALSE(VelunorModelTestAccess::isServiceConnectivityError(error(std::runtime_error("Lease mismatch."))));
    EXPECT_FALSE(VelunorModelTestAccess::isServiceConnectivityError(error(42)));
    EXPECT_FALSE(VelunorModelTestAccess::isServiceConnectivityError(nullptr));
}

}  // namespace
