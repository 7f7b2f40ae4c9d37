// Requests against the coordinator over fakes: every transition of renew, release, restoreAll,
// muteMic and unmuteMic from idle, holding, holding+muted and muted, with the state file's content.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "coordinator_fakes.h"
#include "helper/helper_log.h"

namespace velunor {
namespace {

using namespace fakes;

// The five requests the transition table drives.
enum class Op { renew, release, restoreAll, muteMic, unmuteMic };
// What is passed as the lease: nothing; the seeded lease, or an empty string when the seed has
// none; or a fresh lease that cannot match.
enum class LeaseArg { none, current, wrong };
// What the lease must be afterwards: none; the one from before together with its start time; or a
// new one started now.
enum class Lease { none, kept, fresh };
// fails: no input device at all (for instance the muted one was unplugged); writeFails: devices that
// refuse the write.
enum class Mute { ok, partial, fails, uncontrollable, writeFails, zeroUpdated };

using Harness = CoordinatorHarness;

// Accepts only a version-4 UUID in upper-case hex. The groups are 8-4-4-4-12, the third group
// starts with 4, and the fourth starts with 8, 9, A or B.
bool isUpperCaseUUID(const std::string& text) {
    static const std::regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    return std::regex_match(text, pattern);
}

struct Row {
    const char* name;
    Start start;
    Op op;
    LeaseArg leaseArg;
    Mute mute;
    // Makes every save to the in-memory store fail.
    bool failSave;
    // expected
    bool success;
    const char* message;
    bool unchanged;  // the state (and the file) stay as they were
    // Fields from here on are checked only when the state changes.
    const char* mode = nullptr;
    bool micMuted = false;
    Lease lease = Lease::none;
    const char* reason = nullptr;
    bool saved = false;  // the file holds the answered state; otherwise it is untouched
    // Number of restore calls; the first must give back exactly the targets held before.
    size_t restores = 0;
    // Microphone calls in order, true to mute and false to unmute; a second entry is the take-back
    // of a failed first pass.
    std::vector<bool> mutes = {};
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr const char* mismatch = "Lease mismatch.";
constexpr const char* muteNotEvery = "Microphone mute could not be applied to every input device.";
constexpr const char* unmuteNotEvery = "Microphone restore could not be applied to every input device.";
constexpr const char* noInputs = "No input microphones detected.";
constexpr const char* micNotUnmuted = "Restore issued, but the microphone could not be unmuted.";
// The reason every restoreAll request passes.
constexpr const char* reasonIn = "last_client_disconnected";

// Each row seeds one start state and sends one request. A wrong lease always fails and leaves the
// state unchanged. A failed save fails renew, mute and unmute, but not release or restoreAll,
// which give back anyway and leave the file as it was. muteMic saves before applying, so its
// failed save applies nothing. unmuteMic applies first, so its failed save mutes again. An unmute
// that finds no inputs at all still counts as a successful restore.
const Row rows[] = {
    // renew
    {.name = "renew_idle_any_lease",
     .start = Start::idle,
     .op = Op::renew,
     .leaseArg = LeaseArg::wrong,
     .mute = Mute::ok,
     .failSave = false,
     .success = false,
     .message = mismatch,
     .unchanged = true},
    {.name = "renew_holding",
     .start = Start::holding,
     .op = Op::renew,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Lease renewed.",
     .unchanged = false,
     .mode = "holding",
     .lease = Lease::kept,
     .saved = true},
    {.name = "renew_holding_muted",
     .start = Start::holdingMuted,
     .op = Op::renew,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Lease renewed.",
     .unchanged = false,
     .mode = "holding",
     .micMuted = true,
     .lease = Lease::kept,
     .saved = true},
    {.name = "renew_muted",
     .start = Start::muted,
     .op = Op::renew,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Lease renewed.",
     .unchanged = false,
     .mode = "mic_muted",
     .micMuted = true,
     .lease = Lease::kept,
     .reason = "manual_restore",
     .saved = true},
    {.name = "renew_wrong_lease",
     .start = Start::holding,
     .op = Op::renew,
     .leaseArg = LeaseArg::wrong,
     .mute = Mute::ok,
     .failSave = false,
     .success = false,
     .message = mismatch,
     .unchanged = true},
    {.name = "renew_lease_without_activity",
     .start = Start::leaseOnly,
     .op = Op::renew,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "No active protection to renew.",
     .unchanged = false,
     .mode = "idle",
     .reason = "user_release",
     .saved = true},
    {.name = "renew_save_fails",
     .start = Start::holding,
     .op = Op::renew,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = true,
     .success = false,
     .message = "Lease could not be renewed safely.",
     .unchanged = true},
    // release
    {.name = "release_holding_no_lease",
     .start = Start::holding,
     .op = Op::release,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Camera restored.",
     .unchanged = false,
     .mode = "idle",
     .reason = "user_release",
     .saved = true,
     .restores = 1},
    {.name = "release_holding_current_lease",
     .start = Start::holding,
     .op = Op::release,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Camera restored.",
     .unchanged = false,
     .mode = "idle",
     .reason = "user_release",
     .saved = true,
     .restores = 1},
    {.name = "release_holding_wrong_lease",
     .start = Start::holding,
     .op = Op::release,
     .leaseArg = LeaseArg::wrong,
     .mute = Mute::ok,
     .failSave = false,
     .success = false,
     .message = mismatch,
     .unchanged = true},
    {.name = "release_holding_muted_keeps_mute",
     .start = Start::holdingMuted,
     .op = Op::release,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Camera restored.",
     .unchanged = false,
     .mode = "mic_muted",
     .micMuted = true,
     .lease = Lease::kept,
     .reason = "user_release",
     .saved = true,
     .restores = 1},
    {.name = "release_idle",
     .start = Start::idle,
     .op = Op::release,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Camera already restored.",
     .unchanged = true},
    {.name = "release_idle_with_lease",
     .start = Start::idle,
     .op = Op::release,
     .leaseArg = LeaseArg::wrong,
     .mute = Mute::ok,
     .failSave = false,
     .success = false,
     .message = mismatch,
     .unchanged = true},
    {.name = "release_muted",
     .start = Start::muted,
     .op = Op::release,
     .leaseArg = LeaseArg::current,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Camera already restored.",
     .unchanged = true},
    {.name = "release_save_fails_still_restores",
     .start = Start::holding,
     .op = Op::release,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = true,
     .success = true,
     .message = "Camera restored.",
     .unchanged = false,
     .mode = "idle",
     .reason = "user_release",
     .restores = 1},
    // restoreAll
    {.name = "restore_idle",
     .start = Start::idle,
     .op = Op::restoreAll,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Restore issued.",
     .unchanged = false,
     .mode = "idle",
     .reason = reasonIn,
     .saved = true},
    {.name = "restore_holding_muted",
     .start = Start::holdingMuted,
     .op = Op::restoreAll,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Restore issued.",
     .unchanged = false,
     .mode = "idle",
     .reason = reasonIn,
     .saved = true,
     .restores = 1,
     .mutes = {false}},
    {.name = "restore_muted_unmute_fails",
     .start = Start::muted,
     .op = Op::restoreAll,
     .leaseArg = LeaseArg::none,
     .mute = Mute::writeFails,
     .failSave = false,
     .success = false,
     .message = micNotUnmuted,
     .unchanged = false,
     .mode = "idle",
     .reason = reasonIn,
     .saved = true,
     .mutes = {false}},
    // An input that is gone cannot stay muted: nothing was left to unmute.
    {.name = "restore_muted_microphone_unplugged",
     .start = Start::muted,
     .op = Op::restoreAll,
     .leaseArg = LeaseArg::none,
     .mute = Mute::fails,
     .failSave = false,
     .success = true,
     .message = "Restore issued.",
     .unchanged = false,
     .mode = "idle",
     .reason = reasonIn,
     .saved = true,
     .mutes = {false}},
    {.name = "restore_muted_only_uncontrollable_inputs_left",
     .start = Start::holdingMuted,
     .op = Op::restoreAll,
     .leaseArg = LeaseArg::none,
     .mute = Mute::uncontrollable,
     .failSave = false,
     .success = true,
     .message = "Restore issued.",
     .unchanged = false,
     .mode = "idle",
     .reason = reasonIn,
     .saved = true,
     .restores = 1,
     .mutes = {false}},
    {.name = "restore_muted_unmute_partial",
     .start = Start::muted,
     .op = Op::restoreAll,
     .leaseArg = LeaseArg::none,
     .mute = Mute::partial,
     .failSave = false,
     .success = false,
     .message = micNotUnmuted,
     .unchanged = false,
     .mode = "idle",
     .reason = reasonIn,
     .saved = true,
     .mutes = {false}},
    {.name = "restore_save_fails_still_restores",
     .start = Start::holding,
     .op = Op::restoreAll,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = true,
     .success = true,
     .message = "Restore issued.",
     .unchanged = false,
     .mode = "idle",
     .reason = reasonIn,
     .restores = 1},
    // muteMic
    {.name = "mute_idle",
     .start = Start::idle,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone muted.",
     .unchanged = false,
     .mode = "mic_muted",
     .micMuted = true,
     .lease = Lease::fresh,
     .reason = "manual_restore",
     .saved = true,
     .mutes = {true}},
    {.name = "mute_holding",
     .start = Start::holding,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone muted.",
     .unchanged = false,
     .mode = "holding",
     .micMuted = true,
     .lease = Lease::kept,
     .saved = true,
     .mutes = {true}},
    {.name = "mute_muted",
     .start = Start::muted,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone already muted.",
     .unchanged = true},
    {.name = "mute_holding_muted",
     .start = Start::holdingMuted,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone already muted.",
     .unchanged = true},
    {.name = "mute_partial_taken_back",
     .start = Start::idle,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::partial,
     .failSave = false,
     .success = false,
     .message = muteNotEvery,
     .unchanged = true,
     .mutes = {true, false}},
    {.name = "mute_fails",
     .start = Start::idle,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::fails,
     .failSave = false,
     .success = false,
     .message = noInputs,
     .unchanged = true,
     .mutes = {true}},
    // The mute is saved before it is applied, so a failed save applies nothing.
    {.name = "mute_save_fails_applies_nothing",
     .start = Start::holding,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = true,
     .success = false,
     .message = "Microphone mute could not be saved safely.",
     .unchanged = true},
    {.name = "mute_nothing_updated",
     .start = Start::idle,
     .op = Op::muteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::zeroUpdated,
     .failSave = false,
     .success = true,
     .message = "Microphone mute enabled.",
     .unchanged = false,
     .mode = "mic_muted",
     .micMuted = true,
     .lease = Lease::fresh,
     .reason = "manual_restore",
     .saved = true,
     .mutes = {true}},
    // unmuteMic
    {.name = "unmute_muted",
     .start = Start::muted,
     .op = Op::unmuteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone unmuted.",
     .unchanged = false,
     .mode = "idle",
     .reason = "manual_restore",
     .saved = true,
     .mutes = {false}},
    {.name = "unmute_holding_muted",
     .start = Start::holdingMuted,
     .op = Op::unmuteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone unmuted.",
     .unchanged = false,
     .mode = "holding",
     .lease = Lease::kept,
     .saved = true,
     .mutes = {false}},
    {.name = "unmute_idle",
     .start = Start::idle,
     .op = Op::unmuteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone already unmuted.",
     .unchanged = true},
    {.name = "unmute_holding",
     .start = Start::holding,
     .op = Op::unmuteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = false,
     .success = true,
     .message = "Microphone already unmuted.",
     .unchanged = true},
    {.name = "unmute_partial_mutes_again",
     .start = Start::muted,
     .op = Op::unmuteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::partial,
     .failSave = false,
     .success = false,
     .message = unmuteNotEvery,
     .unchanged = true,
     .mutes = {false, true}},
    {.name = "unmute_fails",
     .start = Start::holdingMuted,
     .op = Op::unmuteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::fails,
     .failSave = false,
     .success = false,
     .message = noInputs,
     .unchanged = true,
     .mutes = {false}},
    {.name = "unmute_save_fails_mutes_again",
     .start = Start::muted,
     .op = Op::unmuteMic,
     .leaseArg = LeaseArg::none,
     .mute = Mute::ok,
     .failSave = true,
     .success = false,
     .message = "Microphone restore could not be saved safely.",
     .unchanged = true,
     .mutes = {false, true}},
};

class OperationTransition : public testing::TestWithParam<Row> {};

// Seeds the row's start, programs the fake's mute answers and save failures, sends the request,
// then checks the answer, the controller calls, the state and the stored content against the row.
TEST_P(OperationTransition, ChangesStateAndFileAsRecorded) {
    const Row& row = GetParam();
    Harness harness;
    harness.seed(row.start);
    const HoldState before = harness.coordinator->currentState();
    const std::optional<std::string> fileBefore = harness.persistence->content;

    // The fake answers its mute calls from this list in order; Mute::ok leaves the list empty.
    switch (row.mute) {
        case Mute::ok: break;
        case Mute::partial: harness.controller->muteAnswers = {MicrophoneMuteOutcome{3, 2, 1}}; break;
        case Mute::fails: harness.controller->muteAnswers = {MicrophoneControlError::noInputDevices()}; break;
        case Mute::uncontrollable:
            harness.controller->muteAnswers = {MicrophoneControlError::noControllableInputs()};
            break;
        case Mute::writeFails: harness.controller->muteAnswers = {MicrophoneControlError::muteWriteFailed()}; break;
        case Mute::zeroUpdated: harness.controller->muteAnswers = {MicrophoneMuteOutcome{1, 0, 0}}; break;
    }
    harness.persistence->failSaves = row.failSave;
    // A newly made lease never equals the seeded one, so it is the wrong lease for every row.
    const std::string wrongLease = HoldCoordinator::makeLeaseID();
    std::optional<std::string> lease;
    if (row.leaseArg == LeaseArg::current) lease = before.leaseID.value_or("");
    if (row.leaseArg == LeaseArg::wrong) lease = wrongLease;

    StderrCapture log;
    OperationResult result;
    switch (row.op) {
        // renew takes a plain string, so a missing lease becomes the empty string.
        case Op::renew: result = harness.coordinator->renew(lease.value_or("")); break;
        case Op::release: result = harness.coordinator->release(lease); break;
        // restoreAll takes no lease, only the reason.
        case Op::restoreAll: result = harness.coordinator->restoreAll(reasonIn); break;
        case Op::muteMic: result = harness.coordinator->muteMic(); break;
        case Op::unmuteMic: result = harness.coordinator->unmuteMic(); break;
    }
    log.restore();
    const HoldState after = harness.coordinator->currentState();

    EXPECT_EQ(result.success, row.success);
    EXPECT_EQ(result.message, row.message);
    ASSERT_TRUE(result.holdState.has_value());
    // Every answer carries the state left afterwards, whether it succeeded or not.
    EXPECT_EQ(*result.holdState, after);
    EXPECT_EQ(harness.controller->restoreCalls.size(), row.restores);
    if (row.restores > 0) {
        // The restore gives back exactly the targets held before the request.
        EXPECT_EQ(harness.controller->restoreCalls.front(), before.heldTargets);
    }
    EXPECT_EQ(harness.controller->muteCalls, row.mutes);

    // An unchanged row leaves both the state and the stored content exactly as they were.
    if (row.unchanged) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(harness.persistence->content, fileBefore);
    } else {
        EXPECT_EQ(after.mode, row.mode);
        EXPECT_EQ(after.micMuted, row.micMuted);
        EXPECT_EQ(after.lastRestoreReason, row.reason ? std::optional<std::string>(row.reason) : std::nullopt);
        switch (row.lease) {
            case Lease::none: EXPECT_FALSE(after.leaseID.has_value()); break;
            case Lease::kept:
                EXPECT_EQ(after.leaseID, before.leaseID);
                EXPECT_EQ(after.startedAt, before.startedAt);
                break;
            case Lease::fresh:
                ASSERT_TRUE(after.leaseID.has_value());
                EXPECT_TRUE(isUpperCaseUUID(*after.leaseID)) << *after.leaseID;
                EXPECT_NE(after.leaseID, before.leaseID);
                EXPECT_EQ(after.startedAt, harness.clock->now());
                break;
        }
        // Idle means everything except the reason is back to the idle record.
        if (after.mode == "idle") {
            HoldState idle = HoldState::idle();
            idle.lastRestoreReason = after.lastRestoreReason;
            EXPECT_EQ(after, idle);
        } else {
            // An active state was touched just now. A mic_muted state holds no targets, and only
            // the holding mode names a source camera.
            EXPECT_EQ(after.lastHeartbeatAt, harness.clock->now());
            EXPECT_EQ(after.heldTargets.empty(), after.mode == "mic_muted");
            EXPECT_EQ(after.sourceCameraID.has_value(), after.mode == "holding");
        }
        // An unsaved change, as in the save-failure rows, is kept in memory while the stored
        // content stays as before.
        if (row.saved) {
            ASSERT_TRUE(harness.persistence->content.has_value());
            EXPECT_EQ(*harness.persistence->content, makeProtocolEncoder().encode(after));
        } else {
            EXPECT_EQ(harness.persistence->content, fileBefore);
        }
    }
    const std::vector<std::string> lines = log.lines();
    // The fake's failed save is logged as disk full, and that line appears in exactly the rows
    // whose saves fail.
    const bool loggedSaveFailure =
        std::find(lines.begin(), lines.end(), "[VelunorHelper] state persistence failed: disk full") != lines.end();
    EXPECT_EQ(loggedSaveFailure, row.failSave);
}

INSTANTIATE_TEST_SUITE_P(Coordinator, OperationTransition, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(CoordinatorOperations, AMuteIsOnFileBeforeItIsApplied) {
    Harness harness;
    harness.seed(Start::idle);
    std::optional<std::string> fileDuringTheMute;
    // Takes a snapshot of the stored content at the moment the controller is asked to mute.
    harness.controller->onCall = [&](const std::string& call) {
        if (call == "mute") fileDuringTheMute = harness.persistence->content;
    };
    ASSERT_TRUE(harness.coordinator->muteMic().success);
    ASSERT_TRUE(fileDuringTheMute.has_value());
    // The stored record already says muted while the mute is being applied.
    EXPECT_TRUE(decodeProtocolJSON<HoldState>(*fileDuringTheMute).micMuted);

    // A daemon killed during that call restarts from that file and unmutes.
    auto file = std::make_shared<MemoryPersistence>();
    file->content = fileDuringTheMute;
    StderrCapture quiet;
    Harness restarted(nullptr, file);
    // Its start-up restore finds the mute on file and issues one unmute.
    EXPECT_EQ(restarted.controller->muteCalls, std::vector<bool>{false});
    EXPECT_EQ(restarted.coordinator->currentState().lastRestoreReason, "helper_startup_restore");
}

TEST(CoordinatorOperations, AMuteThatFailsAfterItsSaveIsTakenOffTheFile) {
    Harness harness;
    harness.seed(Start::holding);
    const std::optional<std::string> fileBefore = harness.persistence->content;
    const int saves = harness.persistence->saves;
    // The mute write fails after the intended mute has already been saved.
    harness.controller->muteAnswers = {MicrophoneControlError::muteWriteFailed()};
    const OperationResult result = harness.coordinator->muteMic();
    EXPECT_FALSE(result.success);
    // This failure has its own message, distinct from the partial and no-input cases in the table.
    EXPECT_EQ(result.message, "Microphone mute could not be applied.");
    EXPECT_EQ(harness.persistence->saves, saves + 2);  // the intended mute, then the state before it
    EXPECT_EQ(harness.persistence->content, fileBefore);
}

TEST(CoordinatorOperations, RestoreLogsTheDistinctLabelsSorted) {
    Harness harness;
    harness.seed(Start::idle);
    // Three targets, two of them sharing primaryLabel with different PIDs.
    HoldCoordinatorTestAccess::commitHold(
        *harness.coordinator, {held(primaryLabel, 318), held(captureLabel, 412), held(primaryLabel, 319)}, "cam-1", {});
    StderrCapture log;
    harness.coordinator->release(std::nullopt);
    log.restore();
    // Each label appears once in sorted order, and here primaryLabel comes before captureLabel.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[VelunorHelper] restore user_release for " + primaryLabel + ", " +
                                                    captureLabel});
}

TEST(CoordinatorOperations, RestoreLogsAFailedUnmute) {
    Harness harness;
    harness.seed(Start::muted);
    // The unmute inside restoreAll fails on write.
    harness.controller->muteAnswers = {MicrophoneControlError::muteWriteFailed()};
    StderrCapture log;
    harness.coordinator->restoreAll("manual_restore");
    log.restore();
    // The failure's text is appended to the restore's log line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[VelunorHelper] microphone unmute failed during restore: Microphone mute could not be "
                               "applied."});
}

// A take-back pass that fails leaves the inputs as they are and only a debug line saying so.
TEST(CoordinatorOperations, AFailedTakeBackOfAPartialPassIsADebugLine) {
    struct Case {
        const char* name;
        Start start;
        MicrophoneControlError takeBackError;
        std::string line;
    };
    const Case cases[] = {
        {"mute", Start::idle, MicrophoneControlError::muteWriteFailed(),
         "[VelunorHelper] microphone unmute failed, ignored: Microphone mute could not be applied."},
        {"unmute", Start::muted, MicrophoneControlError::noInputDevices(),
         "[VelunorHelper] microphone mute failed, ignored: No input microphones detected."},
    };
    for (const Case& c : cases) {
        for (bool debug : {false, true}) {
            Harness harness;
            harness.seed(c.start);
            // First a partial pass, then the take-back call answers with the case's error.
            harness.controller->muteAnswers = {MicrophoneMuteOutcome{3, 2, 1}, c.takeBackError};
            setHelperDebugLogging(debug);
            StderrCapture log;
            // An idle seed exercises a mute with an unmute take-back; a muted seed exercises the
            // reverse.
            const OperationResult result =
                c.start == Start::idle ? harness.coordinator->muteMic() : harness.coordinator->unmuteMic();
            log.restore();
            setHelperDebugLogging(false);
            EXPECT_FALSE(result.success) << c.name;
            // Exactly two calls, the pass and its take-back; the failed take-back is not retried.
            EXPECT_EQ(harness.controller->muteCalls.size(), 2u) << c.name;
            EXPECT_EQ(log.lines(), debug ? std::vector<std::string>{c.line} : std::vector<std::string>{})
                << c.name << " debug=" << debug;
        }
    }
}

// A controller without microphones: mute and unmute refuse, restores skip the unmute.
TEST(CoordinatorOperations, ControllerWithoutMicrophones) {
    // A controller that controls the camera only.
    auto cameraOnly = std::make_shared<CameraOnlyController>();
    Harness harness(cameraOnly);
    OperationResult mute = harness.coordinator->muteMic();
    EXPECT_FALSE(mute.success);
    // Without microphones, a mute fails with the same message as a partial pass.
    EXPECT_EQ(mute.message, muteNotEvery);

    HoldState muted = HoldState::idle();
    muted.mode = "mic_muted";
    muted.leaseID = HoldCoordinator::makeLeaseID();
    muted.startedAt = muted.lastHeartbeatAt = harness.clock->now();
    muted.micMuted = true;
    // The muted state is set directly, since muteMic cannot produce it with this controller.
    HoldCoordinatorTestAccess::setState(*harness.coordinator, muted);
    OperationResult unmute = harness.coordinator->unmuteMic();
    EXPECT_FALSE(unmute.success);
    EXPECT_EQ(unmute.message, unmuteNotEvery);
    // The refused unmute leaves the state exactly as it was set.
    EXPECT_EQ(harness.coordinator->currentState(), muted);

    // restoreAll skips the unmute and still succeeds, ending idle.
    OperationResult restore = harness.coordinator->restoreAll("manual_restore");
    EXPECT_TRUE(restore.success);
    EXPECT_EQ(restore.message, "Restore issued.");
    EXPECT_EQ(harness.coordinator->currentState().mode, "idle");
}

// A status request answers without the queue only while nothing is queued or running there: one
// asked while a change is under way gets the state the change leaves.
TEST(CoordinatorStatus, AStatusAskedWhileAChangeIsUnderWayAnswersTheStateAfterIt) {
    Harness harness;
    HoldState muted = HoldState::idle();
    muted.mode = "mic_muted";
    muted.micMuted = true;
    std::promise<void> entered;
    // Runs a change on the coordinator's queue from another thread.
    std::thread change([&] {
        HoldCoordinatorTestAccess::runOnQueue(*harness.coordinator, [&] {
            // Tells the main thread that the change now occupies the queue.
            entered.set_value();
            // Until the status request is queued behind this change. One that does not wait for the
            // queue never is: the change then goes on after a while, and the answer shows the fault.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // queueWork counts this change plus anything waiting, so 2 means the status request
            // has been queued behind it. The 10 s deadline stops the wait if the request never
            // gets queued.
            while (HoldCoordinatorTestAccess::queueWork(*harness.coordinator) < 2 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            HoldCoordinatorTestAccess::setStateHere(*harness.coordinator, muted);
        });
    });
    // Once the change is running, the status request must wait behind it and return the muted
    // state the change sets.
    entered.get_future().wait();
    EXPECT_EQ(harness.coordinator->currentState(), muted);
    change.join();
    // Idle again: the answer without the queue is the same.
    EXPECT_EQ(HoldCoordinatorTestAccess::queueWork(*harness.coordinator), 0u);
    EXPECT_EQ(harness.coordinator->currentState(), muted);
}

// The frame shared by every hold strategy.
TEST(CoordinatorHoldFrame, HoldWhileMutedKeepsTheMuteLease) {
    // A hold committed over a mute takes over the mute's lease and start time. It also refreshes
    // the heartbeat, names the new camera and clears the restore reason, while keeping the mute.
    Harness harness;
    harness.seed(Start::muted);
    const HoldState muted = harness.coordinator->currentState();
    OperationResult result = HoldCoordinatorTestAccess::commitHold(*harness.coordinator, heldPair, "cam-2", {});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Camera daemon hold engaged.");
    const HoldState after = harness.coordinator->currentState();
    EXPECT_EQ(after.mode, "holding");
    EXPECT_EQ(after.leaseID, muted.leaseID);
    EXPECT_EQ(after.startedAt, muted.startedAt);
    EXPECT_EQ(after.lastHeartbeatAt, harness.clock->now());
    EXPECT_EQ(after.sourceCameraID, "cam-2");
    EXPECT_FALSE(after.lastRestoreReason.has_value());
    EXPECT_TRUE(after.micMuted);
    EXPECT_EQ(after.heldTargets, heldPair);
    // The new state is saved exactly as held in memory.
    EXPECT_EQ(harness.persistence->content, makeProtocolEncoder().encode(after));
}

TEST(CoordinatorHoldFrame, UnsavedHoldIsTakenBack) {
    Harness harness;
    harness.seed(Start::idle);
    const HoldState before = harness.coordinator->currentState();
    harness.persistence->failSaves = true;
    StderrCapture log;
    // The last argument is what is given back if the hold cannot be saved; every save fails here.
    OperationResult result =
        HoldCoordinatorTestAccess::commitHold(*harness.coordinator, heldPair, "cam-1", {held(captureLabel, 412)});
    log.restore();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Camera daemon hold could not be saved safely.");
    // The state is back as before, and only that one target is restored.
    EXPECT_EQ(harness.coordinator->currentState(), before);
    EXPECT_EQ(harness.controller->restoreCalls, std::vector<std::vector<HeldTarget>>{{held(captureLabel, 412)}});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[VelunorHelper] state persistence failed: disk full"});
}

// failHold gives back the previous hold's targets and leaves the microphone untouched. It then
// falls back to mic_muted under the same lease, with reason hold_failed.
TEST(CoordinatorHoldFrame, FailedHoldReleasesThePreviousHoldAndKeepsTheMute) {
    Harness harness;
    harness.seed(Start::holdingMuted);
    const HoldState before = harness.coordinator->currentState();
    OperationResult result =
        HoldCoordinatorTestAccess::failHold(*harness.coordinator, "No daemon targets were resolved.");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "No daemon targets were resolved.");
    EXPECT_EQ(harness.controller->restoreCalls, std::vector<std::vector<HeldTarget>>{heldPair});
    EXPECT_TRUE(harness.controller->muteCalls.empty());
    const HoldState after = harness.coordinator->currentState();
    EXPECT_EQ(after.mode, "mic_muted");
    EXPECT_EQ(after.leaseID, before.leaseID);
    EXPECT_EQ(after.lastRestoreReason, "hold_failed");
}

// Order does not matter, but counts do. A duplicate, a different PID, a missing PID, another
// control mode or another domain each make the lists differ.
TEST(CoordinatorHelpers, HeldTargetsMatchAsMultisets) {
    const std::vector<HeldTarget> a = {held(primaryLabel, 318), held(captureLabel, 412), held(captureLabel, 412)};
    const std::vector<HeldTarget> reordered = {held(captureLabel, 412), held(primaryLabel, 318),
                                               held(captureLabel, 412)};
    EXPECT_TRUE(HoldCoordinator::heldTargetsMatch(a, reordered));
    EXPECT_FALSE(HoldCoordinator::heldTargetsMatch(a, {held(primaryLabel, 318), held(captureLabel, 412)}));
    EXPECT_FALSE(HoldCoordinator::heldTargetsMatch({held(primaryLabel, 318)}, {held(primaryLabel, 319)}));
    EXPECT_FALSE(HoldCoordinator::heldTargetsMatch({held(primaryLabel, 318)}, {held(primaryLabel, std::nullopt)}));
    EXPECT_FALSE(HoldCoordinator::heldTargetsMatch(
        {held(primaryLabel, 318)}, {held(primaryLabel, 318, ServiceDomain::system, ControlMode::sigtermDebug)}));
    EXPECT_FALSE(
        HoldCoordinator::heldTargetsMatch({held(primaryLabel, 318)}, {held(primaryLabel, 318, ServiceDomain::gui)}));
}

// Entries count as the same daemon by label and domain, and the first one wins. The third entry is
// dropped despite its other PID and mode, the gui entry is kept, and the rest keep their order.
TEST(CoordinatorHelpers, DedupeKeepsTheFirstOfEachDaemon) {
    const TargetService first{captureLabel, ServiceDomain::system, 1, 412, ControlMode::sigstop};
    const TargetService gui{captureLabel, ServiceDomain::gui, 1, std::nullopt, ControlMode::sigstop};
    const TargetService again{captureLabel, ServiceDomain::system, 0, 999, ControlMode::sigtermDebug};
    const TargetService primary{primaryLabel, ServiceDomain::system, 0, 318, ControlMode::sigstop};
    EXPECT_EQ(HoldCoordinator::dedupeTargets({first, gui, again, primary}),
              (std::vector<TargetService>{first, gui, primary}));
}

TEST(CoordinatorHelpers, MessageForError) {
    auto wrap = [](auto error) { return std::make_exception_ptr(error); };
    // A null exception gives the fallback text. In the other cases the fallback "x" never shows,
    // because each exception yields its own message.
    EXPECT_EQ(HoldCoordinator::messageForError(nullptr, "No daemon target could be held."),
              "No daemon target could be held.");
    // Signal controller errors get wording about protection rather than their own text; any other
    // exception's what() is passed through unchanged.
    EXPECT_EQ(HoldCoordinator::messageForError(wrap(SignalControllerError::noPID(primaryLabel)), "x"),
              "No daemon PID available for " + primaryLabel + ".");
    EXPECT_EQ(
        HoldCoordinator::messageForError(wrap(SignalControllerError::signalFailed(primaryLabel, SIGSTOP, 1)), "x"),
        "Signal delivery failed while protecting " + primaryLabel + ".");
    EXPECT_EQ(HoldCoordinator::messageForError(wrap(std::runtime_error("Other failure.")), "x"), "Other failure.");
}

// The expected texts are built from this platform's SIGSTOP and EPERM values rather than from
// fixed numbers.
TEST(CoordinatorHelpers, ControlErrorTextsShowThisPlatformsSignalNumbers) {
    EXPECT_STREQ(SignalControllerError::noPID("com.apple.cameracaptured").what(),
                 "No PID found for com.apple.cameracaptured.");
    EXPECT_EQ(std::string(SignalControllerError::signalFailed("com.apple.cameracaptured", SIGSTOP, EPERM).what()),
              "Failed to send signal " + std::to_string(SIGSTOP) + " to com.apple.cameracaptured (errno " +
                  std::to_string(EPERM) + ").");
    EXPECT_STREQ(MicrophoneControlError::hardwareQueryFailed("device enumeration failed (-1)").what(),
                 "Microphone setup failed: device enumeration failed (-1)");
    EXPECT_STREQ(MicrophoneControlError::noControllableInputs().what(),
                 "Microphone mute control is unavailable on this Mac.");
}

// Two calls give two different valid leases.
TEST(CoordinatorHelpers, LeaseIdentifiersAreFreshUpperCaseUUIDs) {
    const std::string a = HoldCoordinator::makeLeaseID();
    EXPECT_TRUE(isUpperCaseUUID(a)) << a;
    EXPECT_NE(a, HoldCoordinator::makeLeaseID());
}

}  // namespace
}  // namespace velunor
