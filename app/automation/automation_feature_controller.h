// The owner of the automation rules and of the runtime sessions. It watches application launches and
// quits, turns what the running watched applications want into camera-privacy and microphone-mute
// requests of the protection model, snoozes when the user changes protection by hand, saves rule
// edits and publishes the one status line the menu shows.
//
// Everything here runs on the main executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/automation/automation_model.h"
#include "app/automation/automation_rules.h"
#include "app/automation/automation_runtime_state.h"
#include "app/model/observable.h"
#include "app/shell/app_feature.h"
#include "platform/desktop/workspace.h"
#include "platform/user_defaults.h"

namespace velunor {

class AutomationFeatureController final : public AppFeatureRuntime,
                                          public std::enable_shared_from_this<AutomationFeatureController> {
public:
    struct Environment {
        async::Executor* mainExecutor = nullptr;
        std::function<Date()> currentDate = [] { return std::chrono::system_clock::now(); };
        std::string collationLocale;  // empty: the process's locale
    };
    using StatusMirror = std::function<void(const std::optional<std::string>&)>;

    // Loads the stored rules and becomes the model's protection-state observer (held weakly).
    // Throws std::invalid_argument when a collaborator or the main executor is missing.
    static std::shared_ptr<AutomationFeatureController> make(std::shared_ptr<AutomationModel> model,
                                                             std::shared_ptr<platform::UserDefaults> defaults,
                                                             std::shared_ptr<desktop::Workspace> workspace,
                                                             Environment environment);

    // ---- Published (observers re-read what they show)
    const std::vector<AutomationRule>& rules() const { return rules_.get(); }
    const std::optional<std::string>& statusText() const { return statusText_.get(); }
    // A sentence for the user when stored rules could not be read or the list could not be stored.
    const std::optional<std::string>& storageNotice() const { return storageNotice_.get(); }
    [[nodiscard]] ObservationToken observe(std::function<void()> observer) {
        return notifier_.observe(std::move(observer));
    }
    // The menu's status line: told the status text now and after every publication.
    void setMenuStatusMirror(StatusMirror mirror);

    // ---- Feature runtime: both return at once.
    // Starts watching applications after a forced refresh; later calls do nothing.
    void start() override;
    // Once the workspace has looked at the running applications (away from the main executor):
    // reconciles sessions with them and publishes the status; when forced, applies the wanted
    // protection if it changed, or if it is wanted and the model differs.
    void refresh(bool forceApply) override;

    // ---- Editing
    // Adds or replaces (by id) the rule, keeps the list in display-name order, stores it and applies
    // it. Returns the display name of another rule that claims the same application instead.
    std::optional<std::string> saveRule(const AutomationRule& rule);
    // A direct edit of the list; the editor follows it with persistRules() and rulesDidChange().
    void setRules(std::vector<AutomationRule> rules) { rules_.set(std::move(rules)); }
    void persistRules();
    // Brings the sessions in line with the list and applies the wanted protection when it changed.
    void rulesDidChange();

    // The model's protection-state observer: a change by hotkey or menu while a watched
    // application runs snoozes automation.
    void noteManualPrivacyChange(const PrivacyActionSource& source, const PrivacyProtectionState& state);

    async::Task<void> handleApplicationEvent(std::string bundleIdentifier, bool launched);
    // Asks the model for the wanted protection, camera first. A request the model declines because
    // it is busy is asked again once the model is idle; a failed one is not repeated.
    async::Task<void> applyDesiredState(PrivacyActionSource source);

    const AutomationRuntimeState& runtimeState() const { return runtimeState_; }
    bool isStarted() const { return started_; }

    struct PassKey {
    private:
        PassKey() = default;
        friend class AutomationFeatureController;
    };
    AutomationFeatureController(PassKey, std::shared_ptr<AutomationModel> model,
                                std::shared_ptr<platform::UserDefaults> defaults,
                                std::shared_ptr<desktop::Workspace> workspace, Environment environment);

private:
    void publishStatus();
    void showStorageNotice();
    void handleWorkspaceEvent(const desktop::RunningApplication& application, bool launched);
    void watchWorkspaceOnceARuleIsEnabled();
    void modelDidChange();
    void refreshWithRunningApplications();
    void spawnApply(PrivacyActionSource source);
    bool modelMatches(const AutomationDesiredState& desired) const;

    std::shared_ptr<AutomationModel> model_;
    std::shared_ptr<desktop::Workspace> workspace_;
    Environment environment_;
    AutomationRuleStore store_;
    DisplayNameOrder order_;
    ChangeNotifier notifier_;
    Published<std::vector<AutomationRule>> rules_;
    Published<std::optional<std::string>> statusText_;
    Published<std::optional<std::string>> storageNotice_;
    std::optional<std::string> loadNotice_;
    std::optional<std::string> saveNotice_;
    StatusMirror mirror_;
    AutomationRuntimeState runtimeState_;
    bool started_ = false;
    bool watchingWorkspace_ = false;
    std::optional<PrivacyActionSource> applyWhenIdle_;
    // A refresh waiting for the workspace's look: whether it is forced.
    std::optional<bool> refreshDue_;
    ObservationToken modelObservation_;
};

}  // namespace velunor
