// The controller over the application's protection model (with a fake protection service): the
// requests reach the service, manual changes snooze, and a launch during a user's action still
// gets its protection once that action ends.
#include <gtest/gtest.h>

#include "tests/automation/automation_fakes.h"
#include "tests/support/model_harness.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using testing::FakeWorkspace;
using testing::makeRule;
using testing::ModelHarness;
using testing::ServiceCall;

// Fixture that builds the harness's model, stores one FaceTime rule in the in-memory defaults,
// then makes and starts the controller on the harness's main executor.
class AutomationWithModel : public ::testing::Test {
protected:
    void SetUp() override {
        model = &m.build();
        AutomationFeatureController::Environment environment;
        environment.mainExecutor = &m.main;
        // Reads m.date at each call rather than copying it once, so the controller sees the
        // harness's current date.
        environment.currentDate = [this] { return m.date; };
        environment.collationLocale = "en_US";
        // The rule is written before the controller is made and started, so it is already in the
        // defaults when start() runs.
        defaults->set(AutomationRuleStore::preferencesKey,
                      platform::DefaultsData{encodeAutomationPreferences({{faceTime}})});
        controller = AutomationFeatureController::make(std::make_shared<VelunorAutomationModel>(m.model), defaults,
                                                       workspace, std::move(environment));
        controller->start();
        // Runs the work that start() queued before any test launches an app.
        m.settle();
    }

    ModelHarness m;
    VelunorModel* model = nullptr;
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<platform::InMemoryUserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    AutomationRule faceTime = makeRule("FaceTime", "com.apple.FaceTime");
    std::shared_ptr<AutomationFeatureController> controller;
};

TEST_F(AutomationWithModel, LaunchAndQuitDriveTheServiceAndAManualChangeSnoozes) {
    workspace->launch(faceTime.bundleIdentifier);
    m.settle();
    EXPECT_EQ(m.client->controlCalls(), (std::vector<ServiceCall>{ServiceCall::hold, ServiceCall::muteMic}));
    EXPECT_TRUE(model->isHolding());
    EXPECT_TRUE(model->holdState().micMuted);

    // The menu source marks this change as manual; unmuting while FaceTime's hold is active is
    // what snoozes automation.
    m.start(model->setMicrophoneMuted(false, PrivacyActionSource::menu()));
    EXPECT_EQ(controller->statusText(), "Automation is snoozed until the active app quits.");
    EXPECT_EQ(model->transientMessage(), "Automation snoozed until the active app quits.");

    workspace->quit(faceTime.bundleIdentifier);
    // One second on the harness clock lets the work that follows the quit finish before the hold
    // is checked.
    m.advance(1s);
    EXPECT_FALSE(model->isHolding());
    EXPECT_FALSE(model->holdState().micMuted);
    EXPECT_EQ(controller->statusText(), std::nullopt);
}

TEST_F(AutomationWithModel, LaunchDuringAUsersActionIsAppliedWhenTheActionEnds) {
    m.adopt(ModelHarness::heldState());  // camera privacy on by hand
    // The release stays unfinished through its settle pause, and the launch below lands inside
    // that window.
    auto release = m.start(model->setCameraPrivacy(false, PrivacyActionSource::menu()));
    ASSERT_FALSE(release.isDone());  // busy through the settle pause after the release
    workspace->launch(faceTime.bundleIdentifier);
    m.settle();
    // The status already names FaceTime, yet no hold is applied while the user's release is still
    // running.
    EXPECT_EQ(controller->statusText(), "Camera and microphone are controlled by FaceTime.");
    EXPECT_FALSE(model->isHolding());

    // Once this second passes, the release ends and the hold waiting behind it is applied,
    // microphone mute included.
    m.advance(1s);
    EXPECT_TRUE(release.isDone());
    EXPECT_TRUE(model->isHolding());
    EXPECT_TRUE(model->holdState().micMuted);
}

}  // namespace
}  // namespace velunor
