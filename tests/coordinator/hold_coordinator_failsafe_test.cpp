// The fail-safe side: periodic enforcement on a fake clock, the restore at start-up over fixture
// state files, and the emergency restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "coordinator_fakes.h"
#include "helper/helper_log.h"
#include "helper/hold_state_persistence.h"

namespace velunor {
namespace {

using namespace fakes;
using std::chrono::milliseconds;
using Calls = std::vector<std::vector<HeldTarget>>;

// MARK: Enforcement

TEST(Enforcement, ReMutesEveryTwoSecondsWithoutSaving) {
    // The muted seed leaves a mute for the timer to re-apply. The save count is read after
    // seeding, so only saves made by the ticks would show.
    CoordinatorHarness harness;
    harness.seed(Start::muted);
    const int saves = harness.persistence->saves;

    harness.coordinator->enforcementTick();  // first tick acts at once
    EXPECT_EQ(harness.controller->enforceCalls, 1);
    // Ticks at 1500 ms and 1999 ms after the first enforcement both do nothing. The period
    // therefore runs from the last enforcement, not from the previous tick.
    harness.clock->advance(milliseconds(1500));
    harness.coordinator->enforcementTick();
    harness.clock->advance(milliseconds(499));
    harness.coordinator->enforcementTick();
    EXPECT_EQ(harness.controller->enforceCalls, 1);
    // One more millisecond brings the clock to exactly 2000 ms, and that tick re-mutes: reaching
    // the period counts as due.
    harness.clock->advance(milliseconds(1));
    harness.coordinator->enforcementTick();
    EXPECT_EQ(harness.controller->enforceCalls, 2);
    // Re-applying an unchanged mute writes nothing, and with no held daemons there is nothing to
    // refresh.
    EXPECT_EQ(harness.persistence->saves, saves);
    EXPECT_EQ(harness.controller->refreshCalls, 0);
}

// A holding seed with no mute: the same timer refreshes the held daemons on a 1500 ms period and
// never calls the mute enforcement.
TEST(Enforcement, RefreshesHeldDaemonsEveryOneAndAHalfSeconds) {
    CoordinatorHarness harness;
    harness.seed(Start::holding);
    const int saves = harness.persistence->saves;

    harness.coordinator->enforcementTick();
    EXPECT_EQ(harness.controller->refreshCalls, 1);
    // At 1000 ms the refresh is not due; at 1000 + 500 = 1500 ms it is, which gives the second
    // call.
    harness.clock->advance(milliseconds(1000));
    harness.coordinator->enforcementTick();
    EXPECT_EQ(harness.controller->refreshCalls, 1);
    harness.clock->advance(milliseconds(500));
    harness.coordinator->enforcementTick();
    EXPECT_EQ(harness.controller->refreshCalls, 2);
    EXPECT_EQ(harness.persistence->saves, saves);  // nothing changed, nothing saved
    EXPECT_EQ(harness.controller->enforceCalls, 0);
}

// With nothing held or muted the timer does not run at all; it runs from the first change that
// gives it something to do until the last one that takes that away.
TEST(Enforcement, TimerRunsOnlyWhileSomethingIsHeldOrMuted) {
    // The detector here finds nothing, so the start-up restore leaves the coordinator idle before
    // the first request.
    CoordinatorHarness harness(nullptr, nullptr, [] { return DetectionResult{}; }, {false, true});
    auto& coordinator = *harness.coordinator;
    // Reads the coordinator's armed flag through the test access class after each request.
    const auto armed = [&] { return HoldCoordinatorTestAccess::enforcementArmed(coordinator); };
    EXPECT_FALSE(armed()) << "idle after the start-up restore";
    coordinator.muteMic();
    EXPECT_TRUE(armed());
    // Adding a hold while the mute is on means the unmute that follows still leaves the hold for
    // the timer to enforce.
    HoldCoordinatorTestAccess::commitHold(coordinator, heldPair, "cam-1", {});
    coordinator.unmuteMic();
    EXPECT_TRUE(armed()) << "still holding";
    // Releasing the only hold once the mute is gone takes away the last thing to enforce, which
    // disarms the timer.
    coordinator.release(std::nullopt);
    EXPECT_FALSE(armed());
    // A plain status read must not arm it again.
    coordinator.currentState();
    EXPECT_FALSE(armed());
}

// An idle seed gives the tick nothing to refresh, re-mute or save.
TEST(Enforcement, IdleTickDoesNothing) {
    CoordinatorHarness harness;
    harness.seed(Start::idle);
    const int saves = harness.persistence->saves;
    harness.coordinator->enforcementTick();
    EXPECT_EQ(harness.controller->refreshCalls + harness.controller->enforceCalls, 0);
    EXPECT_EQ(harness.persistence->saves, saves);
}

// The emergency restore resumes and unmutes behind the running daemon's back and deletes the file.
struct RemovedFileRow {
    const char* name;
    Start start;
    std::optional<std::string> file;  // what is left at the state file's place
    // True when the tick must give back what was held or muted and leave an idle record; false
    // when enforcement is expected to carry on.
    bool restored;
};
// Makes gtest print a failing row by its name instead of its raw bytes; the other row types below
// use the same pattern.
void PrintTo(const RemovedFileRow& row, std::ostream* out) { *out << row.name; }

// Only a state file that is gone counts as a release. A file holding text that does not parse as a
// record is still present, so the active state is kept and enforced.
const RemovedFileRow removedFileRows[] = {
    {"holding", Start::holding, std::nullopt, true},
    {"muted", Start::muted, std::nullopt, true},
    {"holding_muted", Start::holdingMuted, std::nullopt, true},
    {"unreadable_file_is_not_a_release", Start::holdingMuted, "not json", false},
};

class EnforcementAfterRemoval : public testing::TestWithParam<RemovedFileRow> {};

TEST_P(EnforcementAfterRemoval, RestoresInsteadOfEnforcing) {
    const RemovedFileRow& row = GetParam();
    CoordinatorHarness harness;
    harness.seed(row.start);
    const HoldState before = harness.coordinator->currentState();
    // Replaces the fake file's content with the row's value before the next tick; for the removed
    // rows it becomes empty.
    harness.persistence->content = row.file;

    StderrCapture log;
    // The first tick may already notice the change. The second, 5000 ms later, is past both the
    // 2000 ms mute period and the 1500 ms refresh period, so every due action has had its chance.
    harness.coordinator->enforcementTick();
    harness.clock->advance(milliseconds(5000));
    harness.coordinator->enforcementTick();
    log.restore();
    const HoldState after = harness.coordinator->currentState();
    if (!row.restored) {
        // An unreadable file changes nothing: the state stays as seeded, and at least one
        // enforcement or refresh ran.
        EXPECT_EQ(after, before);
        EXPECT_GT(harness.controller->enforceCalls + harness.controller->refreshCalls, 0);
        return;
    }
    HoldState idle = HoldState::idle();
    idle.lastRestoreReason = "state_file_removed";
    EXPECT_EQ(after, idle);
    // The idle record with its reason is written back in the file's place.
    EXPECT_EQ(harness.persistence->content, makeProtocolEncoder().encode(idle));
    // Nothing re-applied; what was held or muted is given back once more, which changes nothing.
    EXPECT_EQ(harness.controller->enforceCalls, 0);
    EXPECT_EQ(harness.controller->refreshCalls, 0);
    // One restore call with the targets held before, or none when the seed held nothing; one
    // unmute exactly when the seed was muted. Row holding_muted expects both.
    EXPECT_EQ(harness.controller->restoreCalls, before.heldTargets.empty() ? Calls{} : Calls{before.heldTargets});
    EXPECT_EQ(harness.controller->muteCalls, before.micMuted ? std::vector<bool>{false} : std::vector<bool>{});
    // Only the first logged line is checked.
    EXPECT_EQ(log.lines().front(), "[VelunorHelper] state file removed while active; restoring");
}

// Each test name ends in the row's name, for example
// Coordinator/EnforcementAfterRemoval.RestoresInsteadOfEnforcing/holding.
INSTANTIATE_TEST_SUITE_P(Coordinator, EnforcementAfterRemoval, testing::ValuesIn(removedFileRows),
                         [](const testing::TestParamInfo<RemovedFileRow>& info) {
                             return std::string(info.param.name);
                         });

// The state file on disk changed behind the daemon's back. While something is at its place, the
// daemon does not read back what it wrote; only a file gone from its place is looked into, with the
// reader's own answer.
class CountingFilePersistence : public FileHoldStatePersistence {
public:
    using FileHoldStatePersistence::FileHoldStatePersistence;
    // Counts each read, then hands it to the real file reader, so a test can tell whether a tick
    // ran the reader at all.
    std::optional<HoldState> load() override {
        ++loads;
        return FileHoldStatePersistence::load();
    }
    int loads = 0;
};

struct FileChangeRow {
    const char* name;
    // Alters the temporary state directory between the second and third enforcement ticks.
    std::function<void(const TempStateDirectory&)> change;
    bool read;  // the tick had to run the reader
    // True when the tick must drop to idle and give back the hold and the mute.
    bool restored;
};
void PrintTo(const FileChangeRow& row, std::ostream* out) { *out << row.name; }

// Throws with errno when a POSIX call in a fixture returns nonzero. A fixture that failed to set
// up then aborts the row instead of letting it pass on the wrong setup.
void fixtureCheck(int result) {
    if (result != 0) throw std::system_error(errno, std::generic_category(), "fixture");
}

// A file still present, whatever it holds or whoever owns it, is neither read nor acted on. A path
// that is gone, dangling or under a removed directory is read and restored. The exception is a
// directory whose mode has been made world-writable: the reader runs there, but no restore
// follows.
const FileChangeRow fileChangeRows[] = {
    {"replaced_by_another_record",
     [](const TempStateDirectory& d) {
         // The record is written beside the state file with mode 0644 and renamed over it, so the
         // state file's name never goes missing.
         const std::filesystem::path other = d.directory() / "other.json";
         std::ofstream(other) << makeProtocolEncoder().encode(HoldState::idle());
         fixtureCheck(::chmod(other.c_str(), 0644));
         std::filesystem::rename(other, d.stateFile());
     },
     false, false},
    {"rewritten_in_place_with_the_same_size",
     [](const TempStateDirectory& d) {
         // cam-2 is as long as cam-1, and the stream opens without truncation. Only bytes change
         // in place, and the size stays the same.
         std::string content = *d.readStateFile();
         content.replace(content.find("cam-1"), 5, "cam-2");
         std::fstream(d.stateFile(), std::ios::in | std::ios::out | std::ios::binary) << content;
     },
     false, false},
    {"replaced_by_an_untrusted_file", [](const TempStateDirectory& d) { d.writeFixture("{}", 501); }, false, false},
    {"removed", [](const TempStateDirectory& d) { std::filesystem::remove(d.stateFile()); }, true, true},
    {"replaced_by_a_dangling_link",
     [](const TempStateDirectory& d) {
         std::filesystem::remove(d.stateFile());
         // The link's target does not exist, so the name is present only as a dangling link.
         std::filesystem::create_symlink(d.root() / "gone.json", d.stateFile());
     },
     true, true},
    {"directory_removed", [](const TempStateDirectory& d) { std::filesystem::remove_all(d.directory()); }, true, true},
    {"removed_from_a_directory_made_insecure",
     [](const TempStateDirectory& d) {
         std::filesystem::remove(d.stateFile());
         // After the removal the directory is made writable by everyone. The reader runs, but its
         // answer leads to no restore.
         fixtureCheck(::chmod(d.directory().c_str(), 0777));
     },
     true, false},
};

class EnforcementOverTheStateFile : public testing::TestWithParam<FileChangeRow> {};

TEST_P(EnforcementOverTheStateFile, NoticesAFileGoneWithoutReadingItBack) {
    SKIP_UNLESS_ROOT();
    const FileChangeRow& row = GetParam();
    TempStateDirectory dir;
    // A counting reader over a real file in a temporary directory takes the place of the in-memory
    // store.
    auto persistence = std::make_shared<CountingFilePersistence>(dir.stateFile());
    CoordinatorHarness harness(nullptr, persistence);
    harness.seed(Start::holdingMuted);
    const HoldState before = harness.coordinator->currentState();
    const int loadsBefore = persistence->loads;

    // Two ticks 2000 ms apart are due for both the mute and the refresh, which gives two of each,
    // and neither tick reads the file back.
    harness.coordinator->enforcementTick();
    harness.clock->advance(milliseconds(2000));
    harness.coordinator->enforcementTick();
    EXPECT_EQ(persistence->loads, loadsBefore) << "the daemon's own file is not read back";
    EXPECT_EQ(harness.controller->enforceCalls, 2);
    EXPECT_EQ(harness.controller->refreshCalls, 2);

    row.change(dir);
    // Another 2000 ms makes the third tick due again, so an enforcement count of 3 shows it
    // carried on.
    harness.clock->advance(milliseconds(2000));
    StderrCapture log;
    harness.coordinator->enforcementTick();
    log.restore();
    // Rows whose path has gone missing get exactly one read; the others get none.
    EXPECT_EQ(persistence->loads, loadsBefore + (row.read ? 1 : 0));
    const HoldState after = harness.coordinator->currentState();
    if (!row.restored) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(harness.controller->enforceCalls, 3) << "enforcement goes on";
        EXPECT_TRUE(log.lines().empty());
        return;
    }
    HoldState idle = HoldState::idle();
    idle.lastRestoreReason = "state_file_removed";
    EXPECT_EQ(after, idle);
    // The count stays at 2 because the third tick restored instead of re-muting.
    EXPECT_EQ(harness.controller->enforceCalls, 2);
    EXPECT_EQ(harness.controller->restoreCalls, Calls{before.heldTargets});
    EXPECT_EQ(harness.controller->muteCalls, std::vector<bool>{false});
    // The idle record is written out again at the state file's path, even in the row whose
    // directory was removed.
    EXPECT_EQ(dir.readStateFile(), makeProtocolEncoder().encode(idle));
    EXPECT_EQ(log.lines().front(), "[VelunorHelper] state file removed while active; restoring");
}

INSTANTIATE_TEST_SUITE_P(Coordinator, EnforcementOverTheStateFile, testing::ValuesIn(fileChangeRows),
                         [](const testing::TestParamInfo<FileChangeRow>& info) {
                             return std::string(info.param.name);
                         });

struct RefreshRow {
    const char* name;
    Start start;
    // What the fake refresh returns in place of the targets it is given.
    std::vector<HeldTarget> refreshed;
    const char* mode;
    // Expected restore reason after the tick.
    const char* reason;  // nullptr: none
};
void PrintTo(const RefreshRow& row, std::ostream* out) { *out << row.name; }

// A new PID (520) or a missing one is recorded as found, and the hold goes on. An empty result is
// a lost hold, which drops to idle, or to mic_muted when muted, with reason camera_hold_lost.
const RefreshRow refreshRows[] = {
    {"respawned_daemon_restopped",
     Start::holding,
     {held(captureLabel, 520), held(primaryLabel, 318)},
     "holding",
     nullptr},
    {"exited_daemon_becomes_placeholder",
     Start::holding,
     {held(captureLabel, std::nullopt), held(primaryLabel, 318)},
     "holding",
     nullptr},
    {"hold_lost", Start::holding, {}, "idle", "camera_hold_lost"},
    {"hold_lost_while_muted", Start::holdingMuted, {}, "mic_muted", "camera_hold_lost"},
};

class EnforcementRefresh : public testing::TestWithParam<RefreshRow> {};

TEST_P(EnforcementRefresh, RecordsWhatTheRefreshFound) {
    const RefreshRow& row = GetParam();
    CoordinatorHarness harness;
    harness.seed(row.start);
    const HoldState before = harness.coordinator->currentState();
    // Every refresh ignores its input and answers with the row's list.
    harness.controller->refresh = [&](const std::vector<HeldTarget>&) { return row.refreshed; };

    harness.coordinator->enforcementTick();
    const HoldState after = harness.coordinator->currentState();
    EXPECT_EQ(after.mode, row.mode);
    // The held targets are replaced by the refresh's answer exactly as returned, including a
    // target with no PID.
    EXPECT_EQ(after.heldTargets, row.refreshed);
    EXPECT_EQ(after.micMuted, before.micMuted);
    EXPECT_EQ(after.lastRestoreReason, row.reason ? std::optional<std::string>(row.reason) : std::nullopt);
    // A lost hold without a mute clears the lease; otherwise the lease and both timestamps are
    // kept.
    if (after.mode == "idle") {
        EXPECT_FALSE(after.leaseID.has_value());
    } else {
        EXPECT_EQ(after.leaseID, before.leaseID);
        EXPECT_EQ(after.startedAt, before.startedAt);
        EXPECT_EQ(after.lastHeartbeatAt, before.lastHeartbeatAt);  // enforcement is not a heartbeat
    }
    // Only the holding mode keeps a source camera ID.
    EXPECT_EQ(after.sourceCameraID.has_value(), after.mode == "holding");
    ASSERT_TRUE(harness.persistence->content.has_value());
    // Unlike an unchanged tick, a tick that changed the state saves it, and the stored content
    // matches the state afterwards.
    EXPECT_EQ(*harness.persistence->content, makeProtocolEncoder().encode(after));
}

INSTANTIATE_TEST_SUITE_P(Coordinator, EnforcementRefresh, testing::ValuesIn(refreshRows),
                         [](const testing::TestParamInfo<RefreshRow>& info) { return std::string(info.param.name); });

// MARK: Start-up restore

HoldState recordedHolding(std::vector<HeldTarget> targets, bool micMuted) {
    // Builds a holding record with a fixed lease and fixed timestamps, so fixture files encode the
    // same way on every run.
    HoldState state;
    state.mode = "holding";
    state.leaseID = "9F1C2B7E-0D4A-4C1B-9E8F-3A2B1C0D9E8F";
    state.heldTargets = std::move(targets);
    state.startedAt = state.lastHeartbeatAt = Date{std::chrono::seconds(1772356500)};
    state.sourceCameraID = "cam-1";
    state.micMuted = micMuted;
    return state;
}

// Encodes a state with the same protocol encoder the state file is written with.
std::string encoded(const HoldState& state) { return makeProtocolEncoder().encode(state); }

struct StartupRow {
    const char* name;
    std::function<void(const TempStateDirectory&)> fixture;
    std::vector<std::string> log;  // "{file}" stands for the state file's path
    // Expected restore calls in order, each with the targets given back.
    Calls restores;
    // Expected microphone calls in order; false is an unmute.
    std::vector<bool> mutes;
    const char* reason;  // the recorded idle reason; nullptr: no file afterwards
};
void PrintTo(const StartupRow& row, std::ostream* out) { *out << row.name; }

// Log text shared by rows whose record names a target outside the allowlist or lists one daemon
// twice.
const std::string unexpected = "persisted state rejected: contained unexpected held targets";

// Every row ends with a restore of the detected placeholders. A valid record first restores its
// own targets and unmutes only if it recorded a mute. A rejected record, which gives no mute flag
// to go by, is always followed by one unmute. The 60,000 opening brackets exceed the 64-level
// nesting limit the decoder reports. With no file, nothing is recorded afterwards.
const StartupRow startupRows[] = {
    {"holding_and_muted",
     [](const TempStateDirectory& d) {
         d.writeFixture(encoded(recordedHolding({held(primaryLabel, 318), held(captureLabel, 412)}, true)));
     },
     {},
     {{held(primaryLabel, 318), held(captureLabel, 412)}, detectedPlaceholders()},
     {false},
     "helper_startup_restore"},
    {"idle_record",
     [](const TempStateDirectory& d) { d.writeFixture(encoded(HoldState::idle())); },
     {},
     {detectedPlaceholders()},
     {},
     "helper_startup_restore"},
    {"file_owned_by_user",
     [](const TempStateDirectory& d) {
         d.writeFixture(encoded(recordedHolding({held(primaryLabel, 318)}, false)), 501);
     },
     {"persisted state rejected: Protected file is insecure: {file}"},
     {detectedPlaceholders()},
     {false},
     "helper_startup_state_invalid"},
    {"unknown_label",
     [](const TempStateDirectory& d) {
         d.writeFixture(encoded(recordedHolding({held(primaryLabel, 318), held("com.example.other", 1)}, false)));
     },
     {unexpected},
     {detectedPlaceholders()},
     {false},
     "helper_startup_state_invalid"},
    {"daemon_listed_twice",
     [](const TempStateDirectory& d) {
         d.writeFixture(encoded(recordedHolding({held(captureLabel, 412), held(captureLabel, 413)}, false)));
     },
     {unexpected},
     {detectedPlaceholders()},
     {false},
     "helper_startup_state_invalid"},
    {"nested_too_deep",
     [](const TempStateDirectory& d) { d.writeFixture(std::string(60'000, '[')); },
     {"persisted state rejected: The data couldn't be read because it has arrays and objects nested more than 64 "
      "levels deep."},
     {detectedPlaceholders()},
     {false},
     "helper_startup_state_invalid"},
    {"no_file", [](const TempStateDirectory&) {}, {}, {detectedPlaceholders()}, {}, nullptr},
};

class StartupRestore : public testing::TestWithParam<StartupRow> {};

TEST_P(StartupRestore, ReleasesWhatTheFileRecords) {
    SKIP_UNLESS_ROOT();
    const StartupRow& row = GetParam();
    TempStateDirectory dir;
    row.fixture(dir);
    auto controller = std::make_shared<FakeController>();

    StderrCapture log;
    // Building the harness runs the start-up restore, so the log is captured around the
    // constructor.
    CoordinatorHarness harness(controller, std::make_shared<FileHoldStatePersistence>(dir.stateFile()),
                               detectBuiltInCamera);
    log.restore();

    std::vector<std::string> expectedLog;
    for (std::string line : row.log) {
        // The placeholder {file} is six characters long, hence the 6. Only its first occurrence in
        // a line is replaced.
        if (auto at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, dir.stateFile().string());
        expectedLog.push_back("[VelunorHelper] " + line);
    }
    EXPECT_EQ(log.lines(), expectedLog);
    EXPECT_EQ(controller->restoreCalls, row.restores);
    EXPECT_EQ(controller->muteCalls, row.mutes);

    const HoldState state = harness.coordinator->currentState();
    // A null reason means no file existed and none is created.
    if (!row.reason) {
        EXPECT_EQ(state, HoldState::idle());
        EXPECT_FALSE(std::filesystem::exists(dir.stateFile()));
        return;
    }
    HoldState expected = HoldState::idle();
    expected.lastRestoreReason = row.reason;
    EXPECT_EQ(state, expected);
    EXPECT_EQ(dir.readStateFile(), encoded(expected));
    // The rewritten file must be owned by uid 0 and have mode exactly 0644. The mask keeps the
    // setuid, setgid and sticky bits, so they must be clear as well.
    struct stat info {};
    ASSERT_EQ(::stat(dir.stateFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(Coordinator, StartupRestore, testing::ValuesIn(startupRows),
                         [](const testing::TestParamInfo<StartupRow>& info) { return std::string(info.param.name); });

TEST(StartupRestoreDecoding, UndecodableFileIsRejected) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    // Valid JSON with only a heldTargets key still cannot be decoded as a record; only the message
    // prefix is checked.
    dir.writeFixture(R"({"heldTargets":[]})");
    auto controller = std::make_shared<FakeController>();
    StderrCapture log;
    CoordinatorHarness harness(controller, std::make_shared<FileHoldStatePersistence>(dir.stateFile()),
                               detectBuiltInCamera);
    log.restore();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[VelunorHelper] persisted state rejected: ", 0), 0u) << log.lines()[0];
    // The rejection still restores the detected placeholders and unmutes once.
    EXPECT_EQ(controller->restoreCalls, Calls{detectedPlaceholders()});
    EXPECT_EQ(controller->muteCalls, std::vector<bool>{false});
    EXPECT_EQ(harness.coordinator->currentState().lastRestoreReason, "helper_startup_state_invalid");
}

// A record that cannot be cleared at start-up is gone over like any failure the daemon goes on
// without: a debug line, nothing else.
TEST(StartupRestoreDebug, AFailedClearIsADebugLine) {
    // Runs once without debug logging and once with it.
    for (bool debug : {false, true}) {
        auto controller = std::make_shared<FakeController>();
        // The empty in-memory store gives the start-up clear nothing to delete, so clearing fails.
        auto persistence = std::make_shared<MemoryPersistence>();  // no file: clearing it fails
        setHelperDebugLogging(debug);
        StderrCapture log;
        CoordinatorHarness harness(controller, persistence, detectBuiltInCamera);
        log.restore();
        // Debug logging is a global switch, so it is turned off again before the next pass or
        // test.
        setHelperDebugLogging(false);
        const std::vector<std::string> line = {"[VelunorHelper] clearing the state file failed, ignored: no such file"};
        EXPECT_EQ(log.lines(), debug ? line : std::vector<std::string>{}) << "debug=" << debug;
        // The failed clear does not stop the placeholder restore.
        EXPECT_EQ(controller->restoreCalls, Calls{detectedPlaceholders()});
    }
}

// MARK: Emergency restore

struct EmergencyRow {
    const char* name;
    std::function<void(const TempStateDirectory&)> fixture;
    // Expected restore calls in order.
    Calls restores;
    // Expected microphone calls in order; false is an unmute.
    std::vector<bool> mutes;
};
void PrintTo(const EmergencyRow& row, std::ostream* out) { *out << row.name; }

// Unlike the start-up restore, a valid record with targets restores only those, without the
// placeholders. A record with no usable targets falls back to the placeholders, and a valid record
// unmutes only if it recorded a mute. An insecure or corrupt file gets the placeholders and an
// unmute. Without a file, nothing is called.
const EmergencyRow emergencyRows[] = {
    {"recorded_hold",
     [](const TempStateDirectory& d) {
         d.writeFixture(encoded(recordedHolding({held(primaryLabel, 318), held(captureLabel, 412)}, true)));
     },
     {{held(primaryLabel, 318), held(captureLabel, 412)}},
     {false}},
    {"record_without_held_targets",
     [](const TempStateDirectory& d) { d.writeFixture(encoded(HoldState::idle())); },
     {detectedPlaceholders()},
     {}},
    {"record_with_unknown_label",
     [](const TempStateDirectory& d) {
         d.writeFixture(encoded(recordedHolding({held("com.example.other", 1)}, false)));
     },
     {detectedPlaceholders()},
     {}},
    {"insecure_file",
     [](const TempStateDirectory& d) { d.writeFixture(encoded(HoldState::idle()), 0, 0666); },
     {detectedPlaceholders()},
     {false}},
    {"corrupt_file",
     [](const TempStateDirectory& d) { d.writeFixture("not json"); },
     {detectedPlaceholders()},
     {false}},
    {"no_file", [](const TempStateDirectory&) {}, {}, {}},
};

class EmergencyRestore : public testing::TestWithParam<EmergencyRow> {};

TEST_P(EmergencyRestore, ResumesUnmutesAndDeletes) {
    SKIP_UNLESS_ROOT();
    const EmergencyRow& row = GetParam();
    TempStateDirectory dir;
    row.fixture(dir);
    auto controller = std::make_shared<FakeController>();

    StderrCapture log;
    // Passed uid 0, so the root check passes. The call also takes the state file's path, the
    // controller, the detector and the allowlist sanitizer.
    const int status = HoldCoordinator::runEmergencyRestore(
        {dir.stateFile(), controller, detectBuiltInCamera, sanitizeAgainstAllowlist}, 0);
    log.restore();
    // Every row exits with status 0, logs nothing and leaves no state file behind.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(controller->restoreCalls, row.restores);
    EXPECT_EQ(controller->muteCalls, row.mutes);
    EXPECT_FALSE(std::filesystem::exists(dir.stateFile()));
}

INSTANTIATE_TEST_SUITE_P(Coordinator, EmergencyRestore, testing::ValuesIn(emergencyRows),
                         [](const testing::TestParamInfo<EmergencyRow>& info) { return std::string(info.param.name); });

// The restore logs nothing of its own; an unmute that fails is a debug line.
TEST(EmergencyRestoreDebug, AFailedUnmuteIsADebugLine) {
    SKIP_UNLESS_ROOT();
    for (bool debug : {false, true}) {
        TempStateDirectory dir;
        dir.writeFixture(encoded(recordedHolding({held(primaryLabel, 318)}, true)));
        auto controller = std::make_shared<FakeController>();
        // The only mute call answers with a hardware query failure.
        controller->muteAnswers = {MicrophoneControlError::hardwareQueryFailed("device enumeration failed (-1)")};

        setHelperDebugLogging(debug);
        StderrCapture log;
        const int status = HoldCoordinator::runEmergencyRestore(
            {dir.stateFile(), controller, detectBuiltInCamera, sanitizeAgainstAllowlist}, 0);
        log.restore();
        setHelperDebugLogging(false);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(controller->muteCalls, std::vector<bool>{false});
        const std::vector<std::string> line = {
            "[VelunorHelper] microphone unmute failed, ignored: Microphone setup failed: device enumeration failed (-1)"};
        // The failed unmute is logged only with debug logging on; neither the status nor the
        // file's removal depends on it.
        EXPECT_EQ(log.lines(), debug ? line : std::vector<std::string>{}) << "debug=" << debug;
        EXPECT_FALSE(std::filesystem::exists(dir.stateFile()));
    }
}

// The caller's uid is passed in, so this test runs without root.
TEST(EmergencyRestoreAccess, NonRootIsRefusedWithOneLine) {
    TempStateDirectory dir;
    const std::string record = encoded(recordedHolding({held(primaryLabel, 318)}, true));
    // Written with a plain stream; the refusal must leave it untouched byte for byte.
    std::ofstream(dir.stateFile()) << record;
    auto controller = std::make_shared<FakeController>();

    StderrCapture log;
    const int status = HoldCoordinator::runEmergencyRestore(
        {dir.stateFile(), controller, detectBuiltInCamera, sanitizeAgainstAllowlist}, 501);
    log.restore();
    // A non-root uid gives a nonzero status, one line naming the uid, no controller calls and an
    // untouched file.
    EXPECT_NE(status, 0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[VelunorHelper] emergency-restore refused: must run as root uid=501"});
    EXPECT_TRUE(controller->restoreCalls.empty());
    EXPECT_TRUE(controller->muteCalls.empty());
    EXPECT_EQ(dir.readStateFile(), record);
}

}  // namespace
}  // namespace velunor
