/*
 * Coalesces controller and editor notifications into at most one queued present() per event loop
 * turn. present() compares the current values with the stored copies, replaces the copies that
 * differ, and only then emits controllerChanged or editorChanged for the parts that changed.
 */
#include "app/automation/automation_presenter.h"

#include <QMetaObject>

namespace velunor {

AutomationPresenter::AutomationPresenter(AutomationFeatureController& controller, AutomationSettingsEditor& editor,
                                         QObject* parent)
    : QObject(parent),
      controller_(controller),
      editor_(editor),
      rules_(controller.rules()),
      statusText_(controller.statusText()),
      storageNotice_(controller.storageNotice()),
      editorState_(editor.editorState()),
      message_(editor.message()) {
    controllerObservation_ = controller_.observe([this] { notified(); });
    editorObservation_ = editor_.observe([this] { notified(); });
}

void AutomationPresenter::notified() {
    // Example: three notifications in one turn queue a single present().
    if (presentScheduled_) return;
    presentScheduled_ = true;
    QMetaObject::invokeMethod(this, &AutomationPresenter::present, Qt::QueuedConnection);
}

void AutomationPresenter::present() {
    // Cleared first, so a notification raised from a slot during this present schedules another
    // turn.
    presentScheduled_ = false;
    // Compared by value, so a notification that changed nothing emits no signal.
    const bool controllerDiffers = controller_.rules() != rules_ || controller_.statusText() != statusText_ ||
                                   controller_.storageNotice() != storageNotice_;
    const bool editorDiffers = editor_.editorState() != editorState_ || editor_.message() != message_;
    if (controllerDiffers) {
        rules_ = controller_.rules();
        statusText_ = controller_.statusText();
        storageNotice_ = controller_.storageNotice();
    }
    if (editorDiffers) {
        editorState_ = editor_.editorState();
        message_ = editor_.message();
    }
    // Every copy is taken before the first signal, so a slot that reads the other part sees this turn's.
    if (controllerDiffers) emit controllerChanged();
    if (editorDiffers) emit editorChanged();
}

}  // namespace velunor
