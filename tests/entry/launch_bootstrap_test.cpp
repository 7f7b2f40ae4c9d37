/*
 * Drives the application, built over fakes, through the launch callbacks, the panel's appearance
 * and turns of the main queue in several orders. For each order it checks that the bootstrap runs
 * exactly once and that the milestones are logged in the expected sequence. It also checks that
 * nothing starts before a trigger, and that the status item's position is seeded at will-finish
 * while its autosave name is set only one turn after did-finish. Finally it checks that automation
 * reaches the menu and the settings through the feature bridge.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include <string>
#include <vector>

#include "tests/entry/application_fixture.h"

namespace velunor {
namespace {

using testing::ApplicationFixture;

// Each step is one call on the application, or one run of the main queue.
enum class Step { willFinish, didFinish, panelAppears, nextTurn };

// Labels for SCOPED_TRACE, so that a failing row shows its order of steps; "?" is returned only
// for values outside the enum.
const char* name(Step step) {
    switch (step) {
        case Step::willFinish: return "will-finish";
        case Step::didFinish: return "did-finish";
        case Step::panelAppears: return "panel";
        case Step::nextTurn: return "turn";
    }
    return "?";
}

TEST(LaunchBootstrap, RunsOnceAndLogsTheMilestonesInOrderForEveryTriggerOrder) {
    const std::string didFinish = "Launch milestone: app-did-finish-launching";
    const std::string start = "Launch milestone: bootstrap-start";
    const std::string complete = "Launch milestone: bootstrap-complete";
    struct Row {
        std::vector<Step> steps;
        std::vector<std::string> milestones;
    };
    // bootstrap-start is logged at whichever of did-finish or the panel comes first, and
    // bootstrap-complete is logged a turn later. In the fourth row, panel then turn logs start and
    // complete before did-finish arrives.
    const std::vector<Row> rows = {
        {{Step::willFinish, Step::didFinish, Step::nextTurn, Step::panelAppears, Step::nextTurn},
         {didFinish, start, complete}},
        {{Step::willFinish, Step::didFinish, Step::panelAppears, Step::nextTurn}, {didFinish, start, complete}},
        // The panel appearing first bootstraps; the end of launching then only logs.
        {{Step::willFinish, Step::panelAppears, Step::didFinish, Step::nextTurn}, {start, didFinish, complete}},
        {{Step::willFinish, Step::panelAppears, Step::nextTurn, Step::didFinish, Step::nextTurn},
         {start, complete, didFinish}},
        // Opened and closed many times.
        {{Step::willFinish, Step::didFinish, Step::panelAppears, Step::nextTurn, Step::panelAppears, Step::panelAppears,
          Step::nextTurn},
         {didFinish, start, complete}},
    };
    for (const auto& row : rows) {
        std::string trace;
        for (auto step : row.steps) trace += std::string(name(step)) + " ";
        SCOPED_TRACE(trace);
        // Each row gets a fresh fixture, so counts such as presenceStarts start from zero.
        ApplicationFixture f;
        auto& app = f.build();
        for (auto step : row.steps) {
            switch (step) {
                case Step::willFinish: app.applicationWillFinishLaunching(); break;
                case Step::didFinish: app.applicationDidFinishLaunching(); break;
                case Step::panelAppears: app.menuContentAppeared(); break;
                case Step::nextTurn: f.h.runMain(); break;
            }
        }
        EXPECT_EQ(f.milestones(), row.milestones);
        // Every order, including repeated panel appearances, must leave each subsystem started
        // once and the lifecycle handlers set once.
        EXPECT_TRUE(app.bootstrapCoordinator().didBootstrap());
        EXPECT_TRUE(VelunorModelTestAccess(*app.model()).hasStarted());
        EXPECT_EQ(f.h.client->presenceStarts(), 1);
        EXPECT_TRUE(app.runtimeController()->hasStarted());
        EXPECT_TRUE(app.automation()->isStarted());
        EXPECT_EQ(f.lifecycle->handlersSet, 1);
    }
}

// will-finish and a turn of the queue alone start nothing, so a trigger is needed.
TEST(LaunchBootstrap, NothingStartsBeforeATrigger) {
    ApplicationFixture f;
    auto& app = f.build();
    app.applicationWillFinishLaunching();
    f.h.runMain();
    EXPECT_TRUE(f.milestones().empty());
    EXPECT_FALSE(VelunorModelTestAccess(*app.model()).hasStarted());
    EXPECT_EQ(f.h.client->presenceStarts(), 0);
    EXPECT_FALSE(app.runtimeController()->hasStarted());
    // The first frame already shows the model's derived state.
    EXPECT_EQ(app.presenter().status(), app.model()->protectionStatus());
}

// The icon exists before build(); the position is expected right after will-finish, but the name
// only after the turn that follows did-finish.
TEST(LaunchBootstrap, TheStatusItemIsSeededBeforeLaunchAndNamedAfterIt) {
    ApplicationFixture f;
    auto icon = f.statusBar->add(std::nullopt);
    auto& app = f.build();
    app.applicationWillFinishLaunching();
    EXPECT_EQ(f.h.defaults->number("NSStatusItem Preferred Position Velunor"), 400.0);
    app.applicationDidFinishLaunching();
    EXPECT_EQ(icon->autosaveName(), std::nullopt);  // not in the turn that finished launching
    f.h.runMain();
    EXPECT_EQ(icon->autosaveName(), "Velunor");
}

// The section factory given by the bridge must parent the widget it builds to the one passed in.
TEST(LaunchBootstrap, AutomationShowsItsStatusLineAndSettingsSectionThroughTheBridge) {
    ApplicationFixture f;
    auto& app = f.build();
    EXPECT_EQ(app.featureBridge()->menuStatusText(), app.automation()->statusText());
    ASSERT_TRUE(app.featureBridge()->settingsSection());
    QWidget parent;
    auto* section = app.featureBridge()->settingsSection()(&parent);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->parent(), &parent);
}

}  // namespace
}  // namespace velunor
