// The hotkeys and automations pages inside the settings window, wired as the application entry wires
// them: a recording survives what the application publishes meanwhile, and both pages are saved as
// the window shows them.
#include <QTest>

#include "app/automation/ui/automation_settings_section.h"
#include "app/hotkeys/ui/hotkey_settings_section.h"
#include "tests/automation/automation_fakes.h"
#include "tests/settings/settings_fixture.h"

namespace velunor::testing {
namespace {

class SettingsPages : public SettingsTest {
protected:
    void SetUp() override {
        automation.workspace->alreadyRunning("us.zoom.xos");
        automation.started({makeRule("FaceTime", "com.apple.FaceTime"), makeRule("Zoom", "us.zoom.xos")});
        // The automation section goes on the bridge before environment() is read, and the hotkey
        // factory is added to that copy, so both pages are wired the way the application entry
        // wires them.
        bridge.setSettingsSection(AutomationSettingsSection::factory(automation.controller, {}));
        auto wired = environment();
        wired.hotkeySection = HotkeySettingsSection::factory(preferences);
        view = std::make_unique<SettingsView>(wired);
        view->show();
        view->activateWindow();
        // Key clicks later go to the active window, so SetUp stops the test if the window never
        // becomes active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }

    // Looks up the row whose object name is the action's string form, then its child named
    // "recorder". It returns null when the hotkeys page is not shown. Each call searches again, so
    // a rebuilt page is found rather than a stale pointer.
    HotkeyRecorderField* recorder(HotkeyActionID action) const {
        auto* row = view->detailPage()->findChild<QWidget*>(QString::fromStdString(toString(action)));
        return row ? row->findChild<HotkeyRecorderField*>("recorder") : nullptr;
    }

    AutomationHarness automation;
    std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsPages, RecordingGoesOnWhileTheApplicationPublishes) {
    view->setSelectedSection(SettingsSectionID::hotkeys);
    ASSERT_TRUE(recorder(HotkeyActionID::toggleMicrophone));
    QTest::mouseClick(recorder(HotkeyActionID::toggleMicrophone), Qt::LeftButton);
    ASSERT_TRUE(recorder(HotkeyActionID::toggleMicrophone)->isRecording());

    // A message, a status and an empty registration list are published while recording; after
    // settle() the recorder is looked up again and must still be recording.
    model.setTransientMessage("Refreshed.");
    model.publishStatus(true);
    preferences.setHotkeyRegistrationStatuses({});
    settle();
    ASSERT_TRUE(recorder(HotkeyActionID::toggleMicrophone));
    EXPECT_TRUE(recorder(HotkeyActionID::toggleMicrophone)->isRecording());

    // The key goes to the window handle, so it reaches the recorder through normal focus handling.
    // The saved binding must then carry both the Command and Shift flags.
    QTest::keyClick(view->windowHandle(), Qt::Key_M, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(preferences.hotkeySettings().bindings.at(HotkeyActionID::toggleMicrophone),
              (HotkeyBinding{46, appKitCommandKey | appKitShiftKey, true}));
    EXPECT_EQ(recorder(HotkeyActionID::toggleMicrophone)->text(), "⇧⌘M");
}

TEST_F(SettingsPages, BothPagesAsTheWindowShowsThem) {
    ASSERT_FALSE(preferences.setHotkeyBinding({46, appKitCommandKey | appKitShiftKey, true},
                                              HotkeyActionID::toggleMicrophone));
    preferences.setHotkeyRegistrationStatuses({{HotkeyActionID::toggleMicrophone, HotkeyRegistrationStatus::active()}});
    // Each section is rendered once in light and once in dark, giving four images named
    // window-<section>-<appearance>.
    for (const auto section : {SettingsSectionID::hotkeys, SettingsSectionID::automations}) {
        view->setSelectedSection(section);
        ASSERT_TRUE(view->detailPage()->findChild<QWidget*>(
            section == SettingsSectionID::hotkeys ? "hotkeySettingsSection" : "automationSettingsSection"));
        for (const auto& [appearance, palette] :
             {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
            view->setPalette(palette);
            // Lets the palette change reach every widget before the render is taken.
            QCoreApplication::processEvents();
            saveRender(render(*view, 2),
                       QString("window-%1-%2")
                           .arg(QString::fromUtf8(rawValue(section).data(), static_cast<int>(rawValue(section).size())),
                                appearance),
                       "settings");
        }
    }
}

}  // namespace
}  // namespace velunor::testing
