// What the automations settings section does, without its widgets: the rule editor that "Add Rule",
// the templates, "Edit" and "Duplicate" open, saving with its conflict message, deleting and
// switching rules on and off. The section's widgets show this state and call these operations.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/async/executor.h"
#include "app/automation/automation_feature_controller.h"
#include "app/automation/automation_rules.h"
#include "app/model/observable.h"

namespace velunor {

struct ApplicationChoice {
    std::string displayName;
    std::string bundleIdentifier;
    bool operator==(const ApplicationChoice&) const = default;
};

// What the application chooser answers: nothing when it was cancelled or the choice is not an
// application.
using ApplicationChoiceHandler = std::function<void(std::optional<ApplicationChoice>)>;
// Runs the application chooser and hands its answer to the handler, on the main thread, at once or
// later (once the chosen bundle has been read), and never once whoever ran it has gone.
using ApplicationChooser = std::function<void(ApplicationChoiceHandler)>;

// The application of a chosen .app bundle directory: nothing without an identifier. Reads the
// bundle's Info.plist, a file its owner controls: never on the GUI thread.
std::optional<ApplicationChoice> applicationChoice(const std::filesystem::path& bundle);
// applicationChoice() of the bundle on `work`, its answer handed to `chosen` on `main`.
void readApplicationChoice(std::filesystem::path bundle, async::Executor& work, async::Executor& main,
                           ApplicationChoiceHandler chosen);

std::string presetLabel(PrivacyPreset preset);                   // "Camera + Mic"
std::string exitBehaviorLabel(AutomationExitBehavior behavior);  // "Restore on Quit"
std::string ruleSummary(const AutomationRule& rule);             // "Camera + Mic • Restore on Quit"

// The rule in the editor: a fresh id for every opening, the rule as edited so far, and whether the
// rule is not yet in the list.
struct AutomationEditorState {
    UUID id;
    AutomationRule rule;
    bool isNew = false;

    std::string title() const { return isNew ? "New Automation Rule" : "Edit Automation Rule"; }
    bool canSave() const { return !rule.bundleIdentifier.empty(); }
    bool operator==(const AutomationEditorState&) const = default;
};

class AutomationSettingsEditor {
public:
    AutomationSettingsEditor(std::shared_ptr<AutomationFeatureController> controller, ApplicationChooser chooser);

    // Published: observers re-read.
    const std::optional<AutomationEditorState>& editorState() const { return editorState_.get(); }
    // The result line of the last editing action.
    const std::string& message() const { return message_.get(); }
    [[nodiscard]] ObservationToken observe(std::function<void()> observer) {
        return notifier_.observe(std::move(observer));
    }

    // The section's actions.
    void addRule();
    void addRule(const AutomationTemplate& from);
    void editRule(const AutomationRule& rule);
    void duplicateRule(const AutomationRule& rule);
    void deleteRule(const AutomationRule& rule);
    void setRuleEnabled(const AutomationRule& rule, bool enabled);

    // The editor's controls. The choice replaces the application of the editor it was made for,
    // should that one still be open when the answer comes.
    void chooseApplicationForEditor();
    void setEditorPreset(PrivacyPreset preset);
    void setEditorExitBehavior(AutomationExitBehavior behavior);
    void setEditorEnabled(bool enabled);
    // "Cancel", or the window closed by the platform: the editor closes, the message stays.
    void cancelEditor();
    // "Save Rule": closes the editor, or keeps it open with the conflict message.
    void saveEditor();

private:
    void openEditor(AutomationRule rule, bool isNew);
    void updateEditorRule(const std::function<void(AutomationRule&)>& change);

    std::shared_ptr<AutomationFeatureController> controller_;
    ApplicationChooser chooser_;
    ChangeNotifier notifier_;
    Published<std::optional<AutomationEditorState>> editorState_;
    Published<std::string> message_;
};

}  // namespace velunor
