// What the model's observers see: one notification per publication, sent once the status snapshot,
// the trust snapshot and the result text are all in place.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/model_harness.h"

using namespace velunor;
using namespace velunor::testing;
using namespace std::chrono_literals;

namespace {

// Checks, at every notification, that what is published is what the model's state derives, and
// keeps the result text each notification found.
struct NotificationsTest : ::testing::Test {
    ModelHarness h;
    std::vector<std::string> messages;
    ObservationToken token;

    VelunorModel& buildAndObserve() {
        auto& model = h.build();
        token = model.observe([this, &model] {
            messages.push_back(model.transientMessage());
            const auto& status = model.protectionStatus();
            const auto& trust = model.trustSnapshot();
            EXPECT_EQ(status, inside(model).makeProtectionStatusSnapshot());
            EXPECT_EQ(trust, inside(model).makeTrustSnapshot());
            EXPECT_EQ(trust.serviceDiagnostic, status.protectionServiceDiagnostic);
            EXPECT_EQ(trust.presentationState, status.presentationState);
        });
        return model;
    }
};

TEST_F(NotificationsTest, ObserversNeverSeeSnapshotsThatDisagree) {
    // Not installed at first: every published value changes on the way to an active hold and back.
    h.installer->setStatus(FakeProtectionServiceInstaller::absent());
    h.client->setInstalled(false);
    h.installer->setOnInstall([&] { h.client->setInstalled(true); });
    auto& model = buildAndObserve();
    h.run(model.refresh());
    h.run(model.repairProtection());
    h.run(model.setCameraPrivacy(true, PrivacyActionSource::menu()));
    h.run(model.setMicrophoneMuted(true, PrivacyActionSource::menu()));
    h.run(model.restoreAllAccess(PrivacyActionSource::menu(), true));
    EXPECT_EQ(model.protectionStatus().presentationState, ProtectionPresentationState::ready);
    EXPECT_GT(messages.size(), 5u);
}

TEST_F(NotificationsTest, OnePublicationIsOneNotification) {
    auto& model = buildAndObserve();
    model.publishStatus();
    EXPECT_TRUE(messages.empty());  // nothing changed
    model.publishStatus(true);
    EXPECT_EQ(messages.size(), 1u);

    // The camera goes away: both snapshots change, still one notification.
    h.run(model.refresh());
    messages.clear();
    const auto statusBefore = model.protectionStatus();
    const auto trustBefore = model.trustSnapshot();
    inside(model).applyDetectionResult(DetectionResult{});
    ASSERT_NE(model.protectionStatus(), statusBefore);
    ASSERT_NE(model.trustSnapshot(), trustBefore);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(NotificationsTest, ANewResultTextAloneNotifies) {
    auto& model = buildAndObserve();
    h.run(model.refresh());
    const auto status = model.protectionStatus();
    const auto trust = model.trustSnapshot();

    // A manual refresh that finds nothing new still tells the user it ran.
    messages.clear();
    h.run(model.refreshNow());
    EXPECT_EQ(model.protectionStatus(), status);
    EXPECT_EQ(model.trustSnapshot(), trust);
    EXPECT_EQ(messages, std::vector<std::string>{"Refreshed."});

    // What automation writes when it snoozes; the same text again is no news.
    messages.clear();
    model.setTransientMessage("Automation snoozed until the active app quits.");
    model.setTransientMessage("Automation snoozed until the active app quits.");
    model.publishStatus();
    EXPECT_EQ(messages, std::vector<std::string>{"Automation snoozed until the active app quits."});
}

TEST_F(NotificationsTest, AnObserverMayUnsubscribeAndCallBackIntoTheModel) {
    auto& model = h.build();
    int calls = 0;
    ObservationToken once;
    once = model.observe([&] {
        ++calls;
        once.reset();
        model.publishStatus();  // nothing new: no nested notification
    });
    model.setTransientMessage("Camera on.");
    model.setTransientMessage("Camera off.");
    EXPECT_EQ(calls, 1);
}

}  // namespace
