// Fakes and small fixtures shared by the coordinator tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "helper/helper_controlling.h"
#include "helper/hold_coordinator.h"
#include "platform/unique_fd.h"
#include "shared/protocol_coding.h"
#include "tests/support/root_requirement.h"
#include "tests/support/stderr_capture.h"

namespace velunor {

// Reaches the coordinator's queue-side pieces that the tests seed states with.
struct HoldCoordinatorTestAccess {
    // Assigns the state inside work handed to runSync, so the write happens on the coordinator's
    // queue, the same place its own work reads holdState_.
    static void setState(HoldCoordinator& coordinator, const HoldState& state) {
        coordinator.runSync([&] { coordinator.holdState_ = state; });
    }
    // Runs commitHold as a single piece of queue work and hands back its result; the held list,
    // camera ID and resume list are passed through unchanged.
    static OperationResult commitHold(HoldCoordinator& coordinator, const std::vector<HeldTarget>& held,
                                      const std::string& cameraID, const std::vector<HeldTarget>& resume) {
        return coordinator.onQueue([&] { return coordinator.commitHold(held, cameraID, resume); });
    }
    static void runOnQueue(HoldCoordinator& coordinator, const std::function<void()>& work) {
        // Lets a test run arbitrary work on the queue. setStateHere below is the variant that can
        // be called from inside such work, since it assigns without going through the queue.
        coordinator.runSync(work);
    }
    static void setStateHere(HoldCoordinator& coordinator, const HoldState& state) { coordinator.holdState_ = state; }
    // Pieces of work queued or running on the coordinator's queue.
    static uint64_t queueWork(HoldCoordinator& coordinator) {
        // Read under publishedMutex_ rather than through runSync.
        std::lock_guard lock(coordinator.publishedMutex_);
        return coordinator.queueWork_;
    }
    static bool enforcementArmed(HoldCoordinator& coordinator) {
        bool armed = false;
        // The lambda writes armed by reference on the queue; the value is read after runSync has
        // returned.
        coordinator.runSync([&] { armed = coordinator.enforcementArmed_; });
        return armed;
    }
    static OperationResult failHold(HoldCoordinator& coordinator, const std::string& message) {
        // Both steps run in one piece of queue work, so no other queued work can run between
        // restoring the previous hold and failing.
        return coordinator.onQueue([&] {
            coordinator.restorePreviousHoldForReplacement();
            return coordinator.failHold(message);
        });
    }
};

namespace fakes {

using velunor::StderrCapture;

// Defaults to the system domain and sigstop, the only combination sanitizeAgainstAllowlist keeps.
inline HeldTarget held(const std::string& label, std::optional<int64_t> pid,
                       ServiceDomain domain = ServiceDomain::system, ControlMode mode = ControlMode::sigstop) {
    return HeldTarget{label, domain, pid, mode};
}

// The two labels sanitizeAgainstAllowlist accepts; held targets under any other label are dropped.
inline const std::string primaryLabel = "com.apple.appleh13camerad";
inline const std::string captureLabel = "com.apple.cameracaptured";

// The coordinator's two times, moved together: the fake monotonic clock of its intervals and the
// wall clock of the dates it records.
struct FakeTimes {
    // advance moves both clocks by the same step. For example, advance(5s) adds 5s to the
    // monotonic instant and 5s to wall.
    Date now() const { return wall; }
    void advance(std::chrono::milliseconds step) {
        monotonic->advance(step);
        wall += step;
    }
    // Hands both to a coordinator; the times must outlive it.
    void lendTo(HoldCoordinatorCollaborators& collaborators) {
        // The wallClock lambda captures this and reads wall on every call, so later advance calls
        // are seen. CoordinatorHarness declares its clock before the coordinator, so the
        // coordinator is destroyed first.
        collaborators.clock = monotonic;
        collaborators.wallClock = [this] { return wall; };
    }

    std::shared_ptr<platform::FakeMonotonicClock> monotonic =
        std::make_shared<platform::FakeMonotonicClock>(platform::MonotonicClock::Instant(std::chrono::hours(1000)));
    Date wall{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9)};
};

// One scripted answer of setInputMute: an outcome or an error.
using MuteAnswer = std::variant<MicrophoneMuteOutcome, MicrophoneControlError>;
// The answer setInputMute gives when muteAnswers is empty.
inline MuteAnswer muteOK() { return MicrophoneMuteOutcome{2, 2, 0}; }

// Camera daemons and microphones, recording every call. Answers come from scripts.
class FakeController : public HelperControlling, public MicrophoneControlling {
public:
    // Echoes the target's own label, domain, pid and mode back as the held target, without sending
    // any signal.
    HeldTarget holdTarget(const TargetService& target, std::optional<double>) override {
        return HeldTarget{target.label, target.domain, target.pid, target.controlMode};
    }
    std::optional<int64_t> terminateTarget(const TargetService& target, std::optional<double>) override {
        return target.pid;
    }
    std::vector<HeldTarget> refreshHeldTargets(const std::vector<HeldTarget>& targets) override {
        ++refreshCalls;
        // Uses the refresh hook if one is set; otherwise the targets come back unchanged.
        return refresh ? refresh(targets) : targets;
    }
    void restoreHeldTargets(const std::vector<HeldTarget>& targets) override {
        restoreCalls.push_back(targets);
        // onCall receives the count of targets, for example "restore 2" for heldPair.
        if (onCall) onCall("restore " + std::to_string(targets.size()));
    }
    bool kickstartTarget(const TargetService&) override { return true; }

    MicrophoneMuteOutcome setInputMute(bool muted) override {
        muteCalls.push_back(muted);
        if (onCall) onCall(muted ? "mute" : "unmute");
        // Each answer is popped before it is used, so a scripted error is consumed and the next
        // call moves on to the next script entry.
        MuteAnswer next = muteAnswers.empty() ? muteOK() : muteAnswers.front();
        if (!muteAnswers.empty()) muteAnswers.pop_front();
        // An error answer is thrown rather than returned.
        if (auto* error = std::get_if<MicrophoneControlError>(&next)) throw *error;
        return std::get<MicrophoneMuteOutcome>(next);
    }
    void enforceMute() override { ++enforceCalls; }

    // Clears only the recordings; the refresh hook, muteAnswers and onCall stay as they were.
    void forget() {
        restoreCalls.clear();
        muteCalls.clear();
        refreshCalls = 0;
        enforceCalls = 0;
    }

    std::function<std::vector<HeldTarget>(const std::vector<HeldTarget>&)> refresh;
    std::deque<MuteAnswer> muteAnswers;
    std::function<void(const std::string&)> onCall;

    std::vector<std::vector<HeldTarget>> restoreCalls;
    std::vector<bool> muteCalls;
    int refreshCalls = 0;
    int enforceCalls = 0;
};

// A controller that has no microphone side.
class CameraOnlyController : public HelperControlling {
public:
    HeldTarget holdTarget(const TargetService& target, std::optional<double>) override {
        return HeldTarget{target.label, target.domain, target.pid, target.controlMode};
    }
    // Unlike FakeController, it reports no terminated pid, and kickstartTarget reports false.
    std::optional<int64_t> terminateTarget(const TargetService&, std::optional<double>) override {
        return std::nullopt;
    }
    std::vector<HeldTarget> refreshHeldTargets(const std::vector<HeldTarget>& targets) override { return targets; }
    void restoreHeldTargets(const std::vector<HeldTarget>& targets) override { restoreCalls.push_back(targets); }
    bool kickstartTarget(const TargetService&) override { return false; }

    std::vector<std::vector<HeldTarget>> restoreCalls;
};

// The state file in memory, as the bytes the protocol encoder writes.
class MemoryPersistence : public HoldStatePersisting {
public:
    std::optional<HoldState> load() override {
        // Returns nullopt when nothing has been saved or the content was cleared.
        if (!content) return std::nullopt;
        return decodeProtocolJSON<HoldState>(*content);
    }
    void save(const HoldState& state) override {
        // The attempt is counted before the failure check. With failOnlyAttempt = 2, the second
        // save throws and keeps the first save's content, and the third save succeeds again.
        ++attempts;
        if (failSaves || failOnlyAttempt == attempts) throw std::runtime_error("disk full");
        content = makeProtocolEncoder().encode(state);
        // Counted only after the content has been replaced.
        ++saves;
    }
    void clear() override {
        // Clearing when nothing is stored throws, so a test can tell a redundant clear apart.
        if (!content) throw std::runtime_error("no such file");
        content.reset();
    }

    std::optional<std::string> content;
    bool failSaves = false;
    std::optional<int> failOnlyAttempt;  // counted from 1
    int saves = 0;                       // that succeeded
    int attempts = 0;                    // all of them
};

// The allowlist the daemon sanitizes recorded targets with: the two built-in camera daemons.
inline std::vector<HeldTarget> sanitizeAgainstAllowlist(const std::vector<HeldTarget>& targets) {
    std::vector<HeldTarget> kept;
    std::vector<std::string> seen;
    // Input order is kept. Only the first entry for each domain:label key survives.
    for (const HeldTarget& target : targets) {
        const bool allowed = target.domain == ServiceDomain::system && target.controlMode == ControlMode::sigstop &&
                             (target.label == primaryLabel || target.label == captureLabel);
        const std::string key = toString(target.domain) + ":" + target.label;
        if (!allowed || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        HeldTarget copy = target;
        // A pid of zero or below becomes no pid. For example, held(captureLabel, 0) followed by
        // held(captureLabel, -1) yields one entry with no pid, and the second entry is dropped as
        // a duplicate.
        if (copy.pid && *copy.pid <= 0) copy.pid.reset();
        kept.push_back(copy);
    }
    return kept;
}

// Detection that finds the built-in camera's two daemons.
inline DetectionResult detectBuiltInCamera() {
    // Both daemons come without pids, in the system domain, under sigstop.
    DetectionResult result;
    result.resolvedTargets = {
        TargetService{primaryLabel, ServiceDomain::system, 0, std::nullopt, ControlMode::sigstop},
        TargetService{captureLabel, ServiceDomain::system, 1, std::nullopt, ControlMode::sigstop},
    };
    return result;
}

inline std::vector<HeldTarget> detectedPlaceholders() {
    // The held form of detectBuiltInCamera's targets, with no pids recorded.
    return {held(primaryLabel, std::nullopt), held(captureLabel, std::nullopt)};
}

// A root-owned 0755 directory under the temporary directory, removed afterwards.
class TempStateDirectory {
public:
    TempStateDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velunor-coord-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it is given the string's own buffer.
        root_ = ::mkdtemp(pattern.data());
        ::chmod(root_.c_str(), 0755);
        // The state file sits one level below root, in a directory that is also set to 0755.
        directory_ = root_ / "state";
        std::filesystem::create_directory(directory_);
        ::chmod(directory_.c_str(), 0755);
    }
    ~TempStateDirectory() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path stateFile() const { return directory_ / "hold-state.json"; }

    // Writes a file as a test fixture: given content, owner and mode, no atomicity needed.
    void writeFixture(const std::string& content, uid_t owner = 0, mode_t mode = 0644) const {
        std::ofstream(stateFile(), std::ios::binary | std::ios::trunc) << content;
        // Sets the group to 0 along with the given owner, then sets the mode. A failure of either
        // throws.
        if (::chown(stateFile().c_str(), owner, 0) != 0 || ::chmod(stateFile().c_str(), mode) != 0) {
            throw std::runtime_error("fixture attributes could not be set");
        }
    }
    std::optional<std::string> readStateFile() const {
        std::ifstream in(stateFile(), std::ios::binary);
        // Returns nullopt when the file cannot be opened; otherwise returns the whole file as raw
        // bytes.
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path root_;
    std::filesystem::path directory_;
};

// The start states seed can put a harness in.
enum class Start { idle, holding, holdingMuted, muted, leaseOnly };

// Capture daemon first, then primary, with fixed pids.
inline const std::vector<HeldTarget> heldPair = {held(captureLabel, 412), held(primaryLabel, 318)};

// A coordinator over fakes, without signal sources or timer; the tests drive it.
struct CoordinatorHarness {
    explicit CoordinatorHarness(
        std::shared_ptr<HelperControlling> customController = nullptr,
        std::shared_ptr<HoldStatePersisting> customPersistence = nullptr,
        std::function<DetectionResult()> detect = [] { return DetectionResult{}; },
        HoldCoordinatorOptions options = {false, false}) {
        HoldCoordinatorCollaborators collaborators;
        // A null argument selects the harness's own fake. Note that seed always calls forget on
        // the harness's FakeController, even when a custom controller was passed.
        collaborators.controller = customController ? customController : controller;
        collaborators.persistence = customPersistence ? customPersistence : persistence;
        collaborators.detectTargets = std::move(detect);
        collaborators.serviceStates = [] { return std::vector<LaunchdServiceState>{}; };
        collaborators.sanitizePersistedHeldTargets = sanitizeAgainstAllowlist;
        clock->lendTo(collaborators);
        // Any path that would end the process throws instead, so it surfaces in the test rather
        // than ending the test binary.
        collaborators.exitProcess = [](int) { throw std::logic_error("no exit in these tests"); };
        coordinator = HoldCoordinator::create(std::move(collaborators), options);
    }

    // Reaches the start state through real transitions where there are some.
    void seed(Start start) {
        // Every start begins with a restore, so states left from earlier calls do not carry over.
        coordinator->restoreAll("manual_restore");
        if (start == Start::holding || start == Start::holdingMuted) {
            // Holding starts commit heldPair under camera "cam-1" with nothing to resume.
            HoldCoordinatorTestAccess::commitHold(*coordinator, heldPair, "cam-1", {});
        }
        if (start == Start::muted || start == Start::holdingMuted) coordinator->muteMic();
        // A state in mic_muted mode with a lease ID is set directly on the queue instead of being
        // reached through transitions.
        if (start == Start::leaseOnly) {
            HoldState stale = HoldState::idle();
            stale.mode = "mic_muted";
            stale.leaseID = HoldCoordinator::makeLeaseID();
            stale.lastRestoreReason = "user_release";
            HoldCoordinatorTestAccess::setState(*coordinator, stale);
        }
        // Moves both clocks past the seeding, then drops the recorded calls, so tests see only
        // calls made after seeding.
        clock->advance(std::chrono::seconds(5));
        controller->forget();
    }

    std::shared_ptr<FakeTimes> clock = std::make_shared<FakeTimes>();
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    std::shared_ptr<MemoryPersistence> persistence = std::make_shared<MemoryPersistence>();
    std::unique_ptr<HoldCoordinator> coordinator;
};

// Shorthand for the root requirement with a fixed message.
#define SKIP_UNLESS_ROOT() VELUNOR_REQUIRE_ROOT("needs root")

}  // namespace fakes
}  // namespace velunor
