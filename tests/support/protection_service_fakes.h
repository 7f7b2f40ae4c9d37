// Test doubles of the daemon's client and of the installer, for the model and everything built on
// it. The client simulates a small daemon (hold, release, mute, restore with a lease) unless a test
// scripts the next answers of a request; the installer reports a settable local status and
// installs or removes by changing it. Both may be called from any thread.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/service/installer_types.h"
#include "app/service/protection_service_client.h"

namespace velunor::testing {

// Serialises a fake's state: its calls may come from worker threads.
class Guarded {
protected:
    // Holds the lock for the whole body and returns what the body returns. The body must not call
    // `with` on the same object again, because std::mutex is not recursive and a nested call would
    // deadlock; this is why the hooks below run outside it.
    template <typename Body>
    auto with(Body body) const {
        std::lock_guard lock(mutex_);
        return body();
    }

private:
    // Mutable so that const readers such as `calls()` can still lock.
    mutable std::mutex mutex_;
};

// The same value keys both the call records and the per-call queues of scripted answers.
enum class ServiceCall { status, currentState, hold, release, restoreAll, muteMic, unmuteMic };

// Every enumerator returns inside the switch; the trailing "?" covers a value outside them.
inline const char* toString(ServiceCall call) {
    switch (call) {
        case ServiceCall::status: return "status";
        case ServiceCall::currentState: return "currentState";
        case ServiceCall::hold: return "hold";
        case ServiceCall::release: return "release";
        case ServiceCall::restoreAll: return "restoreAll";
        case ServiceCall::muteMic: return "muteMic";
        case ServiceCall::unmuteMic: return "unmuteMic";
    }
    return "?";
}

// Every request goes through `begin` first, so a call is recorded even when it then throws or is
// answered from the script.
class FakeProtectionServiceClient final : public ProtectionServiceClient, private Guarded {
public:
    // `leaseID` is filled only for release and `request` only for hold; the other calls leave both
    // empty.
    struct Record {
        ServiceCall call;
        std::optional<std::string> leaseID;  // release
        std::optional<HoldRequest> request;  // hold
        ServiceCheck check;                  // what the caller's check found
    };
    // One scripted answer: the value the request returns, or an error it throws.
    using Answer = std::variant<OperationResult, HoldState, HelperStatus, std::exception_ptr>;

    // ---- The simulated daemon
    void setInstalled(bool installed) {
        // While not installed, `status` reports that setup is needed and every state request
        // throws `helperNotInstalled`. This check comes before reachability.
        with([&] { installed_ = installed; });
    }
    void setReachable(bool reachable) {
        // While unreachable, `status` still answers as installed but not responding, and state
        // requests throw `helperUnreachable`.
        with([&] { reachable_ = reachable; });
    }
    // The build identity the daemon tells when it answers (none: it tells none).
    void setProgramBuildID(std::optional<std::string> id) {
        // The build identity is passed on only in the "ready" status.
        with([&] { programBuildID_ = std::move(id); });
    }
    void setDaemonState(HoldState state) {
        // Replaces the whole state, lease included; the lease counter is not reset, so later
        // leases keep counting up.
        with([&] { state_ = std::move(state); });
    }
    HoldState daemonState() const {
        return with([&] { return state_; });
    }

    // ---- Scripted answers, used first in, first out before the simulation answers.
    void script(ServiceCall call, Answer answer) {
        // Each call has its own queue, so scripting one request leaves the others simulated. A
        // scripted answer skips the installed and reachable checks and leaves the simulated state
        // untouched.
        with([&] { scripted_[call].push_back(std::move(answer)); });
    }
    void scriptResult(ServiceCall call, bool success, std::string message,
                      std::optional<HoldState> state = std::nullopt) {
        // For example, `scriptResult(ServiceCall::hold, false, "busy")` makes the next hold return
        // that failure while the daemon state stays as it was.
        script(call, OperationResult{success, std::move(message), std::move(state)});
    }
    template <typename Error>
    void scriptError(ServiceCall call, Error error) {
        // The exception is stored now and rethrown when a request consumes this answer.
        script(call, std::make_exception_ptr(std::move(error)));
    }

    // Runs first on every call, on the calling thread and without the fake's lock: a test may
    // advance a clock, wait for a signal or change the simulation there.
    void setOnCall(std::function<void(ServiceCall)> hook) {
        // The hook is copied under the lock and then called outside it, so it may call back into
        // the fake.
        with([&] { onCall_ = std::move(hook); });
    }

    // ---- What happened
    std::vector<Record> calls() const {
        return with([&] { return calls_; });
    }
    std::vector<Record> calls(ServiceCall call) const {
        // Filters under one lock, so the result is a consistent snapshot in call order.
        return with([&] {
            std::vector<Record> matching;
            for (const auto& record : calls_)
                if (record.call == call) matching.push_back(record);
            return matching;
        });
    }
    // Counts through a filtered copy, so each call of it takes the lock once.
    int count(ServiceCall call) const { return static_cast<int>(calls(call).size()); }
    // Control requests only (hold, release, restore, mute, unmute), in order.
    std::vector<ServiceCall> controlCalls() const {
        // Takes a snapshot through `calls()` and filters it outside the lock; status and
        // currentState are left out.
        std::vector<ServiceCall> control;
        for (const auto& record : calls())
            if (record.call != ServiceCall::status && record.call != ServiceCall::currentState)
                control.push_back(record.call);
        return control;
    }
    int presenceStarts() const {
        return with([&] { return presenceStarts_; });
    }
    int presenceRestarts() const {
        return with([&] { return presenceRestarts_; });
    }

    // ---- ProtectionServiceClient
    void startPresence() override {
        with([&] { ++presenceStarts_; });
    }
    void restartPresence() override {
        with([&] { ++presenceRestarts_; });
    }

    // An unscripted answer follows installed, then reachable. A scripted answer must hold a
    // HelperStatus or an exception, or `std::get` throws `std::bad_variant_access`.
    HelperStatus status(const ServiceCheck& check) override {
        auto scripted = begin(Record{ServiceCall::status, {}, {}, check});
        if (scripted) return value<HelperStatus>(*scripted);
        return with([&] {
            if (!installed_) return HelperStatus{false, false, std::nullopt, label, "Setup needed."};
            if (reachable_)
                return HelperStatus{true, true, std::nullopt, label, "Protection service is ready.", programBuildID_};
            return HelperStatus{true, false, std::nullopt, label, "Protection service is not responding."};
        });
    }

    // Answers a copy of the simulated state, or throws while not installed or unreachable.
    HoldState currentState(const ServiceCheck& check) override {
        auto scripted = begin(Record{ServiceCall::currentState, {}, {}, check});
        if (scripted) return value<HoldState>(*scripted);
        return with([&] {
            throwUnlessReachable();
            return state_;
        });
    }

    // An unscripted hold replaces any earlier targets rather than adding to them, keeps
    // `micMuted`, and takes a fresh lease every time; two holds in a row leave LEASE-2 after
    // LEASE-1.
    OperationResult hold(const HoldRequest& request, const ServiceCheck& check) override {
        if (auto scripted = begin(Record{ServiceCall::hold, std::nullopt, request, check}))
            return value<OperationResult>(*scripted);
        return with([&] {
            throwUnlessReachable();
            state_.mode = "holding";
            state_.heldTargets.clear();
            for (const auto& target : request.targets)
                state_.heldTargets.push_back(HeldTarget{target.label, target.domain, target.pid, target.controlMode});
            state_.sourceCameraID = request.cameraID;
            state_.leaseID = nextLease();
            return OperationResult{true, "Camera daemon hold engaged.", state_};
        });
    }

    // A given lease that differs from the current one fails and leaves the state unchanged; no
    // lease releases whatever is held.
    OperationResult release(const std::optional<std::string>& leaseID, const ServiceCheck& check) override {
        if (auto scripted = begin(Record{ServiceCall::release, leaseID, std::nullopt, check}))
            return value<OperationResult>(*scripted);
        return with([&] {
            throwUnlessReachable();
            // Comparing two optionals also counts as a mismatch when the daemon has no lease but
            // the caller passes one.
            if (leaseID && state_.leaseID != leaseID) return OperationResult{false, "Lease mismatch.", state_};
            state_.heldTargets.clear();
            state_.sourceCameraID.reset();
            state_.lastRestoreReason = "user_release";
            // If the mic is still muted, the mode becomes mic_muted and the lease is kept;
            // otherwise the mode becomes idle and the lease is dropped.
            settleMode();
            return OperationResult{true, "Camera daemon hold released.", state_};
        });
    }

    // Restores to idle whatever the lease, clearing the mute and the lease too.
    OperationResult restoreAll(const ServiceCheck& check) override {
        if (auto scripted = begin(Record{ServiceCall::restoreAll, {}, {}, check}))
            return value<OperationResult>(*scripted);
        return with([&] {
            throwUnlessReachable();
            state_ = HoldState::idle();
            state_.lastRestoreReason = "manual_restore";
            return OperationResult{true, "Restore issued.", state_};
        });
    }

    OperationResult muteMic(const ServiceCheck& check) override { return setMuted(ServiceCall::muteMic, true, check); }
    OperationResult unmuteMic(const ServiceCheck& check) override {
        return setMuted(ServiceCall::unmuteMic, false, check);
    }

    // Reported as the label in every unscripted status.
    std::string label = "app.velunor.helper";

private:
    // Records the call, runs the hook, and takes the next scripted answer if there is one.
    std::optional<Answer> begin(Record record) {
        // Copied before `record` is moved into the log.
        const ServiceCall call = record.call;
        std::function<void(ServiceCall)> hook;
        with([&] {
            calls_.push_back(std::move(record));
            hook = onCall_;
        });
        // Runs after the call is recorded but before its scripted answer is taken, so a hook can
        // still script this very call's answer.
        if (hook) hook(call);
        // `operator[]` creates an empty queue for a call that was never scripted, which then
        // answers nothing.
        return with([&]() -> std::optional<Answer> {
            auto& queue = scripted_[call];
            if (queue.empty()) return std::nullopt;
            auto answer = std::move(queue.front());
            queue.pop_front();
            return answer;
        });
    }

    template <typename T>
    static T value(const Answer& answer) {
        // A stored exception is rethrown here, on the requesting thread.
        if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
        return std::get<T>(answer);
    }

    void throwUnlessReachable() const {
        // Checked first, so a fake that is both uninstalled and unreachable reports not installed.
        if (!installed_) throw HelperClientError::helperNotInstalled();
        if (!reachable_) throw HelperClientError::helperUnreachable();
    }

    // Leases count from 1 for each fake and are never reused: LEASE-1, LEASE-2 and so on.
    std::string nextLease() { return "LEASE-" + std::to_string(++leaseCounter_); }

    // Held targets always mean holding; otherwise the mute decides. The lease goes only when
    // nothing is held and the mic is not muted.
    void settleMode() {
        if (!state_.heldTargets.empty())
            state_.mode = "holding";
        else
            state_.mode = state_.micMuted ? "mic_muted" : "idle";
        if (state_.heldTargets.empty() && !state_.micMuted) state_.leaseID.reset();
    }

    // Muting takes a new lease only when none exists, so a mute during a hold shares the hold's
    // lease. Unmuting during a hold keeps holding and the lease; unmuting with nothing held clears
    // the lease and leaves idle.
    OperationResult setMuted(ServiceCall call, bool muted, const ServiceCheck& check) {
        if (auto scripted = begin(Record{call, {}, {}, check})) return value<OperationResult>(*scripted);
        return with([&] {
            throwUnlessReachable();
            state_.micMuted = muted;
            if (muted && !state_.leaseID) state_.leaseID = nextLease();
            settleMode();
            return OperationResult{true, muted ? "Microphone muted." : "Microphone unmuted.", state_};
        });
    }

    // Installed and reachable by default, so a fresh fake answers like a ready daemon.
    bool installed_ = true;
    bool reachable_ = true;
    std::optional<std::string> programBuildID_;
    HoldState state_ = HoldState::idle();
    int leaseCounter_ = 0;
    // Scripted answers waiting per call, first in, first out.
    std::map<ServiceCall, std::deque<Answer>> scripted_;
    std::function<void(ServiceCall)> onCall_;
    std::vector<Record> calls_;
    int presenceStarts_ = 0;
    int presenceRestarts_ = 0;
};

class FakeProtectionServiceInstaller final : public ProtectionServiceInstalling, private Guarded {
public:
    // Every field not named keeps its default.
    static LocalHelperInstallStatus healthy() {
        return {.binaryInstalled = true,
                .plistInstalled = true,
                .launchdLoaded = true,
                .sourceBinaryAvailable = true,
                .binaryCurrent = true};
    }
    // Only the source binary is marked available; every other field keeps its default.
    static LocalHelperInstallStatus absent() { return {.sourceBinaryAvailable = true}; }

    void setStatus(LocalHelperInstallStatus status) {
        with([&] { status_ = status; });
    }
    LocalHelperInstallStatus status() const {
        return with([&] { return status_; });
    }
    // What a successful install or removal leaves (defaults: healthy(), absent()).
    void setStatusAfterInstall(LocalHelperInstallStatus status) {
        with([&] { afterInstall_ = status; });
    }
    void setStatusAfterUninstall(LocalHelperInstallStatus status) {
        with([&] { afterUninstall_ = status; });
    }
    // The next install or removal throws this instead.
    template <typename Error>
    void failNextInstall(Error error) {
        with([&] { installErrors_.push_back(std::make_exception_ptr(std::move(error))); });
    }
    template <typename Error>
    void failNextUninstall(Error error) {
        with([&] { uninstallErrors_.push_back(std::make_exception_ptr(std::move(error))); });
    }
    // Runs after a successful install or removal, on the calling thread (e.g. to start the fake daemon).
    void setOnInstall(std::function<void()> hook) {
        with([&] { onInstall_ = std::move(hook); });
    }
    void setOnUninstall(std::function<void()> hook) {
        with([&] { onUninstall_ = std::move(hook); });
    }

    // The facts plain file checks give: no launchd answers.
    LocalHelperInstallStatus quickStatus() const {
        // Reads through the locked `status()` and then clears the launchd facts on the copy,
        // leaving the stored status unchanged.
        auto quick = status();
        quick.launchdLoaded = false;
        quick.launchdDisabled = false;
        return quick;
    }

    int statusReads() const {
        return with([&] { return statusReads_; });
    }
    // The looks at launchd each status read was given, in order.
    std::vector<LaunchdSnapshot> statusLooks() const {
        return with([&] { return statusLooks_; });
    }
    int installs() const {
        return with([&] { return installs_; });
    }
    int uninstalls() const {
        return with([&] { return uninstalls_; });
    }

    // Each read is counted and its launchd snapshot kept, so a test can check which look the model
    // passed in.
    LocalHelperInstallStatus localInstallStatus(const LaunchdSnapshot& launchd) override {
        return with([&] {
            ++statusReads_;
            statusLooks_.push_back(launchd);
            return status_;
        });
    }

    // Install and removal share `perform`, each with its own counter, error queue, resulting
    // status and hook.
    void install() override { perform(installs_, installErrors_, afterInstall_, onInstall_); }
    void uninstall() override { perform(uninstalls_, uninstallErrors_, afterUninstall_, onUninstall_); }

private:
    void perform(int& counter, std::deque<std::exception_ptr>& errors, const LocalHelperInstallStatus& after,
                 const std::function<void()>& hook) {
        std::exception_ptr error;
        std::function<void()> run;
        with([&] {
            // The counter rises even when the attempt then fails.
            ++counter;
            if (!errors.empty()) {
                error = errors.front();
                // A queued error is used once; the status stays as it was and the hook is skipped.
                errors.pop_front();
                return;
            }
            status_ = after;
            run = hook;
        });
        // Rethrown outside the lock, so a catching caller can query the fake at once.
        if (error) std::rethrow_exception(error);
        // The hook runs outside the lock, so it may call back into this fake or the client fake.
        if (run) run();
    }

    // Starts healthy, so a model built without `setStatus` sees an installed, loaded, current
    // helper.
    LocalHelperInstallStatus status_ = healthy();
    LocalHelperInstallStatus afterInstall_ = healthy();
    LocalHelperInstallStatus afterUninstall_ = absent();
    std::deque<std::exception_ptr> installErrors_;
    std::deque<std::exception_ptr> uninstallErrors_;
    std::function<void()> onInstall_;
    std::function<void()> onUninstall_;
    int statusReads_ = 0;
    std::vector<LaunchdSnapshot> statusLooks_;
    int installs_ = 0;
    int uninstalls_ = 0;
};

}  // namespace velunor::testing
