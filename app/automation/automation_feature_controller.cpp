/*
 * Loads the stored rules when constructed, becomes the model's weak observer, and, once started,
 * keeps automation sessions in line with the running applications. Workspace launches and quits
 * are spawned as coroutines on the main executor. They open or close sessions, then call
 * applyDesiredState, which asks the model for the camera and microphone settings the runtime state
 * wants. A request the model cannot take while busy is parked in applyWhenIdle_ and spawned again
 * from modelDidChange. Hotkey or menu changes during a session become a manual override. Every
 * change to runtime state is followed by publishStatus, so the published text and the menu mirror
 * agree.
 */
#include "app/automation/automation_feature_controller.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "app/model/protection_types.h"

namespace velunor {
namespace {

using Controller = AutomationFeatureController;

// Top-level tasks. Those started by application events and by the model hold the controller weakly;
// those started by refreshes and rule edits keep it until they end.
async::Task<void> runApplicationEvent(std::weak_ptr<Controller> weak, std::string bundleIdentifier, bool launched) {
    // When the controller is gone before the task runs, the event is dropped; once locked, self
    // keeps it alive for the whole handling.
    if (auto self = weak.lock()) co_await self->handleApplicationEvent(std::move(bundleIdentifier), launched);
}

async::Task<void> runApply(std::shared_ptr<Controller> self, PrivacyActionSource source) {
    co_await self->applyDesiredState(std::move(source));
}

async::Task<void> runApplyIfAlive(std::weak_ptr<Controller> weak, PrivacyActionSource source) {
    if (auto self = weak.lock()) co_await self->applyDesiredState(std::move(source));
}

// Automation's own sources are not manual, so the controller's applies never snooze automation
// through the model's observer.
bool isManual(const PrivacyActionSource& source) {
    return source.as<PrivacyActionSource::Hotkey>() || source.as<PrivacyActionSource::Menu>();
}

}  // namespace

std::shared_ptr<Controller> Controller::make(std::shared_ptr<AutomationModel> model,
                                             std::shared_ptr<platform::UserDefaults> defaults,
                                             std::shared_ptr<desktop::Workspace> workspace, Environment environment) {
    // Checked here because every later method dereferences these without testing them.
    if (!model || !defaults || !workspace || !environment.mainExecutor)
        throw std::invalid_argument("automation needs a model, user defaults, a workspace and a main executor");
    auto controller = std::make_shared<Controller>(PassKey{}, std::move(model), std::move(defaults),
                                                   std::move(workspace), std::move(environment));
    std::weak_ptr<Controller> weak = controller;
    // The callbacks capture a weak pointer so the model holding them does not keep the controller
    // alive.
    controller->model_->setProtectionStateDidChangeObserver(
        [weak](const PrivacyActionSource& source, const PrivacyProtectionState& state) {
            if (auto self = weak.lock()) self->noteManualPrivacyChange(source, state);
        });
    // The token is stored because observeChanges is [[nodiscard]]; the observation is kept for the
    // controller's lifetime.
    controller->modelObservation_ = controller->model_->observeChanges([weak] {
        if (auto self = weak.lock()) self->modelDidChange();
    });
    return controller;
}

Controller::AutomationFeatureController(PassKey, std::shared_ptr<AutomationModel> model,
                                        std::shared_ptr<platform::UserDefaults> defaults,
                                        std::shared_ptr<desktop::Workspace> workspace, Environment environment)
    : model_(std::move(model)),
      workspace_(std::move(workspace)),
      environment_(std::move(environment)),
      store_(std::move(defaults)),
      order_(environment_.collationLocale),
      rules_(notifier_, {}),
      statusText_(notifier_, std::nullopt),
      storageNotice_(notifier_, std::nullopt) {
    // A read problem leaves its sentence in loadNotice_, which stays visible until a save returns
    // a notice of its own.
    auto loaded = store_.load();
    rules_.set(std::move(loaded.rules));
    loadNotice_ = std::move(loaded.notice);
    showStorageNotice();
    // Publishes once at construction, so statusText() reflects the runtime state before start() or
    // any mirror is set.
    publishStatus();
}

void Controller::setMenuStatusMirror(StatusMirror mirror) {
    mirror_ = std::move(mirror);
    // A newly set mirror is told the current text at once rather than waiting for the next
    // publication.
    if (mirror_) mirror_(statusText_.get());
}

void Controller::publishStatus() {
    auto text = runtimeState_.desiredStateSummary().statusText;
    statusText_.set(text);
    if (mirror_) mirror_(text);
}

// A save notice takes precedence; when the last save returned none, the load notice shows again.
void Controller::showStorageNotice() { storageNotice_.set(saveNotice_ ? saveNotice_ : loadNotice_); }

// ---- Feature runtime

void Controller::start() {
    if (started_) return;
    started_ = true;
    // Forced so the first look applies the wanted protection if the model differs from it.
    refresh(true);
    watchWorkspaceOnceARuleIsEnabled();
}

// Watching costs the workspace a scan of every process each second. Until a rule is enabled no
// session can exist, so no launch or quit changes anything; once watched, it stays watched.
void Controller::watchWorkspaceOnceARuleIsEnabled() {
    // Before start() nothing is watched even if rule edits call this; start() calls it again.
    if (!started_ || watchingWorkspace_) return;
    const auto& rules = rules_.get();
    // For example, with every rule disabled this returns, and a later rulesDidChange that enables
    // one installs the observer.
    if (std::none_of(rules.begin(), rules.end(), [](const AutomationRule& rule) { return rule.isEnabled; })) return;
    watchingWorkspace_ = true;
    std::weak_ptr<Controller> weak = weak_from_this();
    workspace_->addObserver([weak](const desktop::RunningApplication& application, bool launched) {
        if (auto self = weak.lock()) self->handleWorkspaceEvent(application, launched);
    });
}

void Controller::handleWorkspaceEvent(const desktop::RunningApplication& application, bool launched) {
    // Without a bundle identifier no rule can match, so the event is ignored.
    if (application.bundleIdentifier.empty()) return;
    async::spawn(*environment_.mainExecutor,
                 runApplicationEvent(weak_from_this(), application.bundleIdentifier, launched));
}

bool Controller::modelMatches(const AutomationDesiredState& desired) const {
    const auto& hold = model_->holdState();
    // Camera privacy is compared through isHolding(hold) and microphone mute through
    // hold.micMuted.
    return isHolding(hold) == desired.cameraPrivacy && hold.micMuted == desired.microphoneMute;
}

// The running applications are looked at away from the main executor; the refresh goes on when the
// look arrives. Refreshes asked for meanwhile are one, forced when any of them was.
void Controller::refresh(bool forceApply) {
    // Example: refresh(false) then refresh(true) before the look arrives. The first sets
    // refreshDue_ to false and asks the workspace; the second sees asked, sets true and returns,
    // so one look yields one forced refresh.
    const bool asked = refreshDue_.has_value();
    refreshDue_ = (refreshDue_ && *refreshDue_) || forceApply;
    if (asked) return;
    std::weak_ptr<Controller> weak = weak_from_this();
    workspace_->lookAtRunningApplications([weak] {
        if (auto self = weak.lock()) self->refreshWithRunningApplications();
    });
}

void Controller::refreshWithRunningApplications() {
    if (!refreshDue_) return;
    // Clearing before the work means a refresh asked later requests a fresh look instead of being
    // merged into this one.
    const bool forceApply = *std::exchange(refreshDue_, std::nullopt);
    const auto before = runtimeState_.desiredStateSummary();
    std::unordered_set<std::string> running;
    for (const auto& application : workspace_->runningApplications())
        if (!application.bundleIdentifier.empty()) running.insert(application.bundleIdentifier);
    runtimeState_.reconcile(running, rules_.get(), environment_.currentDate());
    publishStatus();
    // An unforced refresh only reconciles and publishes; it never asks the model for anything.
    if (!forceApply) return;

    const auto after = runtimeState_.desiredStateSummary();
    const bool unchanged = after.cameraPrivacy == before.cameraPrivacy && after.microphoneMute == before.microphoneMute;
    // Example: camera wanted before and after, with the model holding and the mic unmuted,
    // matches, so there is no apply. If the model is not holding, the apply runs. When nothing is
    // wanted and nothing changed, the model is left as it is.
    if (unchanged && ((!after.cameraPrivacy && !after.microphoneMute) || modelMatches(after))) return;
    spawnApply(PrivacyActionSource::automationRestore());
}

void Controller::spawnApply(PrivacyActionSource source) {
    // The strong reference keeps the controller alive until the apply ends.
    async::spawn(*environment_.mainExecutor, runApply(shared_from_this(), std::move(source)));
}

// ---- Applications

async::Task<void> Controller::handleApplicationEvent(std::string bundleIdentifier, bool launched) {
    // Holds the controller across every suspension, whichever way the task was started.
    auto keepAlive = shared_from_this();
    if (launched) {
        const auto& rules = rules_.get();
        // saveRule rejects a second rule for the same bundle, so at most one rule matches.
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const AutomationRule& candidate) {
            return candidate.isEnabled && candidate.bundleIdentifier == bundleIdentifier;
        });
        if (rule == rules.end()) co_return;
        // A relaunch replaces any existing session for the bundle with a fresh one dated now.
        runtimeState_.sessionsByBundleIdentifier.insert_or_assign(
            bundleIdentifier, AutomationSession{rule->id, *rule, environment_.currentDate(), false});
        publishStatus();
        auto source = PrivacyActionSource::automation(rule->id);
        // The automation source names the rule, so the model can tell this change from a manual
        // one.
        co_await applyDesiredState(std::move(source));
        co_return;
    }

    // The session belongs to the application, not to one of its processes: it ends with the last.
    const auto running = workspace_->runningApplications();
    const bool anotherInstanceRuns = std::any_of(running.begin(), running.end(), [&](const auto& application) {
        return application.bundleIdentifier == bundleIdentifier;
    });
    std::optional<AutomationSession> ended;
    if (!anotherInstanceRuns) {
        auto session = runtimeState_.sessionsByBundleIdentifier.find(bundleIdentifier);
        if (session != runtimeState_.sessionsByBundleIdentifier.end()) {
            ended = std::move(session->second);
            runtimeState_.sessionsByBundleIdentifier.erase(session);
        }
    }
    // Runs on every quit, even when no session ended because another instance is still running.
    runtimeState_.clearOverrideIfIdle();
    publishStatus();
    // Only restoreOnQuit rules apply again after a quit; other exit behaviours leave protection as
    // it is.
    if (ended && ended->rule.exitBehavior == AutomationExitBehavior::restoreOnQuit) {
        auto source = PrivacyActionSource::automationRestore();
        co_await applyDesiredState(std::move(source));
    }
}

async::Task<void> Controller::applyDesiredState(PrivacyActionSource source) {
    auto keepAlive = shared_from_this();
    // Read once: the microphone comparison after the camera await still uses this snapshot.
    const auto desired = runtimeState_.desiredStateSummary();
    bool declined = false;
    if (isHolding(model_->holdState()) != desired.cameraPrivacy) {
        if (model_->isBusy()) {
            declined = true;
        } else {
            co_await model_->setCameraPrivacy(desired.cameraPrivacy, source);
        }
    }
    // Busy is checked again because an action may have started while the camera request was
    // awaited.
    if (model_->holdState().micMuted != desired.microphoneMute) {
        if (model_->isBusy()) {
            declined = true;
        } else {
            co_await model_->setMicrophoneMuted(desired.microphoneMute, source);
        }
    }
    // The model would have declined: ask again, from the state wanted then, once it is idle.
    if (declined) applyWhenIdle_ = source;
    // Publishes even when nothing was requested or everything was declined.
    publishStatus();
}

void Controller::modelDidChange() {
    // Called on every model change; returning while busy means the retry waits for the first idle
    // notification.
    if (!applyWhenIdle_ || model_->isBusy()) return;
    auto source = std::move(*applyWhenIdle_);
    // Reset before spawning, so a second notification before the task runs does not spawn another
    // apply.
    applyWhenIdle_.reset();
    // Held weakly, so a pending retry is dropped once the controller is gone.
    async::spawn(*environment_.mainExecutor, runApplyIfAlive(weak_from_this(), std::move(source)));
}

// ---- Manual changes

void Controller::noteManualPrivacyChange(const PrivacyActionSource& source, const PrivacyProtectionState& state) {
    // With no running sessions there is nothing to snooze, so manual changes leave the runtime
    // state untouched.
    if (!isManual(source) || runtimeState_.sessionsByBundleIdentifier.empty()) return;
    const auto snoozed = runtimeState_.applyManualOverride(state.cameraPrivacyEnabled, state.microphoneMuted, order_);
    publishStatus();
    // The message is shown only when applyManualOverride reports sessions it snoozed.
    if (snoozed.empty()) return;
    model_->setTransientMessage("Automation snoozed until the active app quits.");
    model_->publishStatus(false);
}

// ---- Editing

std::optional<std::string> Controller::saveRule(const AutomationRule& rule) {
    // Works on a copy, so a rejected duplicate leaves the published list unchanged.
    auto rules = rules_.get();
    for (const auto& existing : rules)
        if (existing.bundleIdentifier == rule.bundleIdentifier && existing.id != rule.id) return existing.displayName;
    auto same = std::find_if(rules.begin(), rules.end(), [&](const auto& existing) { return existing.id == rule.id; });
    if (same != rules.end()) {
        *same = rule;
    } else {
        rules.push_back(rule);
    }
    order_.sort(rules);
    rules_.set(std::move(rules));
    // Saved before rulesDidChange, so the storage notice is updated before any apply is spawned.
    persistRules();
    rulesDidChange();
    return std::nullopt;
}

void Controller::persistRules() {
    saveNotice_ = store_.save(rules_.get());
    showStorageNotice();
}

void Controller::rulesDidChange() {
    // Enabling the first rule is what starts the workspace watch.
    watchWorkspaceOnceARuleIsEnabled();
    const auto before = runtimeState_.desiredStateSummary();
    runtimeState_.applyRules(rules_.get());
    publishStatus();
    const auto after = runtimeState_.desiredStateSummary();
    // Unlike a forced refresh, an edit applies only when the wanted protection changed.
    if (after.cameraPrivacy != before.cameraPrivacy || after.microphoneMute != before.microphoneMute)
        spawnApply(PrivacyActionSource::automationRestore());
}

}  // namespace velunor
