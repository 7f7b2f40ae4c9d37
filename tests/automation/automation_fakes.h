// Fakes for automation tests: a protection model that decides like the real one (declines while busy
// or when nothing would change) and can hold its requests open, and a workspace driven by hand.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/automation/automation_feature_controller.h"
#include "app/automation/automation_model.h"
#include "app/model/protection_types.h"
#include "platform/desktop/workspace.h"
#include "platform/user_defaults.h"

namespace velunor::testing {

// Camera privacy is modelled as mode "holding" with one held target. A muted microphone without
// camera privacy gives mode "mic_muted". micMuted is set in both cases, so holding and muting can
// coexist.
inline HoldState holdStateWith(bool cameraPrivacy, bool micMuted) {
    HoldState state = HoldState::idle();
    if (cameraPrivacy) {
        state.mode = "holding";
        state.heldTargets = {HeldTarget{"com.apple.appleh13camerad", ServiceDomain::system, 311, ControlMode::sigstop}};
    } else if (micMuted) {
        state.mode = "mic_muted";
    }
    state.micMuted = micMuted;
    return state;
}

// Stands in for the protection model. Requests mark it busy while they run, and callers see
// changes through notifier and observer just as they would from the real model.
class FakeAutomationModel final : public AutomationModel {
public:
    struct Request {
        enum class Kind { camera, microphone } kind;
        bool value;
        PrivacyActionSource source;
        // Defaulted equality lets tests compare the recorded requests with the camera() and
        // microphone() builders directly.
        bool operator==(const Request&) const = default;
    };
    static Request camera(bool on, PrivacyActionSource source) { return {Request::Kind::camera, on, source}; }
    static Request microphone(bool on, PrivacyActionSource source) { return {Request::Kind::microphone, on, source}; }

    HoldState hold = HoldState::idle();
    bool busy = false;
    bool failRequests = false;  // requests run but change nothing, like a service that refuses
    // When set, each acted request waits in open_ until releaseOne(), so the model stays busy in
    // between.
    bool holdRequestsOpen = false;
    std::vector<Request> requests;  // the ones the model acted on
    int declined = 0;               // the ones it declined while busy
    std::string transientMessage = "Ready.";
    int statusPublications = 0;
    // Called with the request's source and the new protection state only when a request, or a
    // finished outside action, actually changed hold.
    ProtectionStateObserver observer;
    ChangeNotifier notifier;

    // Derived from hold, so setting hold directly also changes what cameraPrivacy reports.
    bool cameraPrivacy() const { return isHolding(hold); }

    // A user action of the model's own: busy until endOutsideAction().
    void beginOutsideAction() {
        busy = true;
        notifier.notify();
    }
    // hold changes only when a result is given. The observer fires only when both a result and a
    // source are given. The notifier always fires.
    void endOutsideAction(std::optional<HoldState> result = std::nullopt,
                          std::optional<PrivacyActionSource> source = std::nullopt) {
        if (result) hold = *result;
        if (result && source && observer) observer(*source, {cameraPrivacy(), hold.micMuted});
        busy = false;
        notifier.notify();
    }

    // Lets the oldest held-open request finish.
    void releaseOne() {
        auto next = std::move(open_.front());
        open_.pop_front();
        // Resuming runs the rest of act: it applies the result unless failRequests, clears busy
        // and notifies.
        next.resume();
    }
    std::size_t openRequests() const { return open_.size(); }

    const HoldState& holdState() const override { return hold; }
    bool isBusy() const override { return busy; }
    // Declines are counted only while busy. A request for the state already in place returns
    // without being counted or recorded.
    async::Task<void> setCameraPrivacy(bool enabled, PrivacyActionSource source) override {
        if (busy) {
            ++declined;
            co_return;
        }
        if (enabled == cameraPrivacy()) co_return;
        // The microphone state is carried over, so turning camera privacy off leaves a mute in
        // place.
        co_await act(camera(enabled, source), holdStateWith(enabled, hold.micMuted));
    }
    async::Task<void> setMicrophoneMuted(bool muted, PrivacyActionSource source) override {
        if (busy) {
            ++declined;
            co_return;
        }
        if (muted == hold.micMuted) co_return;
        co_await act(microphone(muted, source), holdStateWith(cameraPrivacy(), muted));
    }
    void setTransientMessage(std::string message) override { transientMessage = std::move(message); }
    void publishStatus(bool) override { ++statusPublications; }
    void setProtectionStateDidChangeObserver(ProtectionStateObserver next) override { observer = std::move(next); }
    ObservationToken observeChanges(std::function<void()> next) override { return notifier.observe(std::move(next)); }

private:
    // The request is recorded and busy announced before any suspension. A second request arriving
    // while this one is held open is therefore declined. When failRequests is set, busy still
    // clears but hold and the observer are left alone.
    async::Task<void> act(Request request, HoldState result) {
        requests.push_back(request);
        busy = true;
        notifier.notify();
        if (holdRequestsOpen) {
            co_await async::awaitCallback<void>(
                [this](async::Resumer<void> done) { open_.push_back(std::move(done)); });
        }
        if (!failRequests) {
            hold = result;
            if (observer) observer(request.source, {cameraPrivacy(), hold.micMuted});
        }
        busy = false;
        notifier.notify();
    }

    // Resumers of held-open requests, oldest first.
    std::deque<async::Resumer<void>> open_;
};

// A workspace moved by hand. Launches and quits reach observers synchronously, and running is the
// list that runningApplications returns.
class FakeWorkspace final : public desktop::Workspace {
public:
    std::vector<desktop::RunningApplication> running;
    // Looks asked for are answered only by finishLooks(), as if they took long; otherwise at once.
    bool holdLooks = false;
    int observerCount() const { return static_cast<int>(observers_.size()); }
    std::size_t looksUnderWay() const { return looks_.size(); }

    std::vector<desktop::RunningApplication> runningApplications() const override { return running; }
    // The callback runs before this returns unless holdLooks is set.
    void lookAtRunningApplications(std::function<void()> looked) override {
        if (holdLooks) {
            looks_.push_back(std::move(looked));
        } else {
            looked();
        }
    }
    void addObserver(Observer observer) override { observers_.push_back(std::move(observer)); }
    void finishLooks() {
        // The queue is swapped out first, so a callback that asks for another look is held for the
        // next finishLooks instead of running now.
        for (const auto& looked : std::exchange(looks_, {})) looked();
    }

    // Adds a process without telling anyone, as if it ran before observation began.
    void alreadyRunning(const std::string& bundleIdentifier, int pid = 0) {
        // A pid of 0 means assign the next one from 1000 upward. The path is derived from the
        // bundle identifier.
        running.push_back({pid ? pid : nextPid_++, bundleIdentifier, "/Applications/" + bundleIdentifier + ".app"});
    }
    // Like alreadyRunning, then tells every observer of a launch.
    void launch(const std::string& bundleIdentifier, int pid = 0) {
        alreadyRunning(bundleIdentifier, pid);
        tell(running.back(), true);
    }
    // Quits one process of the application (the newest).
    void quit(const std::string& bundleIdentifier) {
        // Searching from the back finds the most recently added process of that application.
        auto found = std::find_if(running.rbegin(), running.rend(), [&](const auto& application) {
            return application.bundleIdentifier == bundleIdentifier;
        });
        if (found == running.rend()) {
            // With no such process running, observers still hear of a quit, with a made-up pid, as
            // if a process unknown to the list quit.
            tell({999, bundleIdentifier, "/Applications/" + bundleIdentifier + ".app"}, false);
            return;
        }
        // Copied before erase, which would otherwise leave the reference to the element invalid.
        auto application = *found;
        // next(found).base() is the forward iterator for the element the reverse iterator found.
        running.erase(std::next(found).base());
        tell(application, false);
    }
    // Leaves without telling anyone, as if the quit went unseen.
    void vanish(const std::string& bundleIdentifier) {
        // Removes every process of the application at once, and no observer hears of it.
        std::erase_if(running,
                      [&](const auto& application) { return application.bundleIdentifier == bundleIdentifier; });
    }

private:
    void tell(const desktop::RunningApplication& application, bool launched) {
        for (const auto& observer : observers_) observer(application, launched);
    }

    std::vector<Observer> observers_;
    std::vector<std::function<void()>> looks_;
    int nextPid_ = 1000;
};

// Each rule gets a fresh random UUID, so two rules made from the same arguments still differ.
inline AutomationRule makeRule(std::string displayName, std::string bundleIdentifier,
                               PrivacyPreset preset = PrivacyPreset::cameraAndMic,
                               AutomationExitBehavior exit = AutomationExitBehavior::restoreOnQuit,
                               bool enabled = true) {
    return AutomationRule{UUID::random(), std::move(bundleIdentifier), std::move(displayName), preset, exit, enabled};
}

// A controller over the fakes: the main executor runs only when a test settles it.
struct AutomationHarness {
    async::ManualExecutor main;
    std::shared_ptr<FakeAutomationModel> model = std::make_shared<FakeAutomationModel>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<platform::InMemoryUserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    // A fixed clock. environment.currentDate reads this field on each call, so a test can move
    // time by assigning it.
    Date now = Date(std::chrono::seconds(1'760'000'000));
    std::shared_ptr<AutomationFeatureController> controller;
    std::vector<std::optional<std::string>> mirrored;

    // Builds but does not start the controller. Every mirrored menu status text is recorded in
    // order.
    AutomationFeatureController& build() {
        AutomationFeatureController::Environment environment;
        environment.mainExecutor = &main;
        environment.currentDate = [this] { return now; };
        environment.collationLocale = "en_US";
        controller = AutomationFeatureController::make(model, defaults, workspace, std::move(environment));
        controller->setMenuStatusMirror([this](const std::optional<std::string>& text) { mirrored.push_back(text); });
        return *controller;
    }
    // Builds with these rules stored, starts and settles.
    AutomationFeatureController& started(std::vector<AutomationRule> rules) {
        // The rules are encoded into the defaults under the store's key before building, so the
        // controller reads them when it starts.
        defaults->set(AutomationRuleStore::preferencesKey,
                      platform::DefaultsData{encodeAutomationPreferences({std::move(rules)})});
        build().start();
        settle();
        return *controller;
    }
    // Runs everything queued on the manual main executor until nothing is left, the only time its
    // work runs.
    void settle() { main.runUntilIdle(); }

    // The model's present camera and microphone state, in the form the controller's observer
    // receives.
    PrivacyProtectionState protection() const { return {model->cameraPrivacy(), model->hold.micMuted}; }
    const std::optional<std::string>& status() const { return controller->statusText(); }
};

}  // namespace velunor::testing
