/*
 * Tests AppRuntimeController's start and bootstrap order, the throttling of lifecycle refreshes,
 * and hotkey actions. The fake hotkey coordinator and the fake feature both append to one shared
 * journal, so the order of calls across them can be asserted. ModelHarness supplies the model, the
 * main executor, a fake monotonic clock and a service client that records control calls. A hotkey
 * handler returns a task that does nothing until the harness advances, so a test can change
 * preferences between the press and the run.
 */
#include "app/shell/app_runtime_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/user_defaults.h"
#include "tests/support/desktop_fakes.h"
#include "tests/support/model_harness.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using desktop::LifecycleEvent;
using testing::ModelHarness;
using testing::ServiceCall;
using Journal = std::vector<std::string>;

class FakeHotkeys final : public HotkeyCoordinating {
public:
    explicit FakeHotkeys(Journal& journal) : journal_(journal) {}
    int installEventHandlerIfNeeded() override {
        journal_.push_back("hotkeys.install");
        return 0;
    }
    // Keeps each snapshot, so tests can compare exactly what reached the coordinator with the
    // preferences.
    void applyHotkeySettings(const HotkeySettingsSnapshot& settings) override {
        journal_.push_back("hotkeys.apply");
        applied.push_back(settings);
    }
    std::vector<HotkeySettingsSnapshot> applied;

private:
    Journal& journal_;
};

class FakeFeature final : public AppFeatureRuntime {
public:
    explicit FakeFeature(Journal& journal) : journal_(journal) {}
    void start() override { journal_.push_back("feature.start"); }
    // The forced form marks refreshes from start and completeBootstrap. Lifecycle refreshes are
    // unforced, and ThrottleTest tells the two apart by their journal text.
    void refresh(bool forceApply) override {
        journal_.push_back(forceApply ? "feature.refresh(force)" : "feature.refresh");
    }

private:
    Journal& journal_;
};

// Members are initialised in declaration order: journal comes before the fakes that keep a
// reference to it, and logger comes before preferences, which takes it.
struct RuntimeFixture {
    ModelHarness h;
    Journal journal;
    std::shared_ptr<FakeHotkeys> hotkeys = std::make_shared<FakeHotkeys>(journal);
    std::shared_ptr<FakeFeature> feature = std::make_shared<FakeFeature>(journal);
    std::shared_ptr<testing::FakeLifecycleEvents> events = std::make_shared<testing::FakeLifecycleEvents>();
    testing::CapturingAppLogger logger;
    std::shared_ptr<AppPreferences> preferences = std::make_shared<AppPreferences>(
        std::make_shared<platform::InMemoryUserDefaults>(), std::make_shared<testing::FakeLoginItem>(), logger);
    std::shared_ptr<AppRuntimeController> controller;

    RuntimeFixture() {
        // The harness must be built before make, because the dependencies include h.model.
        h.build();
        // make checks its dependencies: RefusesMissingDependencies shows that a null clock throws
        // std::invalid_argument.
        controller =
            AppRuntimeController::make({hotkeys, preferences, h.model, feature, events, &h.main, &h.clock, &logger});
    }
    // Counts exact matches only, so "feature.refresh" does not also count
    // "feature.refresh(force)".
    int count(const std::string& entry) const {
        return static_cast<int>(std::count(journal.begin(), journal.end(), entry));
    }
};

TEST(AppRuntimeController, StartsOnceInOrder) {
    RuntimeFixture f;
    const HotkeyBinding binding{46, appKitShiftKey | appKitCommandKey, true};
    // The binding is set before start, so the one apply must carry it.
    f.preferences->setHotkeyBinding(binding, HotkeyActionID::toggleMicrophone);

    f.controller->start();
    f.controller->start();

    EXPECT_TRUE(f.controller->hasStarted());
    // The second start adds nothing: each step appears once, with the feature started before the
    // hotkey handler is installed and the forced refresh last.
    EXPECT_EQ(f.journal, (Journal{"feature.start", "hotkeys.install", "hotkeys.apply", "feature.refresh(force)"}));
    ASSERT_EQ(f.hotkeys->applied.size(), 1u);
    EXPECT_EQ(f.hotkeys->applied[0], f.preferences->hotkeySettings());
    EXPECT_EQ(f.events->handlersSet, 1);
    // start has already installed the lifecycle handlers, and a later explicit install does not
    // add a second set.
    f.controller->installLifecycleObservers();
    EXPECT_EQ(f.events->handlersSet, 1);
}

// Bootstrap repeats install, apply and a forced refresh, but never feature.start, and logs one
// launch milestone.
TEST(AppRuntimeController, CompleteBootstrapAppliesAgainAndLogsTheLastMilestone) {
    RuntimeFixture f;
    f.controller->start();
    f.journal.clear();
    f.controller->completeBootstrap();
    EXPECT_EQ(f.journal, (Journal{"hotkeys.install", "hotkeys.apply", "feature.refresh(force)"}));
    EXPECT_EQ(f.logger.messages("Launch"), std::vector<std::string>{"Launch milestone: bootstrap-complete"});
}

struct ThrottleCase {
    std::string name;
    // Each event comes this long after the previous one (zero: in the same turn).
    std::vector<std::pair<std::chrono::milliseconds, LifecycleEvent>> events;
    int refreshes;
};
void PrintTo(const ThrottleCase& test, std::ostream* out) { *out << test.name; }

class ThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

// The throttle reads only the monotonic clock it is given: on the fake clock here, two events a
// fake second apart are a second apart, however little real time passes.
TEST_P(ThrottleTest, RefreshesAtMostOnceASecond) {
    const auto& test = GetParam();
    RuntimeFixture f;
    // Settling after start lets the startup refresh finish before the journal is cleared and the
    // detections are counted.
    f.controller->start();
    f.h.settle();
    f.journal.clear();
    const int detectionsBefore = f.h.detections();

    for (const auto& [after, event] : test.events) {
        // A zero gap sends in the same turn without moving the fake clock.
        if (after > 0ms) f.h.advance(after);
        f.events->send(event);
    }
    f.h.settle();

    EXPECT_EQ(f.count("feature.refresh"), test.refreshes);
    EXPECT_EQ(f.count("hotkeys.apply"), test.refreshes);
    EXPECT_EQ(f.count("feature.refresh(force)"), 0);
    EXPECT_EQ(f.h.detections() - detectionsBefore, test.refreshes);  // the model's refresh ran to its end
}

constexpr auto wake = LifecycleEvent::didWake;
constexpr auto session = LifecycleEvent::sessionDidBecomeActive;
constexpr auto activation = LifecycleEvent::applicationDidBecomeActive;

// The window opens at the last accepted event and is one second long, and an event exactly 1000ms
// later is accepted. With 0, +600, +400, the second event is dropped and the third lands 1000ms
// after the first, giving 2 refreshes. With 0, +999, +999, the second is dropped and the third
// lands 1998ms after the accepted first, giving 2 refreshes.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ThrottleTest,
    ::testing::Values(ThrottleCase{"FirstEventAfterLaunch", {{0ms, session}}, 1},
                      ThrottleCase{"WakeThenActivationInTheSameTurn", {{0ms, wake}, {0ms, activation}}, 1},
                      ThrottleCase{"WakeThenActivationWithinASecond", {{0ms, wake}, {999ms, activation}}, 1},
                      ThrottleCase{"ExactlyOneSecondApart", {{0ms, wake}, {1000ms, session}}, 2},
                      ThrottleCase{"WindowCountsFromTheAcceptedEvent", {{0ms, wake}, {600ms, wake}, {400ms, wake}}, 2},
                      ThrottleCase{"DroppedEventsDoNotMoveTheWindow",
                                   {{0ms, activation}, {999ms, activation}, {999ms, activation}},
                                   2}),
    [](const auto& info) { return info.param.name; });

// After the controller is released, the handlers still registered with the event source reach
// nothing: no journal entries appear.
TEST(AppRuntimeController, EventsAfterTheControllerIsGoneDoNothing) {
    RuntimeFixture f;
    f.controller->start();
    f.h.settle();
    f.journal.clear();
    f.controller.reset();
    f.events->send(wake);
    f.h.settle();
    EXPECT_TRUE(f.journal.empty());
}

// Holding mode with no targets. The CameraOnWhenHoldingNothing case expects the camera toggle to
// send hold for this state, as it would from idle.
HoldState holdingWithoutTargets() {
    HoldState state = HoldState::idle();
    state.mode = "holding";
    return state;
}

struct HotkeyCase {
    std::string name;
    HotkeyActionID action;
    HoldState daemonState;
    std::optional<PrivacyPreset> quickPreset;  // set after the press, before its task runs
    std::vector<ServiceCall> calls;
};
void PrintTo(const HotkeyCase& test, std::ostream* out) { *out << test.name; }

class HotkeyTest : public ::testing::TestWithParam<HotkeyCase> {};

TEST_P(HotkeyTest, StartsOneModelOperationThatReadsTheStateWhenItRuns) {
    const auto& test = GetParam();
    RuntimeFixture f;
    f.h.adopt(test.daemonState);
    const auto before = f.h.client->controlCalls().size();

    ModelCommands commands(f.h.model, f.h.main);
    // The static handler builds the operation from the commands and the shared preferences. It
    // returns a task that has not run yet.
    auto task = AppRuntimeController::handleHotkeyAction(test.action, commands, f.preferences);
    EXPECT_FALSE(task.isDone());
    EXPECT_EQ(f.h.client->controlCalls().size(), before);  // nothing ran inside the handler
    // The preset changes only after the press, so the preset case can pass only if the task reads
    // the preset when it runs.
    if (test.quickPreset) {
        auto settings = f.preferences->hotkeySettings();
        settings.quickPreset = *test.quickPreset;
        f.preferences->setHotkeySettings(settings);
    }
    // Advances at most 20 × 250ms, five fake seconds, and stops as soon as the task finishes.
    for (int i = 0; i < 20 && !task.isDone(); ++i) f.h.advance(250ms);
    ASSERT_TRUE(task.isDone());

    auto calls = f.h.client->controlCalls();
    // Compares only the calls made after the baseline, leaving out any made while the daemon state
    // was adopted.
    EXPECT_EQ(std::vector<ServiceCall>(calls.begin() + static_cast<long>(before), calls.end()), test.calls);
    ASSERT_FALSE(f.h.observed.empty());
    // The latest observed action is tagged with the hotkey source of this case's action.
    EXPECT_EQ(f.h.observed.back().first, PrivacyActionSource::hotkey(test.action));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, HotkeyTest,
    ::testing::Values(
        HotkeyCase{"MuteWhenNotMuted", HotkeyActionID::toggleMicrophone, HoldState::idle(), {}, {ServiceCall::muteMic}},
        HotkeyCase{"UnmuteWhenMuted",
                   HotkeyActionID::toggleMicrophone,
                   ModelHarness::mutedState(),
                   {},
                   {ServiceCall::unmuteMic}},
        HotkeyCase{"CameraOnWhenHoldingNothing",
                   HotkeyActionID::toggleCameraPrivacy,
                   holdingWithoutTargets(),
                   {},
                   {ServiceCall::hold}},
        HotkeyCase{"CameraOnWhenOnlyMuted",
                   HotkeyActionID::toggleCameraPrivacy,
                   ModelHarness::mutedState(),
                   {},
                   {ServiceCall::hold}},
        HotkeyCase{"CameraOffWhenHolding",
                   HotkeyActionID::toggleCameraPrivacy,
                   ModelHarness::heldState(),
                   {},
                   {ServiceCall::release}},
        HotkeyCase{
            "RestoreAll", HotkeyActionID::restoreAll, ModelHarness::heldState(true), {}, {ServiceCall::restoreAll}},
        HotkeyCase{"PresetStoredWhenTheTaskRuns",
                   HotkeyActionID::togglePrivacyPreset,
                   HoldState::idle(),
                   PrivacyPreset::micOnly,
                   {ServiceCall::muteMic}}),
    [](const auto& info) { return info.param.name; });

// Both presses are queued before either runs. They decide from the same unmuted state, only one
// muteMic reaches the service, and the model ends muted.
TEST(AppRuntimeController, TwoQuickPressesActOnTheSameFlagAndTheSecondIsTurnedAway) {
    RuntimeFixture f;
    f.h.adopt(HoldState::idle());
    ModelCommands commands(f.h.model, f.h.main);
    auto first = AppRuntimeController::handleHotkeyAction(HotkeyActionID::toggleMicrophone, commands, f.preferences);
    auto second = AppRuntimeController::handleHotkeyAction(HotkeyActionID::toggleMicrophone, commands, f.preferences);
    f.h.settle();
    EXPECT_TRUE(first.isDone() && second.isDone());
    EXPECT_EQ(f.h.client->controlCalls(), std::vector<ServiceCall>{ServiceCall::muteMic});
    EXPECT_TRUE(f.h.model->holdState().micMuted);
}

TEST(AppRuntimeController, RefusesMissingDependencies) {
    RuntimeFixture f;
    // The clock slot is nullptr here, while every other dependency is valid.
    AppRuntimeController::Dependencies dependencies{f.hotkeys, f.preferences, f.h.model, f.feature,
                                                    f.events,  &f.h.main,     nullptr,   &f.logger};
    EXPECT_THROW(AppRuntimeController::make(dependencies), std::invalid_argument);
}

}  // namespace
}  // namespace velunor
