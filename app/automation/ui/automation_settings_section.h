// The automations page of the settings window: the controller's rules as rows that switch, edit,
// duplicate and delete them, "Add Rule" from a chosen application, "Add Template", and the rule
// editor as a sheet over the settings window. Every action goes through AutomationSettingsEditor;
// the page shows its state and the controller's rules, status line and storage notice, as the
// presenter hands them over on the loop turn after they changed.
//
// Object names: the page "automationSettingsSection"; "automationStatus", "storageNotice",
// "addRuleButton", "addTemplateButton" (its menu "templateMenu"), "emptyText", one
// "automationRuleRow" per rule (inside: "name", "bundleIdentifier", "enableSwitch", "summary",
// "editButton", "duplicateButton", "deleteButton"), "message". The sheet "automationRuleEditor"
// holds "title", "app" (a fact row), "chooseAppButton", "presetPicker", "exitBehaviorPicker",
// "enableSwitch", "cancelButton" and "saveButton".
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/automation/automation_feature_controller.h"
#include "app/automation/automation_presenter.h"
#include "app/automation/automation_settings_editor.h"
#include "app/shell/app_feature.h"

class QMenu;

namespace velunor {

class GlassNotice;
class StyledLabel;
class AutomationRuleRow;
class AutomationRuleEditorSheet;

// Asks the person for an application bundle: a directory whose name ends in ".app", or nothing.
using ApplicationBundleChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;

// The application's chooser: a file dialog, modal over parent, that picks a directory. A choice that
// is not an ".app" directory counts as nothing.
std::optional<std::filesystem::path> chooseApplicationBundle(QWidget* parent);

class AutomationSettingsSection : public QWidget {
    Q_OBJECT
public:
    // Starts with no editor open and no message.
    AutomationSettingsSection(std::shared_ptr<AutomationFeatureController> controller, ApplicationBundleChooser chooser,
                              QWidget* parent = nullptr);
    ~AutomationSettingsSection() override;

    // What the application entry hands to AppFeatureBridge::setSettingsSection: each call builds the
    // page in its initial state.
    static AppFeatureBridge::SettingsSectionFactory factory(std::shared_ptr<AutomationFeatureController> controller,
                                                            ApplicationBundleChooser chooser = chooseApplicationBundle);

    AutomationSettingsEditor& editor() { return editor_; }
    // Where a chosen bundle's Info.plist is read (never the GUI thread: its owner controls it) and
    // where the answer comes back: by default a worker pool and the application's main executor.
    void setBundleReading(async::Executor& work, async::Executor& main) {
        bundleWork_ = &work;
        bundleMain_ = &main;
    }
    // The editor sheet while it is open.
    QDialog* editorSheet() const;
    QMenu* templateMenu() const { return templateMenu_; }

protected:
    // Leaving the page (not minimizing its window) dismisses the editor, as closing the sheet would.
    void hideEvent(QHideEvent* event) override;

private:
    void chooseApplication(ApplicationChoiceHandler chosen);
    void refresh();
    void refreshRows();
    void refreshSheet();
    void closeSheet(bool giveFocusBack = true);
    // The control a dialog opened now gives the keyboard back to: the button whose press opened it,
    // else Add Rule.
    QWidget* opener() const;

    std::shared_ptr<AutomationFeatureController> controller_;
    ApplicationBundleChooser chooser_;
    async::Executor* bundleWork_;
    async::Executor* bundleMain_;
    AutomationSettingsEditor editor_;
    // Declared after the editor it watches, so that it goes first.
    AutomationPresenter presenter_;
    StyledLabel* status_;
    GlassNotice* notice_;
    QMenu* templateMenu_;
    StyledLabel* emptyText_;
    QWidget* rowsBox_;
    StyledLabel* message_;
    std::vector<AutomationRuleRow*> rows_;
    QPointer<AutomationRuleEditorSheet> sheet_;
    QWidget* addRule_ = nullptr;
    QWidget* addTemplate_ = nullptr;  // the last control before the rows
    QPointer<QWidget> sheetOpener_;
};

}  // namespace velunor
