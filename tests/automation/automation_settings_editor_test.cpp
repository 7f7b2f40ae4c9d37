/*
 * Tests AutomationSettingsEditor, the model behind the rule editor sheet, over a controller from
 * AutomationHarness that starts with one Zoom rule. The fixture hands the editor a chooser that
 * answers from the choices queue, one answer per request and nullopt (a cancel) once the queue is
 * empty. The tests go through add, duplicate, edit, cancel, save, delete and toggle. After each
 * step they check the open editor state, the message, the controller's rules and what the rule
 * store has persisted to the harness defaults. One test swaps in a chooser that keeps the handlers
 * and answers later, to check that a late answer reaches only the editor it was requested for.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "app/automation/automation_settings_editor.h"
#include "tests/automation/automation_fakes.h"

namespace velunor {
namespace {

using testing::AutomationHarness;
using testing::makeRule;

class AutomationEditor : public ::testing::Test {
protected:
    void SetUp() override {
        // The controller starts with only Zoom, so any rule for "us.zoom.xos" made later conflicts
        // with it.
        h.started({zoom});
        editor = std::make_unique<AutomationSettingsEditor>(h.controller, [this](ApplicationChoiceHandler chosen) {
            // An empty queue answers nullopt, the same answer a cancelled chooser gives.
            if (choices.empty()) return chosen(std::nullopt);
            auto choice = choices.front();
            choices.pop_front();
            chosen(std::move(choice));
        });
    }

    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (const auto& rule : h.controller->rules()) list.push_back(rule.displayName);
        return list;
    }
    // A fresh store reads the harness defaults back, so tests see what was persisted and not only
    // what the controller holds in memory.
    std::vector<AutomationRule> storedRules() const { return AutomationRuleStore(h.defaults).load().rules; }

    AutomationHarness h;
    AutomationRule zoom = makeRule("Zoom", "us.zoom.xos");
    std::deque<std::optional<ApplicationChoice>> choices;  // what the chooser answers, in turn
    std::unique_ptr<AutomationSettingsEditor> editor;
};

TEST_F(AutomationEditor, AddRuleOpensANewEnabledCameraAndMicRuleOnlyForAChosenApp) {
    choices = {std::nullopt};
    editor->addRule();
    // A cancelled choice opens no editor at all.
    EXPECT_FALSE(editor->editorState());

    choices = {ApplicationChoice{"Chess", "com.apple.Chess"}};
    editor->addRule();
    ASSERT_TRUE(editor->editorState());
    const auto& state = *editor->editorState();
    EXPECT_TRUE(state.isNew);
    EXPECT_EQ(state.title(), "New Automation Rule");
    EXPECT_EQ(state.rule.displayName, "Chess");
    EXPECT_EQ(state.rule.bundleIdentifier, "com.apple.Chess");
    EXPECT_TRUE(state.rule.isEnabled);
    // A new rule defaults to camera and mic, restoring on quit, enabled.
    EXPECT_EQ(ruleSummary(state.rule), "Camera + Mic \u2022 Restore on Quit");

    editor->setEditorPreset(PrivacyPreset::micOnly);
    editor->saveEditor();
    EXPECT_FALSE(editor->editorState());
    // Saving closes the editor, and the new Chess rule comes ahead of Zoom in the controller's
    // list.
    EXPECT_EQ(names(), (std::vector<std::string>{"Chess", "Zoom"}));
    EXPECT_EQ(storedRules(), h.controller->rules());
    EXPECT_EQ(h.controller->rules().front().preset, PrivacyPreset::micOnly);
}

TEST_F(AutomationEditor, DuplicateConflictsUntilAnotherAppIsChosen) {
    editor->setEditorPreset(PrivacyPreset::micOnly);  // no editor open: nothing happens
    // The duplicate gets a new id and " Copy" after the name, but keeps Zoom's bundle identifier,
    // so saving it must conflict.
    editor->duplicateRule(zoom);
    ASSERT_TRUE(editor->editorState());
    EXPECT_EQ(editor->editorState()->rule.displayName, "Zoom Copy");
    EXPECT_NE(editor->editorState()->rule.id, zoom.id);

    editor->saveEditor();
    // A refused save leaves the editor open and names the app that already has a rule.
    EXPECT_EQ(editor->message(), "A rule already exists for Zoom. Choose a different app.");
    ASSERT_TRUE(editor->editorState());  // kept open with the edits
    EXPECT_EQ(h.controller->rules().size(), 1u);

    choices = {std::nullopt, ApplicationChoice{"Webex", "com.cisco.webex"}};
    // The first queued answer is nullopt; the second, Webex, is used by the next call.
    editor->chooseApplicationForEditor();  // cancelled: nothing changes
    EXPECT_EQ(editor->editorState()->rule.displayName, "Zoom Copy");
    editor->chooseApplicationForEditor();
    editor->saveEditor();
    EXPECT_FALSE(editor->editorState());
    // A successful save clears the earlier conflict message.
    EXPECT_EQ(editor->message(), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"Webex", "Zoom"}));
}

// Here every request is only recorded in pending, so each test step decides when, and for which
// request, an answer arrives.
TEST_F(AutomationEditor, AChoiceThatComesLaterGoesOnlyToTheEditorItWasMadeFor) {
    // The chooser answers once the bundle has been read, off the GUI thread: later.
    std::vector<ApplicationChoiceHandler> pending;
    AutomationSettingsEditor later(h.controller, [&](ApplicationChoiceHandler chosen) { pending.push_back(chosen); });

    later.addRule();
    EXPECT_FALSE(later.editorState());
    ASSERT_EQ(pending.size(), 1u);
    // addRule opens its editor only when this answer comes, not when the request is made.
    pending.back()(ApplicationChoice{"Chess", "com.apple.Chess"});
    ASSERT_TRUE(later.editorState());
    EXPECT_EQ(later.editorState()->rule.displayName, "Chess");

    // Chosen for this editor, answered after it closed and another one opened: the other keeps its app.
    later.chooseApplicationForEditor();
    later.cancelEditor();
    later.editRule(zoom);
    // This answers the request made for the cancelled Chess editor, so the Zoom editor now open
    // must ignore it.
    pending.back()(ApplicationChoice{"Webex", "com.cisco.webex"});
    ASSERT_TRUE(later.editorState());
    EXPECT_EQ(later.editorState()->rule.displayName, "Zoom");
    // Chosen for the open one: it takes the answer.
    later.chooseApplicationForEditor();
    // This answers the request made while the Zoom editor was open, so that editor takes the new
    // app's name and bundle identifier.
    pending.back()(ApplicationChoice{"Webex", "com.cisco.webex"});
    EXPECT_EQ(later.editorState()->rule.displayName, "Webex");
    EXPECT_EQ(later.editorState()->rule.bundleIdentifier, "com.cisco.webex");
}

TEST_F(AutomationEditor, CancelAfterARefusedSaveKeepsTheMessageUntilASaveOrDelete) {
    // Index 1 is the Zoom template, so the new rule repeats the existing Zoom rule's app.
    const auto& zoomTemplate = AutomationTemplate::builtInTemplates()[1];
    editor->addRule(zoomTemplate);
    editor->saveEditor();
    EXPECT_EQ(editor->message(), "A rule already exists for Zoom. Choose a different app.");
    // Cancel closes the editor but leaves the refusal message in place.
    editor->cancelEditor();
    EXPECT_FALSE(editor->editorState());
    EXPECT_EQ(editor->message(), "A rule already exists for Zoom. Choose a different app.");
    EXPECT_EQ(storedRules(), std::vector<AutomationRule>{zoom});

    // Deleting a rule clears the message and removes the rule from memory and from storage.
    editor->deleteRule(zoom);
    EXPECT_EQ(editor->message(), "");
    EXPECT_TRUE(h.controller->rules().empty());
    EXPECT_TRUE(storedRules().empty());
}

// Editing saves under the original id. setRuleEnabled then saves at once, with no editor open, and
// keeps the id too.
TEST_F(AutomationEditor, EditKeepsTheIDAndToggleSavesInPlace) {
    editor->editRule(zoom);
    EXPECT_EQ(editor->editorState()->title(), "Edit Automation Rule");
    editor->setEditorExitBehavior(AutomationExitBehavior::leaveAsIs);
    editor->saveEditor();
    ASSERT_EQ(h.controller->rules().size(), 1u);
    EXPECT_EQ(h.controller->rules()[0].id, zoom.id);
    EXPECT_EQ(ruleSummary(h.controller->rules()[0]), "Camera + Mic \u2022 Leave As Is");

    editor->setRuleEnabled(h.controller->rules()[0], false);
    EXPECT_FALSE(storedRules().at(0).isEnabled);
    EXPECT_EQ(storedRules().at(0).id, zoom.id);
}

// With an empty bundle identifier canSave is false, so saveEditor leaves the editor open and the
// rules untouched.
TEST_F(AutomationEditor, RuleWithoutAnAppCannotBeSaved) {
    auto empty = zoom;
    empty.bundleIdentifier.clear();
    editor->editRule(empty);
    EXPECT_FALSE(editor->editorState()->canSave());
    editor->saveEditor();
    EXPECT_TRUE(editor->editorState());
    EXPECT_EQ(h.controller->rules(), std::vector<AutomationRule>{zoom});
}

}  // namespace
}  // namespace velunor
