/*
 * Tests how AppPreferences loads, edits and stores hotkey settings and the launch-at-login choice.
 * The store is an in-memory defaults store that counts writes, and the login item is a fake. Each
 * test builds a Fixture, may seed the store and clear the counts, and then calls make(), so the
 * counts show only writes made by the preferences object itself. The hotkeySettingsChanged
 * emissions are collected in announced through a direct connection. Binding edits are
 * table-driven: each case checks the reported conflict, the resulting bindings, and whether
 * exactly one announcement and one write happened or none.
 */
#include "app/shell/app_preferences.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/user_defaults.h"
#include "tests/support/desktop_fakes.h"

namespace velunor {
namespace {

using platform::DefaultsValue;
using Bindings = std::map<HotkeyActionID, HotkeyBinding>;
using A = HotkeyActionID;

// The modifier mask shared by mOn, mOff and muteShortcut, so that those bindings compete for the
// same key-and-modifier pair.
constexpr uint32_t shiftCommand = appKitShiftKey | appKitCommandKey;
// In the BitsThatRegistrationIgnoresDoNotMakeAnotherShortcut case, adding this bit to shiftCommand
// still conflicts with an existing shiftCommand binding, so the conflict check does not tell the
// two masks apart.
constexpr uint32_t capsLock = 0x10000;

// Counts the writes of each key.
class CountingDefaults final : public platform::UserDefaults {
public:
    std::optional<DefaultsValue> object(const std::string& key) const override { return store_.object(key); }
    void set(const std::string& key, DefaultsValue value) override {
        // Only set is counted. A remove leaves writes unchanged, so the counts in these tests are
        // set calls alone.
        ++writes[key];
        store_.set(key, std::move(value));
    }
    void remove(const std::string& key) override { store_.remove(key); }
    // Tests read this with operator[], which inserts and returns 0 for a key never set, so "not
    // written" reads as 0.
    std::map<std::string, int> writes;

private:
    platform::InMemoryUserDefaults store_;
};

// The store and login item exist before the preferences object, so a test can seed the store and
// then construct with make().
struct Fixture {
    std::shared_ptr<CountingDefaults> defaults = std::make_shared<CountingDefaults>();
    std::shared_ptr<testing::FakeLoginItem> loginItem = std::make_shared<testing::FakeLoginItem>();
    testing::CapturingAppLogger logger;
    std::unique_ptr<AppPreferences> preferences;
    std::vector<HotkeySettingsSnapshot> announced;

    // Replaces any earlier preferences object. The connection has no context object, so it is
    // direct, and announced receives each snapshot during the emit itself.
    AppPreferences& make() {
        preferences = std::make_unique<AppPreferences>(defaults, loginItem, logger);
        QObject::connect(preferences.get(), &AppPreferences::hotkeySettingsChanged,
                         [this](const HotkeySettingsSnapshot& settings) { announced.push_back(settings); });
        return *preferences;
    }
    // Seeds the bindings with the cameraAndMic preset through the counting store, then clears the
    // counts so the seeding never counts as a write by the code under test.
    void storeBindings(const Bindings& bindings) {
        defaults->set(AppPreferences::hotkeySettingsKey,
                      platform::DefaultsData{encodeHotkeySettings({bindings, PrivacyPreset::cameraAndMic})});
        defaults->writes.clear();
    }
    // Dereferences the result of data(), so a call assumes the settings key already holds data.
    // Every BindingEditTest case seeds it first.
    Bindings storedBindings() const {
        return decodeHotkeySettings(*defaults->data(AppPreferences::hotkeySettingsKey)).bindings;
    }
};

// A fresh store gives the default values, and constructing persists none of them and never touches
// the login item.
TEST(AppPreferences, FirstStartReadsDefaultsAndWritesNothing) {
    Fixture fixture;
    auto& preferences = fixture.make();
    EXPECT_FALSE(preferences.launchAtLogin());
    EXPECT_EQ(preferences.hotkeySettings(), HotkeySettingsSnapshot::defaultSnapshot());
    // Under the default snapshot, every action reports unassigned.
    for (auto action : allHotkeyActions())
        EXPECT_EQ(preferences.hotkeyRegistrationStatuses().at(action), HotkeyRegistrationStatus::unassigned());
    EXPECT_TRUE(fixture.defaults->writes.empty());
    EXPECT_EQ(fixture.loginItem->registrations + fixture.loginItem->unregistrations, 0);
}

TEST(AppPreferences, StoredSettingsLoadOrFallBackWithoutBeingRewritten) {
    struct Row {
        std::string name;
        std::optional<DefaultsValue> stored;
        HotkeySettingsSnapshot expected;
    };
    // Disabled on purpose, to match the isEnabled false stored in the first row.
    const HotkeyBinding muteShortcut{46, shiftCommand, false};
    const std::vector<Row> rows = {
        {"bound and disabled",
         platform::DefaultsData{
             R"({"bindings":["toggleMicrophone",{"keyCode":46,"modifiers":1179648,"isEnabled":false}],
            "quickPreset":"micOnly"})"},
         {{{A::toggleMicrophone, muteShortcut}}, PrivacyPreset::micOnly}},
        {"unknown action", platform::DefaultsData{R"({"bindings":["sleep",{"keyCode":1,"modifiers":0,"isEnabled":true}],
            "quickPreset":"micOnly"})"},
         HotkeySettingsSnapshot::defaultSnapshot()},
        {"odd bindings array", platform::DefaultsData{R"({"bindings":["restoreAll"],"quickPreset":"micOnly"})"},
         HotkeySettingsSnapshot::defaultSnapshot()},
        {"text instead of data", DefaultsValue{std::string("{}")}, HotkeySettingsSnapshot::defaultSnapshot()},
    };
    // Each row gets its own fixture, so stored values and counts never carry over between rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        // Dereferences row.stored, so every row must hold a value. The optional type exists only
        // so the row compares directly with object() below.
        fixture.defaults->set(AppPreferences::hotkeySettingsKey, *row.stored);
        fixture.defaults->writes.clear();
        auto& preferences = fixture.make();
        EXPECT_EQ(preferences.hotkeySettings(), row.expected);
        // Statuses at load time must match what the static helper derives from the loaded bindings
        // alone.
        EXPECT_EQ(preferences.hotkeyRegistrationStatuses(),
                  AppPreferences::initialRegistrationStatuses(row.expected.bindings));
        // Unreadable settings fall back in memory only: the stored value stays exactly as it was,
        // whether it is of the wrong type or has an unknown action or an odd-length bindings
        // array.
        EXPECT_EQ(fixture.defaults->object(AppPreferences::hotkeySettingsKey), row.stored);
        EXPECT_TRUE(fixture.defaults->writes.empty());
    }
    // A bound but disabled action gets inactive and each unbound action gets unassigned. Here the
    // disabled muteShortcut placed on restoreAll makes restoreAll the only inactive entry.
    EXPECT_EQ(AppPreferences::initialRegistrationStatuses({{A::restoreAll, muteShortcut}}),
              (HotkeyRegistrationStatuses{{A::toggleMicrophone, HotkeyRegistrationStatus::unassigned()},
                                          {A::toggleCameraPrivacy, HotkeyRegistrationStatus::unassigned()},
                                          {A::restoreAll, HotkeyRegistrationStatus::inactive()},
                                          {A::togglePrivacyPreset, HotkeyRegistrationStatus::unassigned()}}));
}

struct EditCase {
    std::string name;
    Bindings stored;
    // Runs the edit and returns the action already holding the shortcut, or nullopt when there is
    // no conflict.
    std::function<std::optional<HotkeyActionID>(AppPreferences&)> edit;
    std::optional<HotkeyActionID> conflict;
    Bindings expected;
    bool written;  // published and stored once
};
// googletest calls this to print the parameter, so failure messages show the case name instead of
// raw bytes.
void PrintTo(const EditCase& test, std::ostream* out) { *out << test.name; }

class BindingEditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(BindingEditTest, ChangesOrReportsTheConflict) {
    const auto& test = GetParam();
    Fixture fixture;
    fixture.storeBindings(test.stored);
    auto& preferences = fixture.make();

    // On a conflict the edit reports which action holds the shortcut and leaves the bindings
    // unchanged.
    EXPECT_EQ(test.edit(preferences), test.conflict);

    EXPECT_EQ(preferences.hotkeySettings().bindings, test.expected);
    EXPECT_EQ(fixture.announced.size(), test.written ? 1u : 0u);
    // operator[] yields 0 for a key that was never written after storeBindings cleared the counts.
    EXPECT_EQ(fixture.defaults->writes[AppPreferences::hotkeySettingsKey], test.written ? 1 : 0);
    // Holds even when nothing was written, because storeBindings already put the starting bindings
    // in the store.
    EXPECT_EQ(fixture.storedBindings(), test.expected);
    if (test.written) {
        // The single announced snapshot carries the new bindings, not the old ones.
        EXPECT_EQ(fixture.announced.front().bindings, test.expected);
    }
}

// mOn and mOff differ only in the enabled flag. The disabled-binding case shows that a disabled
// binding still occupies its shortcut.
const HotkeyBinding mOn{46, shiftCommand, true};
const HotkeyBinding mOff{46, shiftCommand, false};

INSTANTIATE_TEST_SUITE_P(
    Edits, BindingEditTest,
    ::testing::Values(EditCase{"RecordNewShortcut",
                               {},
                               [](AppPreferences& p) { return p.setHotkeyBinding(mOn, A::toggleMicrophone); },
                               std::nullopt,
                               {{A::toggleMicrophone, mOn}},
                               true},
                      EditCase{"RecordTheShortcutOfAnotherActionsDisabledBinding",
                               {{A::restoreAll, mOff}},
                               [](AppPreferences& p) { return p.setHotkeyBinding(mOn, A::toggleMicrophone); },
                               A::restoreAll,
                               {{A::restoreAll, mOff}},
                               false},
                      EditCase{"RecordTheShortcutTheActionAlreadyHas",
                               {{A::toggleMicrophone, mOn}},
                               [](AppPreferences& p) { return p.setHotkeyBinding(mOn, A::toggleMicrophone); },
                               std::nullopt,
                               {{A::toggleMicrophone, mOn}},
                               true},
                      EditCase{"SameKeyOtherModifiersDoNotConflict",
                               {{A::restoreAll, mOn}},
                               [](AppPreferences& p) {
                                   // Same key code, but command alone is a different mask from
                                   // shiftCommand, so both actions can hold it.
                                   return p.setHotkeyBinding({46, appKitCommandKey, true}, A::toggleMicrophone);
                               },
                               std::nullopt,
                               {{A::restoreAll, mOn}, {A::toggleMicrophone, {46, appKitCommandKey, true}}},
                               true},
                      EditCase{"BitsThatRegistrationIgnoresDoNotMakeAnotherShortcut",
                               {{A::restoreAll, mOn}},
                               [](AppPreferences& p) {
                                   // The extra capsLock bit is not enough to make this a different
                                   // shortcut, so the edit reports restoreAll and nothing is
                                   // stored.
                                   return p.setHotkeyBinding({46, shiftCommand | capsLock, true}, A::toggleMicrophone);
                               },
                               A::restoreAll,
                               {{A::restoreAll, mOn}},
                               false},
                      EditCase{"EnableAShortcutAnotherActionHolds",
                               {{A::restoreAll, mOn}, {A::toggleMicrophone, mOff}},
                               [](AppPreferences& p) { return p.setHotkeyBindingEnabled(true, A::toggleMicrophone); },
                               A::restoreAll,
                               {{A::restoreAll, mOn}, {A::toggleMicrophone, mOff}},
                               false},
                      EditCase{"DisableAShortcutAnotherActionHolds",
                               {{A::restoreAll, mOn}, {A::toggleMicrophone, mOn}},
                               [](AppPreferences& p) { return p.setHotkeyBindingEnabled(false, A::toggleMicrophone); },
                               std::nullopt,
                               {{A::restoreAll, mOn}, {A::toggleMicrophone, mOff}},
                               true},
                      EditCase{"EnableWithoutABinding",
                               {{A::restoreAll, mOff}},
                               [](AppPreferences& p) { return p.setHotkeyBindingEnabled(true, A::toggleMicrophone); },
                               std::nullopt,
                               {{A::restoreAll, mOff}},
                               false},
                      EditCase{"RemoveWithoutABindingStillStores",
                               {{A::restoreAll, mOff}},
                               [](AppPreferences& p) {
                                   // removeHotkeyBinding returns nothing, so the lambda supplies
                                   // nullopt to fit EditCase. Removing an absent binding still
                                   // writes and announces once, unlike enabling an absent binding,
                                   // which does neither.
                                   p.removeHotkeyBinding(A::toggleMicrophone);
                                   return std::optional<HotkeyActionID>();
                               },
                               std::nullopt,
                               {{A::restoreAll, mOff}},
                               true}),
    [](const auto& info) { return info.param.name; });

// With a receiver object and Qt::QueuedConnection, each emission is delivered on the event loop.
// Each delivery carries the snapshot as it was at that emission, not the state when it is
// delivered.
TEST(AppPreferences, SettingsArriveWithTheirValueOnALaterTurn) {
    Fixture fixture;
    auto& preferences = fixture.make();
    QObject receiver;
    std::vector<HotkeySettingsSnapshot> delivered;
    QObject::connect(
        &preferences, &AppPreferences::hotkeySettingsChanged, &receiver,
        [&](const HotkeySettingsSnapshot& settings) { delivered.push_back(settings); }, Qt::QueuedConnection);
    preferences.setHotkeyBinding(mOn, A::toggleMicrophone);
    preferences.removeHotkeyBinding(A::toggleMicrophone);
    // Both emissions are still queued, since the event loop has not run yet.
    EXPECT_TRUE(delivered.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.size(), 2u);
    // The first delivery still shows the binding, even though it was removed before either
    // delivery ran.
    EXPECT_EQ(delivered[0].bindings, (Bindings{{A::toggleMicrophone, mOn}}));
    EXPECT_TRUE(delivered[1].bindings.empty());
}

TEST(AppPreferences, LaunchAtLoginKeepsTheChoiceAndTellsAFailedRegistration) {
    Fixture fixture;
    auto& preferences = fixture.make();
    int failureSignals = 0;
    QObject::connect(&preferences, &AppPreferences::launchAtLoginFailureChanged, [&] { ++failureSignals; });

    // There is no short-circuit for an unchanged choice: each call registers again and writes the
    // key again, giving 2 and 2.
    preferences.setLaunchAtLogin(true);
    preferences.setLaunchAtLogin(true);
    EXPECT_EQ(fixture.loginItem->registrations, 2);
    EXPECT_EQ(fixture.defaults->writes[AppPreferences::launchAtLoginKey], 2);
    EXPECT_EQ(preferences.launchAtLoginFailure(), std::nullopt);

    // From now on the fake login item fails with this text.
    fixture.loginItem->failure = "cannot write /home/u/.config/autostart/app.velunor.mac.desktop: Permission denied";
    preferences.setLaunchAtLogin(true);
    // The choice and its stored value stay on even though registration failed. Only the failure
    // text records the problem.
    EXPECT_TRUE(preferences.launchAtLogin());
    EXPECT_EQ(fixture.defaults->boolean(AppPreferences::launchAtLoginKey), true);
    // The user-facing text is the "turned on" prefix, then the fake's error, then a full stop. The
    // log line below carries the same error without the prefix or the full stop.
    EXPECT_EQ(preferences.launchAtLoginFailure(),
              "Launch at login could not be turned on: cannot write "
              "/home/u/.config/autostart/app.velunor.mac.desktop: Permission denied.");
    EXPECT_EQ(failureSignals, 1);
    EXPECT_EQ(fixture.logger.messages("Preferences"),
              std::vector<std::string>{"Login item registration failed: cannot write "
                                       "/home/u/.config/autostart/app.velunor.mac.desktop: Permission denied"});

    preferences.setLaunchAtLogin(false);
    EXPECT_FALSE(preferences.launchAtLogin());
    EXPECT_EQ(fixture.loginItem->unregistrations, 1);
    // rfind with position 0 is a prefix test. value_or("") turns a missing failure into a failed
    // check rather than an exception.
    EXPECT_EQ(preferences.launchAtLoginFailure().value_or("").rfind("Launch at login could not be turned off: ", 0),
              0u);

    fixture.loginItem->failure.reset();
    preferences.setLaunchAtLogin(false);
    EXPECT_EQ(preferences.launchAtLoginFailure(), std::nullopt);
    // Three changes of the failure text emit three signals: the on-failure appears, it is replaced
    // by the off-failure, and it is cleared by the successful unregistration.
    EXPECT_EQ(failureSignals, 3);

    // The stored choice is what the next start reads; the login item is not touched then.
    Fixture restarted;
    // The restarted fixture shares the first store, so it models a second launch reading the same
    // defaults.
    restarted.defaults = fixture.defaults;
    restarted.defaults->set(AppPreferences::launchAtLoginKey, true);
    EXPECT_TRUE(restarted.make().launchAtLogin());
    // Construction only reads the stored choice. It neither registers nor unregisters the login
    // item.
    EXPECT_EQ(restarted.loginItem->registrations + restarted.loginItem->unregistrations, 0);
}

}  // namespace
}  // namespace velunor
