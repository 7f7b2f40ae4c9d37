/*
 * Checks that ModelPresenter turns the model's publications into Qt signals only on a later
 * event-loop turn, with at most one of each signal per turn and only for values that differ. Each
 * PresenterFixture builds a model through the harness, counts the model's own publications, and
 * records emitted signal names in order. A test can then compare how often the model published
 * with what reached the listeners after nextTurn.
 */
#include "app/shell/model_presenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/model_harness.h"

namespace velunor {
namespace {

using testing::ModelHarness;

struct PresenterFixture {
    ModelHarness h;
    // model refers into h, and members are built in declaration order, so h must stay declared
    // above model and presenter.
    VelunorModel& model = h.build();
    ModelPresenter presenter{h.model};
    std::vector<std::string> emitted;
    int notifications = 0;
    // Held for the fixture's life and counts every publication, so a test can show the model did
    // publish even where no signal follows.
    ObservationToken counting = observeModelPublications(model, [this] { ++notifications; });

    PresenterFixture() {
        QObject::connect(&presenter, &ModelPresenter::statusChanged, [this] {
            // Every copy of this turn is already taken when the first signal arrives.
            EXPECT_EQ(presenter.message(), model.transientMessage());
            emitted.push_back("status");
        });
        QObject::connect(&presenter, &ModelPresenter::trustChanged, [this] { emitted.push_back("trust"); });
        QObject::connect(&presenter, &ModelPresenter::messageChanged, [this] { emitted.push_back("message"); });
    }
    // One processEvents call runs the presenter's queued update; the tests show signals appear
    // only after this call.
    void nextTurn() { QCoreApplication::processEvents(); }
};

TEST(ModelPresenter, OneEmissionPerTurnAfterTheModelsCallbacks) {
    PresenterFixture f;
    f.h.run(f.model.setMicrophoneMuted(true, PrivacyActionSource::menu()));
    ASSERT_GT(f.notifications, 1);   // busy, then the outcome
    EXPECT_TRUE(f.emitted.empty());  // nothing inside the model's callback
    f.nextTurn();
    EXPECT_EQ(std::count(f.emitted.begin(), f.emitted.end(), "status"), 1);
    EXPECT_EQ(std::count(f.emitted.begin(), f.emitted.end(), "message"), 1);
    // A mute may or may not change the trust snapshot, so zero or one trust signal is accepted.
    EXPECT_LE(std::count(f.emitted.begin(), f.emitted.end(), "trust"), 1);
    EXPECT_EQ(f.presenter.status(), f.model.protectionStatus());
    EXPECT_EQ(f.presenter.trust(), f.model.trustSnapshot());
    EXPECT_EQ(f.presenter.message(), "Microphone muted.");

    f.emitted.clear();
    f.h.run(f.model.setMicrophoneMuted(false, PrivacyActionSource::menu()));
    f.nextTurn();
    EXPECT_EQ(std::count(f.emitted.begin(), f.emitted.end(), "status"), 1);
    EXPECT_EQ(f.presenter.message(), "Microphone unmuted.");
}

TEST(ModelPresenter, SignalsOnlyWhatChanged) {
    struct Row {
        std::string name;
        std::string message;  // written before a forced publication; empty: none
        std::vector<std::string> emitted;
    };
    const std::vector<Row> rows = {
        {"nothing new", "", {}},
        {"a new sentence only", "Automation snoozed until the active app quits.", {"message"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PresenterFixture f;
        if (!row.message.empty()) f.model.setTransientMessage(row.message);
        // The forced publication happens whether or not anything changed, so the first row shows
        // that a publication with every value equal yields no signal at all.
        f.model.publishStatus(true);
        ASSERT_GT(f.notifications, 0);
        f.nextTurn();
        EXPECT_EQ(f.emitted, row.emitted);
    }
}

}  // namespace
}  // namespace velunor
