// Turns the automation controller's and the rule editor's notifications into Qt signals, as
// ModelPresenter does for the protection model. Both notify from inside their own work; the
// presenter only marks that something changed and, on the next turn of the event loop, takes copies
// of what the automations page shows and emits one signal for each part that differs from what it
// emitted last. The page reads the copies, never the controller or the editor inside a callback, so
// a page that a signal's slot rebuilds cannot be torn down under a notification.
#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/automation/automation_feature_controller.h"
#include "app/automation/automation_settings_editor.h"
#include "app/model/observable.h"

namespace velunor {

class AutomationPresenter final : public QObject {
    Q_OBJECT
public:
    // Starts from what the two show now. Both outlive the presenter.
    AutomationPresenter(AutomationFeatureController& controller, AutomationSettingsEditor& editor,
                        QObject* parent = nullptr);

    const std::vector<AutomationRule>& rules() const { return rules_; }
    const std::optional<std::string>& statusText() const { return statusText_; }
    const std::optional<std::string>& storageNotice() const { return storageNotice_; }
    const std::optional<AutomationEditorState>& editorState() const { return editorState_; }
    const std::string& message() const { return message_; }

signals:
    // The rules, the status line or the storage notice.
    void controllerChanged();
    // The rule in the editor or the editor's message.
    void editorChanged();

private:
    void notified();
    void present();

    AutomationFeatureController& controller_;
    AutomationSettingsEditor& editor_;
    std::vector<AutomationRule> rules_;
    std::optional<std::string> statusText_;
    std::optional<std::string> storageNotice_;
    std::optional<AutomationEditorState> editorState_;
    std::string message_;
    bool presentScheduled_ = false;
    ObservationToken controllerObservation_;
    ObservationToken editorObservation_;
};

}  // namespace velunor
