// The global hotkey coordinator: what it registers for which settings and what the rows then show,
// on the scripted registrar; then a person pressing the keys in a real X server, and another
// program holding them first.
#include "app/hotkeys/global_hotkey_coordinator.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/async/executor.h"
#include "app/shell/qt_main_executor.h"
#include "platform/desktop/key_codes.h"
#include "platform/desktop/x11_hotkey_registrar.h"
#include "platform/user_defaults.h"
#include "tests/hotkeys/fake_hotkey_registrar.h"
#include "tests/hotkeys/x_session.h"
#include "tests/support/desktop_fakes.h"

namespace velunor {

// Lets gtest print a registration status in failure messages: the visitor writes one word for each
// alternative, and a failure together with its message, so a mismatched row reads as, for example,
// failed(...) next to active.
void PrintTo(const HotkeyRegistrationStatus& status, std::ostream* out) {
    struct {
        std::ostream* out;
        void operator()(const HotkeyRegistrationStatus::Failed& failed) { *out << "failed(" << failed.message << ")"; }
        void operator()(const HotkeyRegistrationStatus::Unassigned&) { *out << "unassigned"; }
        void operator()(const HotkeyRegistrationStatus::Inactive&) { *out << "inactive"; }
        void operator()(const HotkeyRegistrationStatus::Active&) { *out << "active"; }
    } print{out};
    std::visit(print, status.value());
}

namespace testing {
namespace {

using A = HotkeyActionID;
using S = HotkeyRegistrationStatus;
using Bindings = std::map<HotkeyActionID, HotkeyBinding>;
using desktop::HotkeyStatus;

// This is the signature the coordinator puts into every identifier it registers; registered()
// checks each hot key against it.
constexpr uint32_t signature = GlobalHotkeyCoordinator::hotKeySignature;
// These are modifier masks in the AppKit bit layout the registrar takes. The expected rows below
// show their combined values: shiftCommand arrives as 0x120000 and controlOption as 0xC0000.
constexpr uint32_t shiftCommand = appKitShiftKey | appKitCommandKey;
constexpr uint32_t controlOption = appKitControlKey | appKitOptionKey;
// Caps Lock in the same layout; the cases add it to bindings to show that it never reaches the
// registrar.
constexpr uint32_t capsLock = 0x10000;

// The fields are key code, modifiers and enabled. The third decides whether the binding is
// registered at all or shown as inactive.
const HotkeyBinding shiftCommandM{46, shiftCommand, true};
const HotkeyBinding controlOptionK{40, controlOption, true};

// Row text for a combination the registrar answered as already taken. The number in it is the
// registrar's status, as the refused case shows with another status and another number.
const S taken = S::failed("Shortcut could not be registered (Carbon error -9878).");
// Row text that every enabled binding gets when the event handler could not be installed.
const S noDisplay = S::failed("Global hotkey handler could not be installed (no X11 display).");

// Every action not named is unassigned.
HotkeyRegistrationStatuses statuses(std::map<HotkeyActionID, S> named) {
    // Starts with every action unassigned, so an expected table names only the rows a case
    // changes; insert_or_assign lets a named status replace that default.
    HotkeyRegistrationStatuses all;
    for (auto action : allHotkeyActions()) all.insert_or_assign(action, S::unassigned());
    for (auto& [action, status] : named) all.insert_or_assign(action, status);
    return all;
}

// Preferences over stored settings, and the coordinator on them with a handler that notes each
// action it runs.
struct CoordinatorFixture {
    CapturingAppLogger logger;
    // Shared with the coordinator, which reads the stored settings from it and writes the statuses
    // that shown() returns.
    std::shared_ptr<AppPreferences> preferences;
    // Every action the coordinator's handler ran, in the order they ran.
    std::vector<HotkeyActionID> handled;
    // Counts hotkeyRegistrationStatusesChanged signals, so tests can show that an apply with
    // unchanged results announces nothing.
    int statusAnnouncements = 0;
    // Runs after each handled action; the X server tests use it to wake the event loop they wait
    // in.
    std::function<void()> afterHandling = [] {};
    std::unique_ptr<GlobalHotkeyCoordinator> coordinator;

    // Stores the bindings, encoded under the hotkey settings key, before the preferences are
    // built, so the coordinator finds them on its first read. The connected lambda captures this,
    // so the fixture must stay where it was built.
    explicit CoordinatorFixture(const Bindings& stored) {
        auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
        defaults->set(AppPreferences::hotkeySettingsKey,
                      platform::DefaultsData{encodeHotkeySettings({stored, PrivacyPreset::cameraAndMic})});
        preferences = std::make_shared<AppPreferences>(defaults, std::make_shared<FakeLoginItem>(), logger);
        QObject::connect(preferences.get(), &AppPreferences::hotkeyRegistrationStatusesChanged,
                         [this] { ++statusAnnouncements; });
    }

    // Building the coordinator installs its handler and applies the stored settings right away, as
    // the install count of 2 in the failed-installation test shows. Its action handler records the
    // action and then calls afterHandling.
    GlobalHotkeyCoordinator& make(std::shared_ptr<desktop::HotkeyRegistrar> registrar, async::Executor& main) {
        coordinator = std::make_unique<GlobalHotkeyCoordinator>(
            preferences,
            [this](HotkeyActionID action) {
                handled.push_back(action);
                afterHandling();
            },
            std::move(registrar), main);
        return *coordinator;
    }
    const HotkeyRegistrationStatuses& shown() const { return preferences->hotkeyRegistrationStatuses(); }
};

// A registered hot key reduced to what the cases compare; PrintTo writes the modifiers in hex so a
// failure reads like the literals in the cases.
struct Registered {
    uint32_t keyCode;
    uint32_t modifiers;
    uint32_t id;
    bool operator==(const Registered&) const = default;
    friend void PrintTo(const Registered& hotKey, std::ostream* out) {
        *out << "{" << hotKey.keyCode << ", 0x" << std::hex << hotKey.modifiers << std::dec << ", id " << hotKey.id
             << "}";
    }
};

// The coordinator on the scripted registrar, with a manual executor whose tasks run only when a
// test drains it.
struct FakeSession : CoordinatorFixture {
    std::shared_ptr<FakeHotkeyRegistrar> registrar = std::make_shared<FakeHotkeyRegistrar>();
    async::ManualExecutor main;

    explicit FakeSession(const Bindings& stored = {}) : CoordinatorFixture(stored) {}
    // This struct's members are destroyed before the base's coordinator. Resetting it here first
    // ends it while the registrar and executor it uses still exist.
    ~FakeSession() { coordinator.reset(); }
    GlobalHotkeyCoordinator& make() { return CoordinatorFixture::make(registrar, main); }
    // Lists the fake's current hot keys in registration order, checking that each one carries the
    // coordinator's signature.
    std::vector<Registered> registered() const {
        std::vector<Registered> result;
        for (const auto& hotKey : registrar->hotKeys()) {
            EXPECT_EQ(hotKey.identifier.signature, signature);
            result.push_back({hotKey.keyCode, hotKey.modifiers, hotKey.identifier.id});
        }
        return result;
    }
};

// Holds one case: the stored bindings, the combinations the fake answers with a scripted status,
// the hot keys expected to remain registered, and the expected rows.
struct RegistrationCase {
    std::string name;
    Bindings bindings;
    std::map<std::pair<uint32_t, uint32_t>, HotkeyStatus> refused;
    std::vector<Registered> registered;
    HotkeyRegistrationStatuses statuses;
};
void PrintTo(const RegistrationCase& test, std::ostream* out) { *out << test.name; }

class CoordinatorRegistration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(CoordinatorRegistration, RegistersTheEnabledBindingsAndShowsEachActionsStatus) {
    const auto& test = GetParam();
    FakeSession session(test.bindings);
    // Scripted before make(), so the constructor's own apply already meets the refusals.
    session.registrar->registerStatuses = test.refused;
    session.make();
    EXPECT_EQ(session.registered(), test.registered);
    EXPECT_EQ(session.shown(), test.statuses);

    // The subscription's first delivery applies the same settings again, from scratch.
    QCoreApplication::processEvents();
    // The fake refuses a combination it already holds. Getting the same list again therefore means
    // the second apply released the first apply's hot keys before registering anew.
    EXPECT_EQ(session.registered(), test.registered);
    EXPECT_EQ(session.shown(), test.statuses);
}

// Registration order and identifiers follow the action list: toggleMicrophone is 1,
// toggleCameraPrivacy 2, restoreAll 3 and togglePrivacyPreset 4. A disabled action leaves its
// number unused, so restoreAll alone is still 3. Only the four modifiers reach the registrar:
// Command plus Caps Lock plus 0x1 registers as 0x100000.
INSTANTIATE_TEST_SUITE_P(
    Settings, CoordinatorRegistration,
    ::testing::Values(
        RegistrationCase{"ShiftCommandMIsKey46WithShiftAndCommandUnderId1",
                         {{A::toggleMicrophone, shiftCommandM}},
                         {},
                         {{46, 0x120000, 1}},
                         statuses({{A::toggleMicrophone, S::active()}})},
        RegistrationCase{"EveryActionInOrderUnderItsPositionWithOnlyTheFourModifiers",
                         {{A::togglePrivacyPreset, {35, appKitCommandKey | capsLock | 0x1, true}},
                          {A::restoreAll, {49, appKitModifierMask, true}},
                          {A::toggleCameraPrivacy, {8, controlOption, true}},
                          {A::toggleMicrophone, shiftCommandM}},
                         {},
                         {{46, 0x120000, 1}, {8, 0xC0000, 2}, {49, 0x1E0000, 3}, {35, 0x100000, 4}},
                         statuses({{A::toggleMicrophone, S::active()},
                                   {A::toggleCameraPrivacy, S::active()},
                                   {A::restoreAll, S::active()},
                                   {A::togglePrivacyPreset, S::active()}})},
        RegistrationCase{"ADisabledBindingIsNotRegisteredAndInactive",
                         {{A::toggleCameraPrivacy, {8, shiftCommand, false}}, {A::restoreAll, controlOptionK}},
                         {},
                         {{40, 0xC0000, 3}},
                         statuses({{A::toggleCameraPrivacy, S::inactive()}, {A::restoreAll, S::active()}})},
        // Only stored data written elsewhere holds a shortcut twice; Caps Lock is no part of it.
        RegistrationCase{"TheSecondOfTwoEqualShortcutsIsAlreadyTaken",
                         {{A::toggleMicrophone, shiftCommandM}, {A::restoreAll, {46, shiftCommand | capsLock, true}}},
                         {},
                         {{46, 0x120000, 1}},
                         statuses({{A::toggleMicrophone, S::active()}, {A::restoreAll, taken}})},
        RegistrationCase{"ARefusedShortcutFailsAloneWithTheRegistrarsNumber",
                         {{A::toggleMicrophone, shiftCommandM}, {A::restoreAll, controlOptionK}},
                         {{{46, 0x120000}, desktop::hotkeyInvalidErr}},
                         {{40, 0xC0000, 3}},
                         statuses({{A::toggleMicrophone, S::failed("Shortcut could not be registered (Carbon "
                                                                   "error -9879).")},
                                   {A::restoreAll, S::active()}})},
        // The display went away after the handler was installed: worded as itself, not as a number.
        RegistrationCase{
            "ALostDisplayIsWordedAsSuch",
            {{A::toggleMicrophone, shiftCommandM}},
            {{{46, 0x120000}, desktop::hotkeyNoDisplayErr}},
            {},
            statuses({{A::toggleMicrophone, S::failed("Shortcut could not be registered (no X11 display).")}})}),
    [](const auto& info) { return info.param.name; });

TEST(GlobalHotkeyCoordinator, AFailedInstallationShowsOnEveryEnabledRowAndIsRetriedOnTheNextApply) {
    FakeSession session({{A::toggleMicrophone, shiftCommandM},
                         {A::toggleCameraPrivacy, {8, shiftCommand, false}},
                         {A::restoreAll, controlOptionK}});
    // The construction's own installation and that of its first apply.
    session.registrar->installStatuses = {desktop::hotkeyNoDisplayErr, desktop::hotkeyNoDisplayErr};
    // This uses up both scripted failures; the next installation finds the queue empty and
    // succeeds.
    session.make();

    EXPECT_EQ(session.shown(), statuses({{A::toggleMicrophone, noDisplay},
                                         {A::toggleCameraPrivacy, S::inactive()},
                                         {A::restoreAll, noDisplay}}));
    // Nothing is registered while no handler could hear it. Each enabled row shows the
    // installation failure, and the disabled one stays inactive.
    EXPECT_EQ(session.registrar->registerAttempts, 0);
    EXPECT_EQ(session.registrar->installAttempts, 2);

    // The subscription's delivery applies again, and its installation, the third attempt,
    // succeeds.
    QCoreApplication::processEvents();
    EXPECT_EQ(session.registrar->installAttempts, 3);
    // The failed attempts left no handler behind in the fake, so there is exactly one.
    EXPECT_EQ(session.registrar->handlerCount(), 1u);
    // restoreAll keeps id 3 even though the disabled toggleCameraPrivacy registered nothing.
    EXPECT_EQ(session.registered(), (std::vector<Registered>{{46, 0x120000, 1}, {40, 0xC0000, 3}}));
    EXPECT_EQ(session.shown(), statuses({{A::toggleMicrophone, S::active()},
                                         {A::toggleCameraPrivacy, S::inactive()},
                                         {A::restoreAll, S::active()}}));

    // Installed once; later applies leave it be.
    EXPECT_EQ(session.coordinator->installEventHandlerIfNeeded(), 0);
    session.coordinator->applyHotkeySettings(session.preferences->hotkeySettings());
    EXPECT_EQ(session.registrar->installAttempts, 3);
    EXPECT_EQ(session.registrar->handlerCount(), 1u);
}

TEST(GlobalHotkeyCoordinator, PressesRunTheHandlerInATaskOfItsOwnAfterTheCallbackReturned) {
    FakeSession session({{A::toggleMicrophone, shiftCommandM}, {A::togglePrivacyPreset, controlOptionK}});
    auto& coordinator = session.make();

    // Identifiers go straight to the handler, registered or not. Id 2 runs toggleCameraPrivacy
    // although nothing registered it, while 0, 5 and the largest value map to no action.
    const struct {
        desktop::EventHotKeyID pressed;
        std::vector<HotkeyActionID> runs;
    } events[] = {
        {{signature, 1}, {A::toggleMicrophone}},
        {{0, 2}, {A::toggleCameraPrivacy}},  // the signature is not compared
        {{signature, 4}, {A::togglePrivacyPreset}},
        {{signature, 0}, {}},
        {{signature, 5}, {}},
        {{signature, 0xFFFFFFFF}, {}},
    };
    for (const auto& event : events) {
        SCOPED_TRACE(event.pressed.id);
        session.handled.clear();
        // Calls the coordinator's handler the way the registrar would; it must only queue a task
        // on main.
        session.registrar->deliver(event.pressed);
        EXPECT_TRUE(session.handled.empty()) << "ran inside the registrar's callback";
        session.main.runUntilIdle();
        EXPECT_EQ(session.handled, event.runs);
        // Called directly, handleHotkeyEvent answers 0 for every identifier, including those with
        // no action. The drain after it keeps its task out of the next event's check.
        EXPECT_EQ(coordinator.handleHotkeyEvent(event.pressed), 0);
        session.main.runUntilIdle();
    }

    // Two quick presses start two tasks.
    session.handled.clear();
    // Each press queues a task of its own; a second press is not merged into the first while that
    // one waits.
    session.registrar->press(46, 0x120000);
    session.registrar->press(46, 0x120000);
    EXPECT_EQ(session.main.pendingCount(), 2u);
    session.main.runUntilIdle();
    EXPECT_EQ(session.handled, (std::vector<HotkeyActionID>{A::toggleMicrophone, A::toggleMicrophone}));
}

TEST(GlobalHotkeyCoordinator, SettingsChangesApplyOnALaterTurnWithoutLeakingRegistrations) {
    FakeSession session({{A::toggleMicrophone, shiftCommandM}});
    session.make();
    // The first delivery announces the statuses once.
    QCoreApplication::processEvents();
    EXPECT_EQ(session.statusAnnouncements, 1);

    for (int apply = 0; apply < 3; ++apply)
        session.coordinator->applyHotkeySettings(session.preferences->hotkeySettings());
    // A hot key left over from an earlier apply would make the next registration answer taken,
    // changing the row and announcing it again.
    EXPECT_EQ(session.registered(), (std::vector<Registered>{{46, 0x120000, 1}}));
    EXPECT_EQ(session.statusAnnouncements, 1) << "unchanged statuses were announced again";

    // The setter only stores the binding; the coordinator picks it up on a later turn of the Qt
    // event loop.
    session.preferences->setHotkeyBinding(controlOptionK, A::restoreAll);
    EXPECT_EQ(session.registered(), (std::vector<Registered>{{46, 0x120000, 1}})) << "applied inside the setter";
    QCoreApplication::processEvents();
    // restoreAll joins with id 3 beside the existing id 1.
    EXPECT_EQ(session.registered(), (std::vector<Registered>{{46, 0x120000, 1}, {40, 0xC0000, 3}}));
    EXPECT_EQ(session.shown(), statuses({{A::toggleMicrophone, S::active()}, {A::restoreAll, S::active()}}));

    session.preferences->setHotkeyBindingEnabled(false, A::toggleMicrophone);
    session.preferences->removeHotkeyBinding(A::restoreAll);
    // Both changes land in one later turn: nothing stays registered, the disabled action is
    // inactive and the removed one unassigned.
    QCoreApplication::processEvents();
    EXPECT_TRUE(session.registered().empty());
    EXPECT_EQ(session.shown(), statuses({{A::toggleMicrophone, S::inactive()}}));
    // Presses of both old combinations find no hot key in the fake, so no task is queued.
    session.registrar->press(46, 0x120000);
    session.registrar->press(40, 0xC0000);
    EXPECT_EQ(session.main.pendingCount(), 0u);
}

TEST(GlobalHotkeyCoordinator, WithoutBindingsNothingIsRegisteredNorAnnounced) {
    FakeSession session;
    session.make();
    QCoreApplication::processEvents();
    session.coordinator->applyHotkeySettings(session.preferences->hotkeySettings());
    // With every action unassigned the apply has nothing to register. The rows equal the initial
    // ones, so no change is announced.
    EXPECT_EQ(session.registrar->registerAttempts, 0);
    EXPECT_EQ(session.statusAnnouncements, 0);
    EXPECT_EQ(session.shown(), statuses({}));
}

TEST(GlobalHotkeyCoordinator, DestroyedItLeavesNoHotKeyNoHandlerAndNoPendingApply) {
    FakeSession session({{A::toggleMicrophone, shiftCommandM}});
    session.make();
    QCoreApplication::processEvents();
    session.registrar->press(46, 0x120000);  // its task is still queued
    // Queues an apply on the Qt event loop, which must not reach the registrar once the
    // coordinator is gone.
    session.preferences->setHotkeyBinding(controlOptionK, A::restoreAll);

    // Destroying the coordinator unregisters its hot key and removes its handler from the fake.
    session.coordinator.reset();
    EXPECT_TRUE(session.registrar->hotKeys().empty());
    EXPECT_EQ(session.registrar->handlerCount(), 0u);

    const int attempts = session.registrar->registerAttempts;
    // The apply the setter queued never reaches the registrar.
    QCoreApplication::processEvents();
    EXPECT_EQ(session.registrar->registerAttempts, attempts);
    // No handler is left to hear this.
    session.registrar->deliver({signature, 1});
    // Draining runs only the task queued before destruction, so the one recorded action is that
    // earlier press.
    session.main.runUntilIdle();
    EXPECT_EQ(session.handled, std::vector<HotkeyActionID>{A::toggleMicrophone});
}

// A person at a real X server: the coordinator on the X11 registrar.
class GlobalHotkeyCoordinatorInX : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails where no X server or no xdotool is available.
        if (!display.unavailable().empty()) GTEST_SKIP() << display.unavailable();
        if (XvfbDisplay::xdotoolPath().isEmpty()) GTEST_SKIP() << "xdotool is not installed";
    }

    // Builds the coordinator on an X11 registrar for this display and runs the first settings
    // delivery before returning, so the rows are final.
    CoordinatorFixture& start(const Bindings& stored) {
        session = std::make_unique<CoordinatorFixture>(stored);
        // Wakes the waiter each time the handler ran, so press() returns as soon as the action
        // arrives.
        session->afterHandling = [this] { waiter.poke(); };
        session->make(std::make_shared<desktop::X11HotkeyRegistrar>(display.name()), main);
        QCoreApplication::processEvents();
        return *session;
    }

    // Types the combination and waits until the handler ran the action.
    void press(const char* typed, HotkeyActionID expected) {
        const auto before = session->handled.size();
        // An ASSERT inside this helper leaves only the helper, not the test.
        ASSERT_TRUE(display.xdotool({"key", typed}));
        EXPECT_TRUE(waiter.waitUntil([&] { return session->handled.size() > before; }))
            << typed << " did not reach the handler";
        EXPECT_EQ(session->handled.back(), expected);
    }

    XvfbDisplay display;
    EventLoopWaiter waiter;
    QtMainExecutor main;
    // Declared last, so it is destroyed first: the coordinator releases its grabs while the
    // executor, waiter and display still exist.
    std::unique_ptr<CoordinatorFixture> session;
};

TEST_F(GlobalHotkeyCoordinatorInX, APressRunsItsActionOnce) {
    auto& session = start({{A::toggleMicrophone, shiftCommandM}, {A::restoreAll, controlOptionK}});
    // Asserted, because the presses below could only time out if registration had failed.
    ASSERT_EQ(session.shown(), statuses({{A::toggleMicrophone, S::active()}, {A::restoreAll, S::active()}}));

    press("shift+super+m", A::toggleMicrophone);
    // Once heard, everything typed before it was: a second run of the first press would show here.
    press("ctrl+alt+k", A::restoreAll);
    EXPECT_EQ(session.handled, (std::vector<HotkeyActionID>{A::toggleMicrophone, A::restoreAll}));
}

TEST_F(GlobalHotkeyCoordinatorInX, KeysAnotherProgramGrabbedFirstAreAlreadyTakenUntilItLetsGo) {
    // Another client on the same server takes Shift+Super+M first; grab answers 0 when it
    // succeeds.
    OtherXClient other(display.name());
    const uint16_t shiftSuper = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
    ASSERT_EQ(other.grab(XK_m, shiftSuper), 0);

    auto& session = start({{A::toggleMicrophone, shiftCommandM}, {A::restoreAll, controlOptionK}});
    // Only the grabbed row fails, as taken; the other row still registers and works.
    EXPECT_EQ(session.shown(), statuses({{A::toggleMicrophone, taken}, {A::restoreAll, S::active()}}));
    press("ctrl+alt+k", A::restoreAll);

    // The next refresh registers it once the other program let go.
    ASSERT_EQ(other.ungrab(XK_m, shiftSuper), 0);
    // A refresh installs the handler if needed and applies again. The handler is already
    // installed, so only the apply acts.
    session.coordinator->installEventHandlerIfNeeded();
    session.coordinator->applyHotkeySettings(session.preferences->hotkeySettings());
    EXPECT_EQ(session.shown(), statuses({{A::toggleMicrophone, S::active()}, {A::restoreAll, S::active()}}));
    press("shift+super+m", A::toggleMicrophone);
}

TEST(GlobalHotkeyCoordinatorWithoutX, EveryEnabledBindingShowsTheInstallationFailure) {
    CoordinatorFixture session({{A::toggleMicrophone, shiftCommandM}, {A::restoreAll, {40, controlOption, false}}});
    async::ManualExecutor main;
    // An empty display name leaves the registrar no display to connect to.
    session.make(std::make_shared<desktop::X11HotkeyRegistrar>(std::string()), main);
    QCoreApplication::processEvents();
    EXPECT_EQ(session.shown(), statuses({{A::toggleMicrophone, noDisplay}, {A::restoreAll, S::inactive()}}));
}

// In a Wayland session X11 grabs hear keys only while an X11 window has focus: a row that said
// "Registered." there would promise a shortcut that does not work.
TEST(GlobalHotkeyCoordinatorInAWaylandSession, EveryEnabledBindingShowsTheInstallationFailure) {
    XvfbDisplay xwayland;
    if (!xwayland.unavailable().empty()) GTEST_SKIP() << xwayland.unavailable();
    // Makes the environment look like a Wayland session whose DISPLAY is the test's own X server,
    // so a display is reachable yet the default registrar must refuse it.
    SessionVariables session(xwayland.name(), "wayland", "wayland-0");
    CoordinatorFixture fixture({{A::toggleMicrophone, shiftCommandM}, {A::restoreAll, {40, controlOption, false}}});
    QtMainExecutor main;
    // Default-constructed, the registrar takes its display from the environment.
    fixture.make(std::make_shared<desktop::X11HotkeyRegistrar>(), main);
    QCoreApplication::processEvents();
    EXPECT_EQ(fixture.shown(), statuses({{A::toggleMicrophone, noDisplay}, {A::restoreAll, S::inactive()}}));
}

}  // namespace
}  // namespace testing
}  // namespace velunor
