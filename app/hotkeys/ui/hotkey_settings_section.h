// The hotkeys page of the settings window: one row per action with its enable switch, shortcut
// recorder, "Clear" button and registration status, and under the rows a message line for refused
// shortcuts. Bindings change only through the preferences; the rows show what the preferences hold,
// and the statuses the hotkey coordinator writes back into them.
//
// Object names: the section "hotkeySettingsSection", each row its action's raw value
// ("toggleMicrophone", ...), inside a row "title", "subtitle", "enableSwitch", "recorder",
// "clearButton" and "status"; the message line "message".
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>

#include "app/hotkeys/core/hotkey_settings.h"
#include "app/shell/app_preferences.h"
#include "app/ui/kit/form_controls.h"

class QKeyEvent;

namespace velunor {

class StyledLabel;
class SymbolImage;

// The action's row texts from its row of hotkeyActionTable.
QString hotkeyActionTitle(HotkeyActionID action);     // "Toggle Mic"
QString hotkeyActionSubtitle(HotkeyActionID action);  // "Mute or unmute from any app."
// A row's status line: "No shortcut.", "Inactive.", "Registered." or the failure's own sentence.
QString hotkeyStatusText(const HotkeyRegistrationStatus& status);

// The macOS virtual key code of a key press: from its keysym where the window system reports one,
// else from the Qt key. Nothing for a key a shortcut cannot use (the modifier keys themselves).
std::optional<uint32_t> macKeyCode(const QKeyEvent& event);

// "recorder": shows a row's shortcut, and records a new one while it is recording.
//
// While recording it takes every key press of the application before anything else sees it, the
// application's own shortcuts included (Ctrl+Q is recorded, not a quit): an application-wide event
// filter, installed only while it records and shown, is the counterpart of the Mac's local key-down
// monitor. Escape, with any modifiers, cancels; a key pressed with at least one of the four modifiers
// is recorded; any other key press is swallowed and recording goes on.
class HotkeyRecorderField : public KeyboardFocusRing<QAbstractButton> {
    Q_OBJECT
public:
    HotkeyRecorderField(std::function<void()> onToggle, std::function<void(const HotkeyBinding&)> onRecord,
                        QWidget* parent = nullptr);
    ~HotkeyRecorderField() override;

    // The row's shortcut text, or none when the action has no binding.
    void setTitle(std::optional<QString> title);
    void setRecording(bool recording);
    bool isRecording() const { return recording_; }
    // Whether the application's key presses are being taken.
    bool isMonitoring() const { return monitoring_; }

    // What a key press does while recording.
    void handleKeyDown(const QKeyEvent& event);

    static constexpr int fieldWidth = 190;
    static constexpr qreal cornerRadius = 14;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void installMonitor();
    void removeMonitor();
    void updateLabel();

    std::function<void()> onToggle_;
    std::function<void(const HotkeyBinding&)> onRecord_;
    std::optional<QString> title_;
    bool recording_ = false;
    bool monitoring_ = false;
    StyledLabel* text_;
    SymbolImage* symbol_;
};

class HotkeyBindingRow;

class HotkeySettingsSection : public QWidget {
    Q_OBJECT
public:
    // Starts with no action being recorded and an empty message. The preferences outlive the page.
    explicit HotkeySettingsSection(AppPreferences& preferences, QWidget* parent = nullptr);
    ~HotkeySettingsSection() override;

    // What the settings window is handed to build the page.
    static std::function<QWidget*(QWidget* parent)> factory(AppPreferences& preferences);

    std::optional<HotkeyActionID> recordingAction() const { return recordingAction_; }
    const QString& message() const { return message_; }

    // A click on an action's recorder: starts recording it (any other row stops), or stops it.
    void toggleRecording(HotkeyActionID action);
    // A shortcut typed while recording: stored and recording ends, or refused with a message and
    // recording goes on.
    void record(const HotkeyBinding& binding, HotkeyActionID action);
    // The enable switch; a refused enable leaves the switch off with a message.
    void setBindingEnabled(bool enabled, HotkeyActionID action);
    // "Clear": removes the binding and stops recording that row.
    void clearBinding(HotkeyActionID action);

protected:
    // Leaving the page (not minimizing its window) discards what it was doing.
    void hideEvent(QHideEvent* event) override;

private:
    void showConflict(HotkeyActionID action, HotkeyActionID conflicting);
    void setMessage(QString message);
    void refresh();

    AppPreferences& preferences_;
    std::optional<HotkeyActionID> recordingAction_;
    QString message_;
    std::map<HotkeyActionID, HotkeyBindingRow*> rows_;
    StyledLabel* messageLabel_;
};

}  // namespace velunor
