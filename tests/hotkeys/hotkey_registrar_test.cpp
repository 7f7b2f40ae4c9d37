// The hotkey registrar: the rules every registrar keeps, checked on the scripted fake and on the X11
// registrar in a real X server, then what only X11 has (locks, other clients' grabs, no display, a
// server that stops answering).
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/key_codes.h"
#include "platform/desktop/x11_hotkey_registrar.h"
#include "tests/hotkeys/fake_hotkey_registrar.h"
#include "tests/hotkeys/x_session.h"

namespace velunor::testing {
namespace {

using namespace desktop;

using namespace std::chrono_literals;

// The identifier signature used throughout these tests; every handler checks that each press
// carries it.
constexpr uint32_t signature = 0x5048484B;

// The same combination in two forms: the registrar's key code and AppKit modifiers, and the name
// xdotool types.
struct Combination {
    uint32_t keyCode;
    uint32_t modifiers;
    const char* typed;  // as xdotool names it
};

const Combination shiftCommandM{46, appKitShiftKey | appKitCommandKey, "shift+super+m"};
const Combination commandM{46, appKitCommandKey, "super+m"};
const Combination controlOptionK{40, appKitControlKey | appKitOptionKey, "ctrl+alt+k"};
// Pressed after every other combination: once it is heard, everything pressed before it was.
const Combination sentinel{49, appKitControlKey | appKitOptionKey, "ctrl+alt+space"};
// Differs from every id the tests register, which run from 1 to 4, so the sentinel is never
// mistaken for one of them.
constexpr uint32_t sentinelID = 99;

// Has the same interface as X11Side, so the contract tests run unchanged on the fake. Its presses
// are delivered synchronously, so waitUntil only checks once and poke has nothing to wake.
class FakeSide {
public:
    std::string unavailable() const { return {}; }
    HotkeyRegistrar& registrar() { return registrar_; }
    bool press(const std::vector<Combination>& combinations) {
        for (const auto& combination : combinations) registrar_.press(combination.keyCode, combination.modifiers);
        return true;
    }
    bool waitUntil(const std::function<bool()>& condition) { return condition(); }
    void poke() {}

private:
    FakeHotkeyRegistrar registrar_;
};

class X11Side {
public:
    std::string unavailable() const {
        if (!display_.unavailable().empty()) return display_.unavailable();
        if (XvfbDisplay::xdotoolPath().isEmpty()) return "xdotool is not installed";
        return {};
    }
    X11HotkeyRegistrar& registrar() { return registrar_; }
    // Types every combination in one xdotool call, in order.
    bool press(const std::vector<Combination>& combinations) {
        QStringList arguments{"key"};
        for (const auto& combination : combinations) arguments << combination.typed;
        return display_.xdotool(arguments);
    }
    bool waitUntil(const std::function<bool()>& condition) { return waiter_.waitUntil(condition); }
    void poke() { waiter_.poke(); }
    const XvfbDisplay& display() const { return display_; }

private:
    XvfbDisplay display_;
    // Initialized from display_.name(), so display_ must be declared above it; members are built
    // in declaration order.
    X11HotkeyRegistrar registrar_{display_.name()};
    EventLoopWaiter waiter_;
};

template <typename Side>
class HotkeyRegistrarContract : public ::testing::Test {
protected:
    // Every test starts with one handler, first, and one hot key, the sentinel. The sentinel is
    // registered through the shared registrar, so a side that cannot register fails here.
    void SetUp() override {
        if (const auto reason = side.unavailable(); !reason.empty()) GTEST_SKIP() << reason;
        first = listen(firstHeard);
        ASSERT_EQ(registrar().registerEventHotKey(sentinel.keyCode, sentinel.modifiers, {signature, sentinelID}).status,
                  hotkeyNoErr);
    }

    HotkeyRegistrar& registrar() { return side.registrar(); }

    // The handler records each id into the given list and pokes the side, so a waitUntil in
    // progress wakes up.
    EventHandlerRef listen(std::vector<uint32_t>& heard) {
        const auto installation = registrar().installEventHandler([this, &heard](const EventHotKeyID& pressed) {
            EXPECT_EQ(pressed.signature, signature);
            heard.push_back(pressed.id);
            side.poke();
        });
        EXPECT_EQ(installation.status, hotkeyNoErr);
        return installation.handler;
    }

    HotkeyStatus registerAs(const Combination& combination, uint32_t id) {
        return registrar().registerEventHotKey(combination.keyCode, combination.modifiers, {signature, id}).status;
    }

    // Presses the combinations and then the sentinel; what the first handler heard before it.
    std::vector<uint32_t> press(std::vector<Combination> combinations) {
        firstHeard.clear();
        secondHeard.clear();
        combinations.push_back(sentinel);
        EXPECT_TRUE(side.press(combinations));
        EXPECT_TRUE(side.waitUntil([&] { return !firstHeard.empty() && firstHeard.back() == sentinelID; }))
            << "the sentinel was not heard";
        auto heard = firstHeard;
        // Pops only when the last id is the sentinel, so after a timed-out wait the list is
        // returned as heard.
        if (!heard.empty() && heard.back() == sentinelID) heard.pop_back();
        return heard;
    }

    Side side;
    EventHandlerRef first;
    std::vector<uint32_t> firstHeard;
    std::vector<uint32_t> secondHeard;
};

using Sides = ::testing::Types<FakeSide, X11Side>;
// Names the typed instances Fake and X11 in test output.
class SideNames {
public:
    template <typename Side>
    static std::string GetName(int) {
        return std::is_same_v<Side, FakeSide> ? "Fake" : "X11";
    }
};
TYPED_TEST_SUITE(HotkeyRegistrarContract, Sides, SideNames);

TYPED_TEST(HotkeyRegistrarContract, EachPressReachesEveryHandlerOnceWithItsIdentifier) {
    this->listen(this->secondHeard);
    ASSERT_EQ(this->registerAs(shiftCommandM, 1), hotkeyNoErr);
    ASSERT_EQ(this->registerAs(controlOptionK, 4), hotkeyNoErr);

    EXPECT_EQ(this->press({shiftCommandM, controlOptionK, shiftCommandM}), (std::vector<uint32_t>{1, 4, 1}));
    // Both handlers heard every press once, in order, and the second still ends with the sentinel.
    EXPECT_EQ(this->secondHeard, (std::vector<uint32_t>{1, 4, 1, sentinelID}));
}

TYPED_TEST(HotkeyRegistrarContract, ACombinationRegisteredTwiceIsAlreadyTaken) {
    ASSERT_EQ(this->registerAs(shiftCommandM, 1), hotkeyNoErr);
    // The refused second registration left nothing behind: a press still reaches id 1 alone.
    EXPECT_EQ(this->registerAs(shiftCommandM, 2), hotkeyExistsErr);

    EXPECT_EQ(this->press({shiftCommandM}), std::vector<uint32_t>{1});
}

TYPED_TEST(HotkeyRegistrarContract, TheSameKeyWithOtherModifiersIsAnotherHotKey) {
    ASSERT_EQ(this->registerAs(shiftCommandM, 1), hotkeyNoErr);
    ASSERT_EQ(this->registerAs(commandM, 2), hotkeyNoErr);

    // Key 46 with Command only and key 46 with Shift and Command are held apart, and each press
    // reaches only its own id.
    EXPECT_EQ(this->press({commandM, shiftCommandM}), (std::vector<uint32_t>{2, 1}));
}

TYPED_TEST(HotkeyRegistrarContract, UnregisteringFreesTheCombination) {
    const auto registration =
        this->registrar().registerEventHotKey(shiftCommandM.keyCode, shiftCommandM.modifiers, {signature, 1});
    ASSERT_EQ(registration.status, hotkeyNoErr);
    ASSERT_EQ(this->registrar().unregisterEventHotKey(registration.hotKey), hotkeyNoErr);

    EXPECT_EQ(this->press({shiftCommandM}), std::vector<uint32_t>{});
    // A reference already unregistered is answered as invalid rather than freeing anything again.
    EXPECT_EQ(this->registrar().unregisterEventHotKey(registration.hotKey), hotkeyInvalidErr);
    ASSERT_EQ(this->registerAs(shiftCommandM, 3), hotkeyNoErr);
    EXPECT_EQ(this->press({shiftCommandM}), std::vector<uint32_t>{3});
}

TYPED_TEST(HotkeyRegistrarContract, ARemovedHandlerHearsNothing) {
    const auto second = this->listen(this->secondHeard);
    ASSERT_EQ(this->registerAs(shiftCommandM, 1), hotkeyNoErr);
    // The first handler keeps hearing while the removed one stays silent.
    this->registrar().removeEventHandler(second);

    EXPECT_EQ(this->press({shiftCommandM}), std::vector<uint32_t>{1});
    EXPECT_TRUE(this->secondHeard.empty());
}

using X11HotkeyRegistrarTest = HotkeyRegistrarContract<X11Side>;

TEST_F(X11HotkeyRegistrarTest, CapsLockAndNumLockDoNotStopAPress) {
    ASSERT_EQ(registerAs(shiftCommandM, 1), hotkeyNoErr);
    // Each step toggles one lock: Caps Lock on, then NumLock on as well, then Caps Lock off again.
    for (const char* lock : {"Caps_Lock", "Num_Lock", "Caps_Lock"}) {
        SCOPED_TRACE(lock);
        ASSERT_TRUE(side.display().xdotool({"key", lock}));
        // The registration must hold under every lock state; the loop ends with NumLock still on.
        EXPECT_EQ(press({shiftCommandM}), std::vector<uint32_t>{1});
    }
}

TEST_F(X11HotkeyRegistrarTest, AnotherProgramsGrabMakesTheCombinationTakenAndLeavesNothingOfOurs) {
    const uint16_t shiftSuper = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
    // The four lock variants of Shift+Super, using the Lock and Mod2 masks the case names call
    // Caps Lock and NumLock.
    const uint16_t allLockVariants[] = {shiftSuper, shiftSuper | XCB_MOD_MASK_LOCK, shiftSuper | XCB_MOD_MASK_2,
                                        shiftSuper | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
    const struct {
        const char* name;
        uint16_t heldModifiers;
    } cases[] = {
        {"the same modifiers", shiftSuper},
        {"only its Caps Lock variant", shiftSuper | XCB_MOD_MASK_LOCK},
        {"only its NumLock variant", shiftSuper | XCB_MOD_MASK_2},
        {"any modifiers", XCB_MOD_MASK_ANY},
    };
    OtherXClient other(side.display().name());
    for (const auto& held : cases) {
        SCOPED_TRACE(held.name);
        ASSERT_EQ(other.grab(XK_m, held.heldModifiers), 0);

        // Registration is refused whichever single variant, or all of them, the other client
        // holds.
        EXPECT_EQ(registerAs(shiftCommandM, 1), hotkeyExistsErr);

        // What we grabbed before the refusal is released: every variant is free for the other program.
        ASSERT_EQ(other.ungrab(XK_m, held.heldModifiers), 0);
        // The other client can grab every variant again, so our partial grabs were undone.
        for (const auto variant : allLockVariants) EXPECT_EQ(other.grab(XK_m, variant), 0) << variant;
        // Ungrabs every variant so the next case starts clear.
        for (const auto variant : allLockVariants) other.ungrab(XK_m, variant);
    }
    ASSERT_EQ(registerAs(shiftCommandM, 1), hotkeyNoErr);
    EXPECT_EQ(press({shiftCommandM}), std::vector<uint32_t>{1});
}

TEST_F(X11HotkeyRegistrarTest, UnregisteringReleasesTheKeyForOtherPrograms) {
    const auto registration =
        registrar().registerEventHotKey(shiftCommandM.keyCode, shiftCommandM.modifiers, {signature, 1});
    ASSERT_EQ(registration.status, hotkeyNoErr);
    OtherXClient other(side.display().name());
    const uint16_t shiftSuper = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
    // While we hold the combination, the other client's grab answers XCB_ACCESS.
    EXPECT_EQ(other.grab(XK_m, shiftSuper), XCB_ACCESS);

    ASSERT_EQ(registrar().unregisterEventHotKey(registration.hotKey), hotkeyNoErr);
    EXPECT_EQ(other.grab(XK_m, shiftSuper), 0);
}

TEST_F(X11HotkeyRegistrarTest, KeysTheKeyboardDoesNotHaveAreInvalid) {
    const struct {
        const char* name;
        uint32_t keyCode;
    } cases[] = {
        {"a key code outside the table (the ISO section key)", 10},
        {"F13, which a PC keyboard map gives another keysym", 105},
    };
    for (const auto& key : cases) {
        SCOPED_TRACE(key.name);
        EXPECT_EQ(registrar().registerEventHotKey(key.keyCode, appKitCommandKey, {signature, 1}).status,
                  hotkeyInvalidErr);
    }
}

// A second handler counts calls made during a registration call and calls made off the GUI thread;
// both counts must stay 0.
TEST_F(X11HotkeyRegistrarTest, PressesArriveOnTheGuiThreadFromTheEventLoopNeverInsideACall) {
    ASSERT_EQ(registerAs(shiftCommandM, 1), hotkeyNoErr);
    bool insideACall = false;
    int heardInsideACall = 0;
    int heardOffTheGuiThread = 0;
    std::vector<uint32_t> heard;
    listen(heard);
    registrar().installEventHandler([&](const EventHotKeyID&) {
        heardInsideACall += insideACall;
        heardOffTheGuiThread += QThread::currentThread() != QCoreApplication::instance()->thread();
    });

    // The press waits unread on the connection; the next registration's round trip reads it.
    ASSERT_TRUE(side.display().xdotool({"key", shiftCommandM.typed}));
    insideACall = true;
    EXPECT_EQ(registerAs(controlOptionK, 4), hotkeyNoErr);
    insideACall = false;
    // Reading the press did not deliver it during the call; it arrives only when the event loop
    // runs.
    EXPECT_TRUE(heard.empty());

    EXPECT_TRUE(side.waitUntil([&] { return !heard.empty(); })) << "the press read inside the call never arrived";
    EXPECT_EQ(heard, std::vector<uint32_t>{1});
    EXPECT_EQ(heardInsideACall, 0);
    EXPECT_EQ(heardOffTheGuiThread, 0);
}

TEST_F(X11HotkeyRegistrarTest, AServerThatStopsAnsweringFailsWithinTheLimitAndIsReconnectedAfter) {
    // Each request may wait 200 ms; SIGSTOP freezes the server so nothing answers.
    X11HotkeyRegistrar connected(side.display().name(), 200ms);
    ASSERT_EQ(connected.installEventHandler([](const EventHotKeyID&) {}).status, hotkeyNoErr);
    ASSERT_EQ(::kill(static_cast<pid_t>(side.display().pid()), SIGSTOP), 0);
    // Sends SIGCONT when leaving the scope, so a failed ASSERT does not leave the server stopped.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{static_cast<pid_t>(side.display().pid())};

    const auto started = std::chrono::steady_clock::now();
    X11HotkeyRegistrar fresh(side.display().name(), 200ms);
    EXPECT_EQ(fresh.installEventHandler([](const EventHotKeyID&) {}).status, hotkeyNoDisplayErr);
    EXPECT_EQ(connected.registerEventHotKey(shiftCommandM.keyCode, shiftCommandM.modifiers, {signature, 1}).status,
              hotkeyInternalErr);
    // Both failures together stay well under five seconds, bounded by the limit rather than by a
    // hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    ::kill(resume.pid, SIGCONT);
    // Once resumed, the same registrar registers again, and the fresh one installs on its next try
    // instead of keeping its failure.
    EXPECT_EQ(connected.registerEventHotKey(shiftCommandM.keyCode, shiftCommandM.modifiers, {signature, 1}).status,
              hotkeyNoErr);
    EXPECT_EQ(fresh.installEventHandler([](const EventHotKeyID&) {}).status, hotkeyNoErr);
}

TEST_F(X11HotkeyRegistrarTest, HotKeysFollowTheirKeysymsWhenTheKeyboardMapMovesThemToOtherKeys) {
    const Combination shiftCommandN{45, appKitShiftKey | appKitCommandKey, "shift+super+n"};
    const uint16_t shiftSuper = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
    OtherXClient other(side.display().name());
    ASSERT_EQ(registerAs(shiftCommandM, 1), hotkeyNoErr);

    // M moves to the key of N, and N to the one of M.
    ASSERT_TRUE(other.exchangeKeys(XK_m, XK_n));
    // The server told the registrar before it took the sentinel: once that is heard, the change
    // was handled.
    EXPECT_EQ(press({}), std::vector<uint32_t>{});
    EXPECT_EQ(press({shiftCommandM}), std::vector<uint32_t>{1});
    // The grab went with the keysym to N's old key, so N's new key, M's former one, is no longer
    // ours.
    EXPECT_EQ(press({shiftCommandN}), std::vector<uint32_t>{});
    // The key M left is free for other programs; the one it went to is held.
    EXPECT_EQ(other.grab(XK_n, shiftSuper), 0);
    EXPECT_EQ(other.ungrab(XK_n, shiftSuper), 0);
    EXPECT_EQ(other.grab(XK_m, shiftSuper), XCB_ACCESS);

    // Two hot keys trade their keys.
    ASSERT_EQ(registerAs(shiftCommandN, 2), hotkeyNoErr);
    ASSERT_TRUE(other.exchangeKeys(XK_m, XK_n));
    // Synchronizes with the second exchange, after which both hot keys are heard under their own
    // ids.
    EXPECT_EQ(press({}), std::vector<uint32_t>{});
    EXPECT_EQ(press({shiftCommandM, shiftCommandN}), (std::vector<uint32_t>{1, 2}));
}

// Keys held down on a server of the test's own: the registrar with the sentinel, and another
// client that reads the server's clock.
class X11KeyboardTest : public ::testing::Test {
protected:
    // Each subclass passes the arguments for its own X server.
    explicit X11KeyboardTest(const QStringList& serverArguments) : display(serverArguments) {}

    void SetUp() override {
        if (!display.unavailable().empty()) GTEST_SKIP() << display.unavailable();
        if (XvfbDisplay::xdotoolPath().isEmpty()) GTEST_SKIP() << "xdotool is not installed";
        // Every press in these tests is recorded in heard and wakes the waiter.
        ASSERT_EQ(registrar
                      .installEventHandler([this](const EventHotKeyID& pressed) {
                          heard.push_back(pressed.id);
                          waiter.poke();
                      })
                      .status,
                  hotkeyNoErr);
        ASSERT_EQ(registerAs(sentinel, sentinelID), hotkeyNoErr);
    }

    HotkeyStatus registerAs(const Combination& combination, uint32_t id) {
        return registrar.registerEventHotKey(combination.keyCode, combination.modifiers, {signature, id}).status;
    }

    // Runs the event loop until the server's clock has reached the time.
    bool waitForServerTime(xcb_timestamp_t time) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < limit) {
            const auto now = clock.serverTime();
            if (!now) return false;
            // Each answer comes after the server ran the timers that were due when it last waited,
            // its auto-repeat among them.
            if (static_cast<int32_t>(*now - time) >= 0) return true;
            // Lets the event loop run for 5 ms without stopping early, so repeated presses reach
            // the handler meanwhile.
            waiter.waitUntil([] { return false; }, 5ms);
        }
        return false;
    }

    XvfbDisplay display;
    X11HotkeyRegistrar registrar{display.name()};
    OtherXClient clock{display.name()};
    EventLoopWaiter waiter;
    std::vector<uint32_t> heard;
};

// A server that starts repeating a held key after 100 ms, then every 10 ms.
class X11HeldKeyTest : public X11KeyboardTest {
protected:
    // Passed to the server as -ardelay and -arinterval.
    static constexpr xcb_timestamp_t repeatDelay = 100;
    static constexpr xcb_timestamp_t repeatInterval = 10;
    X11HeldKeyTest()
        : X11KeyboardTest({"-ardelay", QString::number(repeatDelay), "-arinterval", QString::number(repeatInterval)}) {}
};

// A server that never repeats, so that what a test holds down is pressed once whatever the timing.
class X11KeyStateTest : public X11KeyboardTest {
protected:
    // Passes -r to the server, which this fixture relies on to turn off auto-repeat.
    X11KeyStateTest() : X11KeyboardTest({"-r"}) {}
};

TEST_F(X11HeldKeyTest, AHeldCombinationIsOnePressHoweverOftenTheServerRepeatsIt) {
    ASSERT_EQ(registerAs(shiftCommandM, 1), hotkeyNoErr);
    for (int hold = 1; hold <= 2; ++hold) {  // the second shows the first one's release was seen
        SCOPED_TRACE(hold);
        heard.clear();
        ASSERT_TRUE(display.xdotool({"keydown", shiftCommandM.typed}));
        ASSERT_TRUE(waiter.waitUntil([&] { return !heard.empty(); })) << "the press was not heard";
        const auto pressed = clock.serverTime();
        ASSERT_TRUE(pressed);
        // Holds until 100 + 10 × 10 = 200 ms after the press, time enough for about ten repeats
        // after the delay.
        ASSERT_TRUE(waitForServerTime(*pressed + repeatDelay + 10 * repeatInterval));
        ASSERT_TRUE(display.xdotool({"keyup", shiftCommandM.typed}));

        ASSERT_TRUE(display.xdotool({"key", sentinel.typed}));
        EXPECT_TRUE(waiter.waitUntil([&] { return heard.back() == sentinelID; })) << "the sentinel was not heard";
        // However many repeats the server made, the hold counts as one press before the sentinel.
        EXPECT_EQ(heard, (std::vector<uint32_t>{1, sentinelID}));
    }
}

// While a grab is active every key comes to us; once the key that started it is up, the releases
// of keys still down go to the focused window. None of them may leave its hot key deaf.
TEST_F(X11KeyStateTest, AKeyReleasedAfterTheGrabEndedStillPressesItsHotKeyAgain) {
    const Combination shiftCommandK{40, appKitShiftKey | appKitCommandKey, "shift+super+k"};
    ASSERT_EQ(registerAs(shiftCommandM, 1), hotkeyNoErr);
    ASSERT_EQ(registerAs(shiftCommandK, 4), hotkeyNoErr);
    ASSERT_TRUE(display.xdotool({"keydown", "shift+super+m"}));
    // Pressed while the M grab is active, K with the held modifiers reaches us as id 4.
    ASSERT_TRUE(display.xdotool({"keydown", "k"}));
    ASSERT_TRUE(display.xdotool({"keyup", "m"}));
    ASSERT_TRUE(display.xdotool({"keyup", "k"}));
    ASSERT_TRUE(display.xdotool({"keyup", "shift+super"}));
    ASSERT_TRUE(display.xdotool({"key", shiftCommandK.typed, shiftCommandM.typed, sentinel.typed}));
    EXPECT_TRUE(waiter.waitUntil([&] { return !heard.empty() && heard.back() == sentinelID; }));
    // Ids 1 and 4 come from the held keys, then 4 and 1 from the fresh presses, so neither hot key
    // was left waiting for a release it never saw.
    EXPECT_EQ(heard, (std::vector<uint32_t>{1, 4, 4, 1, sentinelID}));
}

// A refresh registers everything again, possibly while the combination is held.
TEST_F(X11KeyStateTest, RegisteringAgainWhileTheKeyIsHeldKeepsItsRelease) {
    auto registration = registrar.registerEventHotKey(shiftCommandM.keyCode, shiftCommandM.modifiers, {signature, 1});
    ASSERT_EQ(registration.status, hotkeyNoErr);
    ASSERT_TRUE(display.xdotool({"keydown", shiftCommandM.typed}));
    ASSERT_TRUE(waiter.waitUntil([&] { return !heard.empty(); })) << "the press was not heard";
    // Unregistering and registering again while the combination is still held down.
    ASSERT_EQ(registrar.unregisterEventHotKey(registration.hotKey), hotkeyNoErr);
    registration = registrar.registerEventHotKey(shiftCommandM.keyCode, shiftCommandM.modifiers, {signature, 1});
    ASSERT_EQ(registration.status, hotkeyNoErr);
    ASSERT_TRUE(display.xdotool({"keyup", shiftCommandM.typed}));
    ASSERT_TRUE(display.xdotool({"key", shiftCommandM.typed, sentinel.typed}));
    EXPECT_TRUE(waiter.waitUntil([&] { return heard.back() == sentinelID; })) << "the sentinel was not heard";
    // One id 1 for the held press and one for the fresh one: the re-registration added no press
    // and did not lose the release.
    EXPECT_EQ(heard, (std::vector<uint32_t>{1, 1, sentinelID}));
}

TEST(X11HotkeyRegistrarInAWaylandSession, TheSessionsDisplayIsNoneButANamedOneStillWorks) {
    XvfbDisplay display;
    if (!display.unavailable().empty()) GTEST_SKIP() << display.unavailable();
    const struct {
        const char* name;
        std::optional<std::string> sessionType;
        std::optional<std::string> waylandDisplay;
        HotkeyStatus installed;
    } cases[] = {
        {"a Wayland session", "wayland", "wayland-0", hotkeyNoDisplayErr},
        {"only the session type says Wayland", "wayland", std::nullopt, hotkeyNoDisplayErr},
        {"only a Wayland display", std::nullopt, "wayland-1", hotkeyNoDisplayErr},
        {"an X11 session", "x11", std::nullopt, hotkeyNoErr},
        {"no session type, no Wayland display", std::nullopt, std::nullopt, hotkeyNoErr},
        {"an empty Wayland display", "tty", "", hotkeyNoErr},
    };
    // Every registrar lives to the end, since the server may reset a connection made while it is
    // still closing the one before; so each takes a key of its own (A, S, D, ...).
    std::vector<std::unique_ptr<X11HotkeyRegistrar>> registrars;
    // Each registrar after the first tries the next key code.
    uint32_t keyCode = 0;
    for (const auto& session : cases) {
        SCOPED_TRACE(session.name);
        SessionVariables variables(display.name(), session.sessionType, session.waylandDisplay);
        auto& registrar = *registrars.emplace_back(std::make_unique<X11HotkeyRegistrar>());
        EXPECT_EQ(registrar.installEventHandler([](const EventHotKeyID&) {}).status, session.installed);
        // For every session, registering answers the same status as installing.
        EXPECT_EQ(registrar.registerEventHotKey(keyCode++, appKitCommandKey, {signature, 1}).status, session.installed);
        // A registrar given the display by name works in every session.
        auto& named = *registrars.emplace_back(std::make_unique<X11HotkeyRegistrar>(display.name()));
        EXPECT_EQ(named.installEventHandler([](const EventHotKeyID&) {}).status, hotkeyNoErr);
    }
}

TEST(X11HotkeyRegistrarWithoutDisplay, InstallingAndRegisteringReportNoDisplayEveryTime) {
    const struct {
        const char* name;
        std::optional<std::string> display;
    } cases[] = {
        {"DISPLAY unset", std::nullopt},
        {"an empty display name", ""},
    };
    ::unsetenv("DISPLAY");
    for (const auto& setup : cases) {
        SCOPED_TRACE(setup.name);
        X11HotkeyRegistrar registrar(setup.display);
        // A second attempt gives the same answer each time, for installing and for registering
        // alike.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(registrar.installEventHandler([](const EventHotKeyID&) {}).status, hotkeyNoDisplayErr);
            EXPECT_EQ(registrar.registerEventHotKey(46, appKitCommandKey, {signature, 1}).status, hotkeyNoDisplayErr);
        }
    }
}

}  // namespace
}  // namespace velunor::testing
