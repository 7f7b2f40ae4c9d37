/*
 * Builds the hotkeys settings page. A section widget creates one HotkeyBindingRow per action, and
 * each row holds a HotkeyRecorderField that turns key presses into bindings. Rows never change
 * bindings themselves: their switch, Clear button and recorder call back into the section, which
 * writes through AppPreferences and then calls refresh. refresh pushes the stored bindings, the
 * statuses and the single recording action back into every row. Which row records lives only in
 * the section's recordingAction_, so after a refresh at most one recorder has recording set. A
 * recorder takes the application's key presses through a qApp event filter that exists only while
 * it records and is visible.
 */
#include "app/hotkeys/ui/hotkey_settings_section.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/accessibility.h"
#include "app/ui/kit/form_controls.h"
#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/styled_label.h"
#include "app/ui/kit/symbol_library.h"
#include "platform/desktop/key_codes.h"

namespace velunor {

namespace {

// Compared with macKeyCode's result in handleKeyDown. A match cancels recording through onToggle
// before modifiers are looked at, so this key is never recorded as a shortcut, with or without
// modifiers.
constexpr uint32_t escapeKeyCode = 53;

}  // namespace

// Passing the size makes fromUtf8 read exactly that many bytes from the title's data rather than
// stopping at a terminator.
QString hotkeyActionTitle(HotkeyActionID action) {
    const auto title = describe(action).title;
    return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
}

QString hotkeyActionSubtitle(HotkeyActionID action) {
    const auto subtitle = describe(action).subtitle;
    return QString::fromUtf8(subtitle.data(), static_cast<qsizetype>(subtitle.size()));
}

// The checks run in order, so a failure message wins over any other state. A status that is
// neither failed, Inactive nor Active reads as "No shortcut.".
QString hotkeyStatusText(const HotkeyRegistrationStatus& status) {
    if (const auto* failure = status.failureMessage()) return QString::fromStdString(*failure);
    if (std::holds_alternative<HotkeyRegistrationStatus::Inactive>(status.value())) return QStringLiteral("Inactive.");
    if (std::holds_alternative<HotkeyRegistrationStatus::Active>(status.value())) return QStringLiteral("Registered.");
    return QStringLiteral("No shortcut.");
}

// A nonzero native virtual key is tried first. When it is zero, or its lookup gives nothing, the
// Qt key is mapped instead, along with whether the keypad modifier is set.
std::optional<uint32_t> macKeyCode(const QKeyEvent& event) {
    if (event.nativeVirtualKey() != 0)
        if (auto code = desktop::macKeyCodeForKeysym(event.nativeVirtualKey())) return code;
    return desktop::macKeyCodeForQtKey(event.key(), event.modifiers().testFlag(Qt::KeypadModifier));
}

// --- HotkeyRecorderField

HotkeyRecorderField::HotkeyRecorderField(std::function<void()> onToggle,
                                         std::function<void(const HotkeyBinding&)> onRecord, QWidget* parent)
    : KeyboardFocusRing(parent),
      onToggle_(std::move(onToggle)),
      onRecord_(std::move(onRecord)),
      text_(new StyledLabel(QString(), detailFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::none)),
      symbol_(new SymbolImage(QStringLiteral("keyboard"), 12, ForegroundStyle::secondary())) {
    // Tab focus only, so a click starts recording without moving keyboard focus to the field.
    // WA_Hover makes entering and leaving repaint the field, so paintEvent's underMouse state
    // stays current.
    setObjectName(QStringLiteral("recorder"));
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover, true);
    setFixedWidth(fieldWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    text_->setObjectName(QStringLiteral("text"));
    symbol_->setObjectName(QStringLiteral("symbol"));
    symbol_->setReplaceEffect(false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);
    row->addWidget(text_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    // The label and symbol let mouse events through, so a click anywhere on the field reaches this
    // button and hitButton decides whether it counts.
    for (QWidget* part : std::initializer_list<QWidget*>{text_, symbol_})
        part->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // A click only asks the section to toggle. recording_ itself changes later, when the section's
    // refresh calls setRecording through the row's display.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onToggle_) onToggle_();
    });
    // Shows "Click to set", since there is no title yet and the field is not recording.
    updateLabel();
}

// Takes the application-wide filter out before the object goes away, for a field destroyed while
// recording and shown.
HotkeyRecorderField::~HotkeyRecorderField() { removeMonitor(); }

void HotkeyRecorderField::setTitle(std::optional<QString> title) {
    title_ = std::move(title);
    updateLabel();
}

// Repeating the current state returns early, so refresh can call this on every row without
// reinstalling filters. Turning recording on installs the filter only if the field is visible;
// otherwise showEvent installs it later.
void HotkeyRecorderField::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    if (recording_)
        installMonitor();
    else
        removeMonitor();
    updateLabel();
}

// There are three states. Recording shows "Type shortcut" in primary, with the badge symbol in the
// warning tint. Idle with a title shows the title in primary. Idle without one shows "Click to
// set" in secondary.
void HotkeyRecorderField::updateLabel() {
    const QString shown =
        recording_ ? QStringLiteral("Type shortcut") : title_.value_or(QStringLiteral("Click to set"));
    text_->setLabelText(shown);
    text_->setForeground(recording_ || title_ ? ForegroundStyle::primary() : ForegroundStyle::secondary());
    symbol_->setSystemName(recording_ ? QStringLiteral("keyboard.badge.ellipsis") : QStringLiteral("keyboard"));
    symbol_->setForeground(recording_ ? ForegroundStyle(protectionWarningTint()) : ForegroundStyle::secondary());
    setText(shown);
    // Read in words ("Shift Command M"); the field shows the symbols.
    updateAccessibleDescription(*this, spokenShortcut(shown));
    update();
}

// monitoring_ guards against a second installation however often recording starts or the field is
// shown. Hidden fields never install, and hideEvent removes the filter.
void HotkeyRecorderField::installMonitor() {
    if (monitoring_ || !isVisible()) return;
    qApp->installEventFilter(this);
    monitoring_ = true;
}

void HotkeyRecorderField::removeMonitor() {
    if (!monitoring_) return;
    qApp->removeEventFilter(this);
    monitoring_ = false;
}

void HotkeyRecorderField::showEvent(QShowEvent* event) {
    if (recording_) installMonitor();
    KeyboardFocusRing::showEvent(event);
}

void HotkeyRecorderField::hideEvent(QHideEvent* event) {
    removeMonitor();
    KeyboardFocusRing::hideEvent(event);
}

// Sees every event of the application while installed. Not recording falls through to the base
// filter. While recording, every key press is consumed here, Tab and Return included, so focus
// does not move and no widget receives it; key releases and other events still pass on.
bool HotkeyRecorderField::eventFilter(QObject* watched, QEvent* event) {
    if (!recording_) return KeyboardFocusRing::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Claimed, so that no shortcut of the application fires; the key press follows.
            event->accept();
            return true;
        case QEvent::KeyPress: handleKeyDown(static_cast<const QKeyEvent&>(*event)); return true;
        default: return KeyboardFocusRing::eventFilter(watched, event);
    }
}

// Trace: Shift+Command+M gives M's code and a nonzero masked modifier set, so onRecord receives a
// binding. M alone gives zero modifiers and is ignored, as is a key for which macKeyCode gives
// nothing. The filter has already consumed these presses, so recording simply continues.
void HotkeyRecorderField::handleKeyDown(const QKeyEvent& event) {
    if (!recording_) return;
    const auto code = macKeyCode(event);
    if (code == escapeKeyCode) {
        if (onToggle_) onToggle_();
        return;
    }
    // Command is the Meta (Super) key, the one X11 calls Mod4: the modifier table maps it, and only
    // shift, control, option and command survive.
    const uint32_t modifiers = desktop::appKitModifiers(event.modifiers()) & appKitModifierMask;
    if (!code || modifiers == 0) return;
    // Whether recording ends is the section's choice. On success it stops recording; on a conflict
    // it leaves the recorder taking keys.
    if (onRecord_) onRecord_(HotkeyBinding{*code, modifiers, true});
}

// Clicks in the corners outside the rounded outline are not presses, matching the painted shape.
bool HotkeyRecorderField::hitButton(const QPoint& pos) const {
    return continuousRoundedRect(rect(), cornerRadius).contains(pos);
}

// The glass surface takes the warning tint only while recording, and its hover and pressed looks
// follow underMouse and isDown. The focus ring is inset by one pixel with a radius one smaller, so
// it stays inside the widget along the outline: for the 190-wide field it spans x 1 to 189 with
// radius 13.
void HotkeyRecorderField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    paintGlassSurface(painter, rect(),
                      {cornerRadius, recording_ ? std::optional(protectionWarningTint()) : std::nullopt, true},
                      palette(), {underMouse() && isEnabled(), isDown()});
    if (showsFocusRing())
        paintFocusRing(painter, continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius - 1),
                       palette());
}

// --- HotkeyBindingRow

class HotkeyBindingRow final : public QWidget {
public:
    // Captures section by reference and action by value, so every control of the row reports to
    // the section with its own action. The row keeps no binding state of its own.
    HotkeyBindingRow(HotkeyActionID action, HotkeySettingsSection& section, QWidget* parent = nullptr)
        : QWidget(parent),
          title_(new StyledLabel(hotkeyActionTitle(action), rowTitleFont(), ForegroundStyle::primary(),
                                 StyledLabel::Wrap::words)),
          subtitle_(new StyledLabel(hotkeyActionSubtitle(action), captionFont(), ForegroundStyle::secondary(),
                                    StyledLabel::Wrap::words)),
          switch_(new ToggleSwitch),
          recorder_(new HotkeyRecorderField(
              [&section, action] { section.toggleRecording(action); },
              [&section, action](const HotkeyBinding& binding) { section.record(binding, action); })),
          clear_(new GlassButton(QStringLiteral("Clear"), VeluGlassButtonRole::standard)),
          status_(new StyledLabel(QString(), captionFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words)) {
        setObjectName(QString::fromStdString(toString(action)));
        title_->setObjectName(QStringLiteral("title"));
        subtitle_->setObjectName(QStringLiteral("subtitle"));
        // Beside the row's controls it wraps: evenly, never leaving one word on its last line.
        subtitle_->setBalancedLines(true);
        switch_->setObjectName(QStringLiteral("enableSwitch"));
        clear_->setObjectName(QStringLiteral("clearButton"));
        status_->setObjectName(QStringLiteral("status"));
        // Each control's accessible name carries the action's title: with title T, the switch
        // reads "Enable T" and the Clear button "Clear T shortcut".
        const QString title = hotkeyActionTitle(action);
        setAccessibleName(title);
        switch_->setAccessibleName(QStringLiteral("Enable %1").arg(title));
        recorder_->setAccessibleName(QStringLiteral("%1 shortcut").arg(title));
        clear_->setAccessibleName(QStringLiteral("Clear %1 shortcut").arg(title));
        // What the switch shows is set by display, called from the section's refresh after
        // setBindingEnabled, not by this request.
        connect(switch_, &ToggleSwitch::switchRequested, this,
                [&section, action](bool on) { section.setBindingEnabled(on, action); });
        connect(clear_, &QAbstractButton::clicked, this, [&section, action] { section.clearBinding(action); });

        // The text column takes all the stretch, so the switch, recorder and Clear keep their size
        // on the right. The status line spans the whole row underneath.
        auto* texts = new QVBoxLayout;
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(2);
        texts->addWidget(title_);
        texts->addWidget(subtitle_);
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addLayout(texts, 1);
        line->addWidget(switch_, 0, Qt::AlignVCenter);
        line->addWidget(recorder_, 0, Qt::AlignVCenter);
        line->addWidget(clear_, 0, Qt::AlignVCenter);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(8);
        column->addLayout(line);
        column->addWidget(status_);
    }

    // Called only from the section's refresh. With no binding, the switch is off and disabled and
    // Clear is disabled. Passing recording on installs or removes the recorder's filter. A failed
    // status turns the status line to the warning tint.
    void display(const std::optional<HotkeyBinding>& binding, const HotkeyRegistrationStatus& status, bool recording) {
        switch_->setOn(binding && binding->isEnabled);
        switch_->setEnabled(binding.has_value());
        recorder_->setTitle(binding ? std::optional(QString::fromStdString(shortcutText(*binding))) : std::nullopt);
        recorder_->setRecording(recording);
        clear_->setEnabled(binding.has_value());
        status_->setLabelText(hotkeyStatusText(status));
        status_->setForeground(status.failureMessage() ? ForegroundStyle(protectionWarningTint())
                                                       : ForegroundStyle::secondary());
    }

private:
    StyledLabel* title_;
    StyledLabel* subtitle_;
    ToggleSwitch* switch_;
    HotkeyRecorderField* recorder_;
    GlassButton* clear_;
    StyledLabel* status_;
};

// --- HotkeySettingsSection

HotkeySettingsSection::HotkeySettingsSection(AppPreferences& preferences, QWidget* parent)
    : QWidget(parent),
      preferences_(preferences),
      messageLabel_(new StyledLabel(QString(), captionFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words)) {
    // Rows are laid out in allHotkeyActions' order, while rows_ is a map keyed by action, so
    // refresh visits them in key order.
    setObjectName(QStringLiteral("hotkeySettingsSection"));
    messageLabel_->setObjectName(QStringLiteral("message"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    for (auto action : allHotkeyActions()) {
        auto* row = new HotkeyBindingRow(action, *this);
        rows_.emplace(action, row);
        column->addWidget(row);
    }
    // The message line sits under all rows, and setMessage hides it while it is empty.
    column->addWidget(messageLabel_);
    // Any height beyond the content stays below it.
    column->addStretch(1);
    // Either preferences signal redraws every row, so changes made outside this page show up as
    // well.
    connect(&preferences_, &AppPreferences::hotkeySettingsChanged, this, [this] { refresh(); });
    connect(&preferences_, &AppPreferences::hotkeyRegistrationStatusesChanged, this, [this] { refresh(); });
    // Hides the empty message line before the first refresh fills the rows from the preferences.
    setMessage(QString());
    refresh();
}

HotkeySettingsSection::~HotkeySettingsSection() = default;

// The page is built later, when the settings window calls this lambda. It holds preferences by
// reference, so they must outlive every page it makes.
std::function<QWidget*(QWidget*)> HotkeySettingsSection::factory(AppPreferences& preferences) {
    return [&preferences](QWidget* parent) { return new HotkeySettingsSection(preferences, parent); };
}

// Rebuilds every row from stored state. An action missing from bindings gets no binding, and one
// missing from statuses gets HotkeyRegistrationStatus::unassigned(). Only the row whose action
// equals recordingAction_ is told to record.
void HotkeySettingsSection::refresh() {
    const auto& bindings = preferences_.hotkeySettings().bindings;
    const auto& statuses = preferences_.hotkeyRegistrationStatuses();
    for (auto& [action, row] : rows_) {
        const auto binding = bindings.find(action);
        const auto status = statuses.find(action);
        row->display(binding == bindings.end() ? std::nullopt : std::optional(binding->second),
                     status == statuses.end() ? HotkeyRegistrationStatus::unassigned() : status->second,
                     recordingAction_ == action);
    }
}

// The stored text is what message() returns. An empty message hides the label instead of leaving a
// blank line.
void HotkeySettingsSection::setMessage(QString message) {
    message_ = std::move(message);
    messageLabel_->setLabelText(message_);
    messageLabel_->setVisible(!message_.isEmpty());
}

// With titles A and B, the line reads "A conflicts with B.".
void HotkeySettingsSection::showConflict(HotkeyActionID action, HotkeyActionID conflicting) {
    setMessage(QStringLiteral("%1 conflicts with %2.").arg(hotkeyActionTitle(action), hotkeyActionTitle(conflicting)));
}

// Clicking the recording row stops it, and clicking any other row moves recording there. refresh
// then turns the previous row's recording off, and its filter with it. Escape in a recorder
// arrives here too and stops recording.
void HotkeySettingsSection::toggleRecording(HotkeyActionID action) {
    recordingAction_ = recordingAction_ == action ? std::nullopt : std::optional(action);
    refresh();
}

// setHotkeyBinding returns the action that blocks the shortcut, if any. On a conflict only the
// message changes: recordingAction_ stays and no refresh runs, so the recorder keeps taking keys
// for another try.
void HotkeySettingsSection::record(const HotkeyBinding& binding, HotkeyActionID action) {
    if (auto conflicting = preferences_.setHotkeyBinding(binding, action)) {
        showConflict(action, *conflicting);
        return;
    }
    // Success clears any earlier conflict message and ends recording before the rows are redrawn.
    setMessage(QString());
    recordingAction_.reset();
    refresh();
}

// A refusal puts up the conflict message; an accepted change clears any message left from before.
void HotkeySettingsSection::setBindingEnabled(bool enabled, HotkeyActionID action) {
    if (auto conflicting = preferences_.setHotkeyBindingEnabled(enabled, action))
        showConflict(action, *conflicting);
    else
        setMessage(QString());
    // The switch shows what is stored, also after a refusal that changed nothing.
    refresh();
}

// Recording is stopped first, so the refresh below shows this row idle, with "Click to set" once
// the binding is gone.
void HotkeySettingsSection::clearBinding(HotkeyActionID action) {
    if (recordingAction_ == action) recordingAction_.reset();
    preferences_.removeHotkeyBinding(action);
    setMessage(QString());
    refresh();
}

// The refresh passes recording off to every row, which removes any recorder's application-wide
// filter.
void HotkeySettingsSection::hideEvent(QHideEvent* event) {
    // A minimized window comes back as it was; a page the user left starts afresh.
    if (!event->spontaneous()) {
        recordingAction_.reset();
        setMessage(QString());
        refresh();
    }
    QWidget::hideEvent(event);
}

}  // namespace velunor
