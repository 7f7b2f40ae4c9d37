// The hotkeys page as a person uses it: a shown, active window, clicks on its controls and key
// presses delivered through the window system path, where the application's shortcuts are matched.
#include "app/hotkeys/ui/hotkey_settings_section.h"

#include <X11/keysym.h>

#include <QKeyEvent>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/accessibility.h"
#include "app/ui/kit/form_controls.h"
#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/styled_label.h"
#include "platform/user_defaults.h"
#include "tests/support/desktop_fakes.h"
#include "tests/ui/kit_fixture.h"

// Texts read in failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace velunor::testing {
namespace {

using A = HotkeyActionID;

// Modifier bits for building expected HotkeyBinding values, combined with |; the cases below map
// Qt's Meta to command, Control to control and Alt to option.
constexpr uint32_t command = appKitCommandKey;
constexpr uint32_t shift = appKitShiftKey;
constexpr uint32_t control = appKitControlKey;
constexpr uint32_t option = appKitOptionKey;

// What the settings window gives the page: the detail column's width inside its padding.
constexpr int pageWidth = 514;

// Builds a real window that is shown and active around the section, so clicks and key presses take
// the same path they would for a user.
class HotkeySection : public KitTest {
protected:
    void SetUp() override {
        preferences = std::make_unique<AppPreferences>(defaults, loginItem, logger);
        window = std::make_unique<QWidget>();
        window->setPalette(lightPalette());
        window->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(window.get());
        // The 28-pixel side margins plus the 570-pixel window width (pageWidth + 56) leave the
        // section exactly 514 wide.
        column->setContentsMargins(28, 24, 28, 24);
        section = new HotkeySettingsSection(*preferences);
        column->addWidget(section);
        column->addStretch(1);
        // An application-wide Ctrl+Q that only counts activations, so tests can tell whether the
        // recorder took the key or the shortcut fired.
        quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window.get());
        quit->setContext(Qt::ApplicationShortcut);
        QObject::connect(quit, &QShortcut::activated, [this] { ++quits; });
        window->resize(pageWidth + 56, 520);
        window->show();
        window->activateWindow();
        // Key presses are sent to the window handle, so the window has to be active before any
        // test runs.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Each row is found by an object name equal to toString(action), and its controls by fixed
    // child names.
    QWidget* row(A action) const { return section->findChild<QWidget*>(QString::fromStdString(toString(action))); }
    HotkeyRecorderField* recorder(A action) const { return row(action)->findChild<HotkeyRecorderField*>("recorder"); }
    ToggleSwitch* enableSwitch(A action) const { return row(action)->findChild<ToggleSwitch*>("enableSwitch"); }
    GlassButton* clearButton(A action) const { return row(action)->findChild<GlassButton*>("clearButton"); }
    StyledLabel* status(A action) const { return row(action)->findChild<StyledLabel*>("status"); }
    StyledLabel* message() const { return section->findChild<StyledLabel*>("message"); }
    // Yields nullopt when preferences has no binding for the action, which is also how a cleared
    // binding reads.
    std::optional<HotkeyBinding> stored(A action) const {
        const auto& bindings = preferences->hotkeySettings().bindings;
        auto found = bindings.find(action);
        return found == bindings.end() ? std::nullopt : std::optional(found->second);
    }

    void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }
    // Through the window system, as a keyboard would: shortcut matching first, then delivery.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        // Sending to the QWindow rather than a widget makes Qt match shortcuts (including the
        // override step) before the widget receives the key.
        QTest::keyClick(window->windowHandle(), key, modifiers);
    }
    // setHotkeyBinding's result must test false for an accepted binding, so the assert stops the
    // test if the setup binding is refused.
    void bind(A action, HotkeyBinding binding) { ASSERT_FALSE(preferences->setHotkeyBinding(binding, action)); }
    // What the hotkey coordinator writes back after an apply.
    void publishStatuses(std::map<A, HotkeyRegistrationStatus> statuses) {
        preferences->setHotkeyRegistrationStatuses(std::move(statuses));
    }

    // The stores and the logger outlive the preferences built from them in SetUp, because members
    // declared earlier are destroyed later.
    std::shared_ptr<platform::InMemoryUserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    CapturingAppLogger logger;
    std::unique_ptr<AppPreferences> preferences;
    std::unique_ptr<QWidget> window;
    HotkeySettingsSection* section = nullptr;
    QShortcut* quit = nullptr;
    int quits = 0;
};

TEST_F(HotkeySection, RowsWithoutBindingsOfferToSetOne) {
    const struct {
        A action;
        const char* title;
        const char* subtitle;
    } rows[] = {
        {A::toggleMicrophone, "Toggle Mic", "Mute or unmute from any app."},
        {A::toggleCameraPrivacy, "Toggle Camera", "Toggle camera privacy from any app."},
        {A::restoreAll, "Restore All", "Restore all access instantly."},
        {A::togglePrivacyPreset, "Toggle Privacy Preset", "Apply or clear camera + mic privacy."},
    };
    // The section's layout holds the rows in enum order, so a row's index matches its position in
    // the table.
    auto* layout = section->layout();
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const auto& expected = rows[index];
        SCOPED_TRACE(expected.title);
        EXPECT_EQ(layout->itemAt(static_cast<int>(index))->widget(), row(expected.action));  // case order
        EXPECT_EQ(row(expected.action)->findChild<StyledLabel*>("title")->text(), expected.title);
        EXPECT_EQ(row(expected.action)->findChild<StyledLabel*>("subtitle")->text(), expected.subtitle);
        EXPECT_EQ(recorder(expected.action)->text(), "Click to set");
        EXPECT_EQ(status(expected.action)->text(), "No shortcut.");
        // With no binding, the switch is off and disabled and Clear is disabled; only the recorder
        // can be used.
        EXPECT_FALSE(enableSwitch(expected.action)->isOn());
        EXPECT_FALSE(enableSwitch(expected.action)->isEnabled());
        EXPECT_FALSE(clearButton(expected.action)->isEnabled());
    }
    EXPECT_FALSE(message()->isVisible());
}

// A row reads as it is seen: its title and subtitle, then the switch, the field and Clear beside
// them, then the status line under them; named once, with no description repeating a name.
TEST_F(HotkeySection, ARowReadsInTheOrderItIsSeen) {
    // Accessibility has to be installed before any interface is queried, or the tree read below
    // would not be built.
    installAccessibility();
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(row(A::toggleMicrophone));
    QStringList names;
    for (int index = 0; index < read->childCount(); ++index) {
        names << read->child(index)->text(QAccessible::Name);
        // A description equal to the name would make a screen reader say the same words twice.
        EXPECT_NE(read->child(index)->text(QAccessible::Description), names.last());
    }
    EXPECT_EQ(names, QStringList({"Toggle Mic", "Mute or unmute from any app.", "Enable Toggle Mic", "Toggle Mic shortcut",
                                  "Clear Toggle Mic shortcut", "No shortcut."}));
}

// Each case starts a fresh recording for Toggle Mic, sends its presses, and then checks the stored
// binding, whether recording goes on and the field's text.
TEST_F(HotkeySection, RecorderTurnsKeyPressesIntoMacKeyCodesAndModifiers) {
    struct Press {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const struct {
        const char* name;
        std::vector<Press> presses;
        std::optional<HotkeyBinding> stored;  // for toggleMicrophone
        bool stillRecording;
        const char* shown;
    } cases[] = {
        {"Meta+Shift+M is command-shift-M",
         {{Qt::Key_M, Qt::MetaModifier | Qt::ShiftModifier}},
         HotkeyBinding{46, command | shift, true},
         false,
         "⇧⌘M"},
        {"a bare letter records nothing", {{Qt::Key_M, {}}}, std::nullopt, true, "Type shortcut"},
        {"a modifier key alone records nothing",
         {{Qt::Key_Shift, Qt::ShiftModifier}},
         std::nullopt,
         true,
         "Type shortcut"},
        {"Escape cancels", {{Qt::Key_Escape, {}}}, std::nullopt, false, "Click to set"},
        {"Escape with command held cancels", {{Qt::Key_Escape, Qt::MetaModifier}}, std::nullopt, false, "Click to set"},
        {"a bare letter, then a shortcut",
         {{Qt::Key_A, {}}, {Qt::Key_A, Qt::ControlModifier | Qt::AltModifier}},
         HotkeyBinding{0, control | option, true},
         false,
         "^⌥A"},
        {"Ctrl+Q is recorded, not a quit",
         {{Qt::Key_Q, Qt::ControlModifier}},
         HotkeyBinding{12, control, true},
         false,
         "^Q"},
        {"command-Return", {{Qt::Key_Return, Qt::MetaModifier}}, HotkeyBinding{36, command, true}, false, "⌘Key 36"},
        {"control-option-space",
         {{Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier}},
         HotkeyBinding{49, control | option, true},
         false,
         "^⌥Space"},
        {"a keypad digit",
         {{Qt::Key_5, Qt::MetaModifier | Qt::KeypadModifier}},
         HotkeyBinding{87, command, true},
         false,
         "⌘5"},
        {"shifted punctuation keeps its key",
         {{Qt::Key_Exclam, Qt::MetaModifier | Qt::ShiftModifier}},
         HotkeyBinding{18, command | shift, true},
         false,
         "⇧⌘1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the previous case's binding so every case starts from "Click to set" with nothing
        // stored.
        preferences->removeHotkeyBinding(A::toggleMicrophone);
        click(recorder(A::toggleMicrophone));
        ASSERT_EQ(section->recordingAction(), A::toggleMicrophone);
        ASSERT_EQ(recorder(A::toggleMicrophone)->text(), "Type shortcut");
        for (const auto& press : test.presses) this->press(press.key, press.modifiers);
        EXPECT_EQ(stored(A::toggleMicrophone), test.stored);
        EXPECT_EQ(section->recordingAction() == A::toggleMicrophone, test.stillRecording);
        EXPECT_EQ(recorder(A::toggleMicrophone)->isMonitoring(), test.stillRecording);
        EXPECT_EQ(recorder(A::toggleMicrophone)->text(), test.shown);
        EXPECT_EQ(quits, 0);
        // Cases that are still recording are stopped with a second click so the next case starts
        // idle.
        if (section->recordingAction()) click(recorder(A::toggleMicrophone));  // a second click stops
        ASSERT_FALSE(section->recordingAction());
    }
}

// Ctrl+Q counts as a quit when idle; while recording it is stored as code 12 with control and ends
// the recording, so the next Ctrl+Q quits again and quits reaches 2.
TEST_F(HotkeySection, ApplicationShortcutsWaitOnlyWhileRecording) {
    press(Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(quits, 1);  // the shortcut works in this window when nothing records

    click(recorder(A::restoreAll));
    press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(stored(A::restoreAll), (HotkeyBinding{12, control, true}));

    press(Qt::Key_Q, Qt::ControlModifier);  // recording ended with the record
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(stored(A::restoreAll), (HotkeyBinding{12, control, true}));
}

// The key code is taken from the native keysym when the table has it (shifted ! gives 18, keypad
// End gives 83), from the Qt key when the keysym is unknown or 0 (F1 gives 122, Tab gives 48), and
// is absent for a modifier key.
TEST_F(HotkeySection, KeyCodesComeFromTheKeysymWhereTheWindowSystemGivesOne) {
    const struct {
        const char* name;
        int qtKey;
        Qt::KeyboardModifiers modifiers;
        quint32 keysym;
        std::optional<uint32_t> code;
    } cases[] = {
        {"shifted letter", Qt::Key_M, Qt::MetaModifier | Qt::ShiftModifier, XK_M, 46},
        {"shifted digit", Qt::Key_Exclam, Qt::ShiftModifier, XK_exclam, 18},
        {"keypad without NumLock", Qt::Key_End, Qt::KeypadModifier, XK_KP_End, 83},
        {"keysym outside the table falls back to the Qt key", Qt::Key_F1, {}, 0x1008ff41 /* XF86Launch1 */, 122},
        {"no keysym", Qt::Key_Tab, Qt::MetaModifier, 0, 48},
        {"a modifier key", Qt::Key_Meta, Qt::MetaModifier, XK_Super_L, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The keysym goes in the native virtual key slot, with scan code and native modifiers left
        // at 0.
        const QKeyEvent event(QEvent::KeyPress, test.qtKey, test.modifiers, 0, test.keysym, 0);
        EXPECT_EQ(macKeyCode(event), test.code);
    }
}

TEST_F(HotkeySection, OnlyOneRowRecordsAtATime) {
    click(recorder(A::toggleMicrophone));
    // Clicking a second recorder stops the first, so only one field is recording at a time.
    click(recorder(A::toggleCameraPrivacy));
    EXPECT_EQ(section->recordingAction(), A::toggleCameraPrivacy);
    EXPECT_EQ(recorder(A::toggleMicrophone)->text(), "Click to set");
    EXPECT_FALSE(recorder(A::toggleMicrophone)->isMonitoring());
    EXPECT_TRUE(recorder(A::toggleCameraPrivacy)->isMonitoring());

    // K with command is stored as code 40 only for the row that was recording when the key was
    // pressed.
    press(Qt::Key_K, Qt::MetaModifier);
    EXPECT_FALSE(stored(A::toggleMicrophone));
    EXPECT_EQ(stored(A::toggleCameraPrivacy), (HotkeyBinding{40, command, true}));
}

TEST_F(HotkeySection, ConflictNamesBothActionsAndKeepsRecording) {
    bind(A::toggleCameraPrivacy, {46, command | shift, true});
    // The camera binding is disabled but still reserves its shortcut, so the same keys for Mic
    // conflict.
    ASSERT_FALSE(preferences->setHotkeyBindingEnabled(false, A::toggleCameraPrivacy));  // disabled still reserves

    click(recorder(A::toggleMicrophone));
    press(Qt::Key_M, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(section->message(), "Toggle Mic conflicts with Toggle Camera.");
    EXPECT_TRUE(message()->isVisible());
    // A refused shortcut keeps the row recording, so the user can try other keys right away.
    EXPECT_EQ(section->recordingAction(), A::toggleMicrophone);
    EXPECT_EQ(recorder(A::toggleMicrophone)->text(), "Type shortcut");
    EXPECT_FALSE(stored(A::toggleMicrophone));

    // Different modifiers on the same key do not conflict: the binding is stored, the message is
    // cleared and recording ends.
    press(Qt::Key_M, Qt::MetaModifier | Qt::AltModifier);
    EXPECT_EQ(stored(A::toggleMicrophone), (HotkeyBinding{46, command | option, true}));
    EXPECT_TRUE(section->message().isEmpty());
    EXPECT_FALSE(message()->isVisible());
    EXPECT_FALSE(section->recordingAction());
}

TEST_F(HotkeySection, SwitchShowsTheStoredBindingAfterEveryRefusal) {
    // Two actions with one shortcut can only come from stored data written elsewhere.
    preferences->setHotkeySettings(
        {{{A::toggleMicrophone, {46, command | shift, false}}, {A::toggleCameraPrivacy, {46, command | shift, true}}},
         PrivacyPreset::cameraAndMic});
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Every refusal puts the switch back to the stored off state rather than leaving it
        // showing on.
        click(enableSwitch(A::toggleMicrophone));
        EXPECT_FALSE(enableSwitch(A::toggleMicrophone)->isOn());
        EXPECT_FALSE(stored(A::toggleMicrophone)->isEnabled);
        EXPECT_EQ(section->message(), "Toggle Mic conflicts with Toggle Camera.");
    }

    click(enableSwitch(A::toggleCameraPrivacy));  // disabling never conflicts
    EXPECT_FALSE(enableSwitch(A::toggleCameraPrivacy)->isOn());
    EXPECT_TRUE(section->message().isEmpty());
    click(enableSwitch(A::toggleMicrophone));
    EXPECT_FALSE(enableSwitch(A::toggleMicrophone)->isOn());  // still reserved by the disabled binding
    EXPECT_EQ(section->message(), "Toggle Mic conflicts with Toggle Camera.");
}

// Each status maps to its own line: active reads "Registered.", failed shows its own text in the
// warning tint, inactive reads "Inactive.", and an action missing from the map reads "No
// shortcut.".
TEST_F(HotkeySection, StatusLinesShowTheCoordinatorsStatuses) {
    bind(A::toggleMicrophone, {46, command | shift, true});
    bind(A::toggleCameraPrivacy, {8, command | shift, true});
    bind(A::restoreAll, {15, command | shift, false});
    const std::string failure = "Shortcut could not be registered (Carbon error -9878).";
    publishStatuses({{A::toggleMicrophone, HotkeyRegistrationStatus::active()},
                     {A::toggleCameraPrivacy, HotkeyRegistrationStatus::failed(failure)},
                     {A::restoreAll, HotkeyRegistrationStatus::inactive()}});
    const struct {
        A action;
        QString text;
        bool warning;
    } rows[] = {
        {A::toggleMicrophone, "Registered.", false},
        {A::toggleCameraPrivacy, QString::fromStdString(failure), true},
        {A::restoreAll, "Inactive.", false},
        {A::togglePrivacyPreset, "No shortcut.", false},  // missing from the map
    };
    for (const auto& expected : rows) {
        SCOPED_TRACE(expected.text.toStdString());
        EXPECT_EQ(status(expected.action)->text(), expected.text);
        EXPECT_EQ(status(expected.action)->foreground(),
                  expected.warning ? ForegroundStyle(protectionWarningTint()) : ForegroundStyle::secondary());
    }
    EXPECT_TRUE(enableSwitch(A::toggleMicrophone)->isOn());
    EXPECT_FALSE(enableSwitch(A::restoreAll)->isOn());
    // A bound but disabled row keeps its switch enabled so the binding can be turned back on.
    EXPECT_TRUE(enableSwitch(A::restoreAll)->isEnabled());
    EXPECT_EQ(recorder(A::toggleCameraPrivacy)->text(), "⇧⌘C");
    // A screen reader reads it in words.
    EXPECT_EQ(recorder(A::toggleCameraPrivacy)->accessibleDescription(), "Shift Command C");
}

TEST_F(HotkeySection, ClearWhileRecordingStopsAndRemovesTheBinding) {
    bind(A::togglePrivacyPreset, {35, command | option, true});
    click(recorder(A::togglePrivacyPreset));
    // Clear both stops the recording and removes the binding, which leaves Clear disabled again.
    click(clearButton(A::togglePrivacyPreset));
    EXPECT_FALSE(section->recordingAction());
    EXPECT_FALSE(recorder(A::togglePrivacyPreset)->isMonitoring());
    EXPECT_FALSE(stored(A::togglePrivacyPreset));
    EXPECT_EQ(recorder(A::togglePrivacyPreset)->text(), "Click to set");
    EXPECT_FALSE(clearButton(A::togglePrivacyPreset)->isEnabled());
}

TEST_F(HotkeySection, RecordingSurvivesPublicationsAndEndsWhenThePageIsLeft) {
    bind(A::toggleCameraPrivacy, {46, command | shift, true});
    click(recorder(A::toggleMicrophone));
    press(Qt::Key_M, Qt::MetaModifier | Qt::ShiftModifier);  // refused: a message to keep
    ASSERT_FALSE(section->message().isEmpty());

    // Other changes arrive while the user records: settings from elsewhere, then the coordinator.
    bind(A::restoreAll, {15, command | shift, true});
    // Neither new settings nor new statuses end the recording or clear the conflict message, but
    // the status lines still update.
    publishStatuses({{A::toggleCameraPrivacy, HotkeyRegistrationStatus::active()},
                     {A::restoreAll, HotkeyRegistrationStatus::active()}});
    EXPECT_EQ(section->recordingAction(), A::toggleMicrophone);
    EXPECT_TRUE(recorder(A::toggleMicrophone)->isMonitoring());
    EXPECT_FALSE(section->message().isEmpty());
    EXPECT_EQ(status(A::restoreAll)->text(), "Registered.");

    // Hiding the section ends the recording and clears the message, so Ctrl+Q quits again and
    // quits reaches 1.
    section->hide();
    EXPECT_FALSE(section->recordingAction());
    EXPECT_FALSE(recorder(A::toggleMicrophone)->isMonitoring());
    EXPECT_TRUE(section->message().isEmpty());
    press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
}

TEST_F(HotkeySection, RendersRecordingConflictAndFailureInLightAndDark) {
    bind(A::toggleCameraPrivacy, {46, command | shift, true});
    bind(A::restoreAll, {15, control | option | command, true});
    publishStatuses(
        {{A::toggleCameraPrivacy, HotkeyRegistrationStatus::active()},
         {A::restoreAll, HotkeyRegistrationStatus::failed("Shortcut could not be registered (Carbon error -9878).")}});
    // Leaves Toggle Mic recording with a conflict message visible, so the renders show the
    // recording, conflict and failure states together.
    click(recorder(A::toggleMicrophone));
    press(Qt::Key_M, Qt::MetaModifier | Qt::ShiftModifier);
    ASSERT_EQ(section->recordingAction(), A::toggleMicrophone);

    for (const Look look : {Look::material, Look::glass}) {
        // Scoped for each look, so availability is restored before the next look starts.
        ScopedGlassAvailability glass(look == Look::glass);
        for (const auto& [name, palette] : {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
            window->setPalette(palette);
            // Sized from heightForWidth so the whole page fits in the render at the settings
            // width.
            window->resize(pageWidth + 56, window->heightForWidth(pageWidth + 56));
            QApplication::processEvents();
            const QImage image = render(*window, 2);
            saveRender(image, QString("hotkeys-%1-%2").arg(lookName(look), name), "settings");
            // Glass tints the recording field amber; the material look is the same whatever it records.
            const QColor field = pixelAt(image, *window, *recorder(A::toggleMicrophone), {6, 16});
            const QColor plain = pixelAt(image, *window, *recorder(A::toggleCameraPrivacy), {6, 16});
            EXPECT_EQ(field == plain, look == Look::material) << name;
        }
    }
}

}  // namespace
}  // namespace velunor::testing
