/*
 * Implements the automations settings section without widgets: reading a chosen application
 * bundle, making labels, and driving one rule editor at a time. Each opening of the editor gets a
 * fresh id, so an application choice that arrives late is applied only to the editor it was made
 * for. Edits copy the published state, change it and publish it again, so observers of notifier_
 * see each change. Saving, deleting and toggling go through the shared
 * AutomationFeatureController.
 */
#include "app/automation/automation_settings_editor.h"

#include "platform/bundle_info.h"

namespace velunor {

std::optional<ApplicationChoice> applicationChoice(const std::filesystem::path& bundle) {
    auto identity = platform::readApplicationBundleIdentity(bundle);
    if (!identity) return std::nullopt;
    // Nothing when the bundle's identity cannot be read.
    return ApplicationChoice{std::move(identity->displayName), std::move(identity->bundleIdentifier)};
}

void readApplicationChoice(std::filesystem::path bundle, async::Executor& work, async::Executor& main,
                           ApplicationChoiceHandler chosen) {
    // `main` is captured by reference, so that executor must outlive the posted work.
    work.post([bundle = std::move(bundle), &main, chosen = std::move(chosen)]() mutable {
        auto choice = applicationChoice(bundle);
        main.post([choice = std::move(choice), chosen = std::move(chosen)]() mutable { chosen(std::move(choice)); });
    });
}

std::string presetLabel(PrivacyPreset preset) {
    switch (preset) {
        case PrivacyPreset::cameraOnly: return "Camera Only";
        case PrivacyPreset::micOnly: return "Mic Only";
        case PrivacyPreset::cameraAndMic: return "Camera + Mic";
    }
    // Reached only for a value outside the listed cases, which gives an empty label.
    return {};
}

std::string exitBehaviorLabel(AutomationExitBehavior behavior) {
    switch (behavior) {
        case AutomationExitBehavior::restoreOnQuit: return "Restore on Quit";
        case AutomationExitBehavior::leaveAsIs: return "Leave As Is";
    }
    return {};
}

std::string ruleSummary(const AutomationRule& rule) {
    return presetLabel(rule.preset) + " \u2022 " + exitBehaviorLabel(rule.exitBehavior);
}

// notifier_ is declared before both Published members, so it is constructed before they use it.
AutomationSettingsEditor::AutomationSettingsEditor(std::shared_ptr<AutomationFeatureController> controller,
                                                   ApplicationChooser chooser)
    : controller_(std::move(controller)),
      chooser_(std::move(chooser)),
      editorState_(notifier_, std::nullopt),
      message_(notifier_, std::string()) {}

void AutomationSettingsEditor::openEditor(AutomationRule rule, bool isNew) {
    // A fresh id on every opening, including reopening the same rule, makes answers meant for an
    // earlier opening fail the check in chooseApplicationForEditor.
    editorState_.set(AutomationEditorState{UUID::random(), std::move(rule), isNew});
}

void AutomationSettingsEditor::addRule() {
    // Without a chooser the action does nothing.
    if (!chooser_) return;
    chooser_([this](std::optional<ApplicationChoice> choice) {
        if (!choice) return;
        openEditor(AutomationRule{UUID::random(), choice->bundleIdentifier, choice->displayName,
                                  PrivacyPreset::cameraAndMic, AutomationExitBehavior::restoreOnQuit, true},
                   true);
    });
}

void AutomationSettingsEditor::addRule(const AutomationTemplate& from) {
    // The rule gets its own new id instead of the template's.
    openEditor(
        AutomationRule{UUID::random(), from.bundleIdentifier, from.displayName, from.preset, from.exitBehavior, true},
        true);
}

void AutomationSettingsEditor::editRule(const AutomationRule& rule) { openEditor(rule, false); }

void AutomationSettingsEditor::duplicateRule(const AutomationRule& rule) {
    // The copy gets a new id and is opened as new, so saving adds it instead of replacing the
    // original; the bundle identifier is kept.
    AutomationRule copy = rule;
    copy.id = UUID::random();
    copy.displayName += " Copy";
    openEditor(std::move(copy), true);
}

void AutomationSettingsEditor::deleteRule(const AutomationRule& rule) {
    auto rules = controller_->rules();
    // Matches by id, not by bundle identifier.
    std::erase_if(rules, [&](const AutomationRule& existing) { return existing.id == rule.id; });
    controller_->setRules(std::move(rules));
    controller_->persistRules();
    controller_->rulesDidChange();
    // Clears any earlier conflict message.
    message_.set("");
}

void AutomationSettingsEditor::setRuleEnabled(const AutomationRule& rule, bool enabled) {
    AutomationRule changed = rule;
    changed.isEnabled = enabled;
    (void)controller_->saveRule(changed);  // one rule per application: a toggle cannot conflict
}

void AutomationSettingsEditor::updateEditorRule(const std::function<void(AutomationRule&)>& change) {
    // With no editor open, edits are ignored.
    if (!editorState_.get()) return;
    auto state = *editorState_.get();
    change(state.rule);
    editorState_.set(std::move(state));
}

void AutomationSettingsEditor::chooseApplicationForEditor() {
    if (!editorState_.get() || !chooser_) return;
    // Remembers which opening asked, for the check when the answer arrives.
    const UUID opened = editorState_.get()->id;
    chooser_([this, opened](std::optional<ApplicationChoice> choice) {
        // The editor may have closed, or another one opened, while the bundle was read.
        if (!choice || !editorState_.get() || editorState_.get()->id != opened) return;
        updateEditorRule([&](AutomationRule& rule) {
            rule.bundleIdentifier = choice->bundleIdentifier;
            rule.displayName = choice->displayName;
        });
    });
}

void AutomationSettingsEditor::setEditorPreset(PrivacyPreset preset) {
    updateEditorRule([&](AutomationRule& rule) { rule.preset = preset; });
}

void AutomationSettingsEditor::setEditorExitBehavior(AutomationExitBehavior behavior) {
    updateEditorRule([&](AutomationRule& rule) { rule.exitBehavior = behavior; });
}

void AutomationSettingsEditor::setEditorEnabled(bool enabled) {
    updateEditorRule([&](AutomationRule& rule) { rule.isEnabled = enabled; });
}

void AutomationSettingsEditor::cancelEditor() { editorState_.set(std::nullopt); }

void AutomationSettingsEditor::saveEditor() {
    // A rule with an empty bundle identifier cannot be saved.
    if (!editorState_.get() || !editorState_.get()->canSave()) return;
    const auto rule = editorState_.get()->rule;
    // A returned name is the application that already has a rule, and the editor stays open so the
    // user can pick another.
    if (auto claimedBy = controller_->saveRule(rule)) {
        message_.set("A rule already exists for " + *claimedBy + ". Choose a different app.");
        return;
    }
    message_.set("");
    editorState_.set(std::nullopt);
}

}  // namespace velunor
