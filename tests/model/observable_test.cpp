/*
 * Exercises ChangeNotifier with its ObservationToken handles and Published values. observe returns
 * a token whose reset or destruction ends that one subscription, and notify calls the observers
 * still subscribed. Published notifies only when set actually changes the value, and only after
 * storing it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/model/observable.h"

using namespace velunor;

namespace {

TEST(ChangeNotifierTest, ATokenEndsItsObservationWhenResetOrDestroyedAndMayOutliveTheNotifier) {
    auto notifier = std::make_unique<ChangeNotifier>();
    int first = 0, second = 0;
    auto firstToken = notifier->observe([&] { ++first; });
    {
        auto secondToken = notifier->observe([&] { ++second; });
        notifier->notify();
    }
    notifier->notify();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);

    firstToken.reset();
    notifier->notify();
    EXPECT_EQ(first, 2);
    // Once both tokens are gone, no observer remains registered.
    EXPECT_EQ(notifier->observerCount(), 0u);

    // A token that outlives its notifier must reset without effect.
    auto late = notifier->observe([] {});
    notifier.reset();
    late.reset();  // nothing left to unsubscribe from
}

TEST(PublishedTest, AChangedValueNotifiesAfterTheChangeAnEqualOneDoesNot) {
    ChangeNotifier notifier;
    Published<std::string> statusText(notifier, "Off");
    int notifications = 0;
    std::string seen;
    // Reading get() inside the observer proves the new value is stored before observers run.
    auto token = notifier.observe([&] {
        ++notifications;
        seen = statusText.get();
    });

    EXPECT_TRUE(statusText.set("Watching"));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(seen, "Watching");
    // Setting an equal value returns false and sends no notification; plain assignment below
    // notifies like set.
    EXPECT_FALSE(statusText.set("Watching"));
    EXPECT_EQ(notifications, 1);
    statusText = "Snoozed";
    EXPECT_EQ(notifications, 2);
}

// The first observer resets the second token during notify, and the second never runs, even in
// that same pass, so notify must cope with observers removed mid-iteration.
TEST(ChangeNotifierTest, ObserversMayStopObservingWhileNotified) {
    ChangeNotifier notifier;
    int first = 0, second = 0;
    ObservationToken secondToken;
    auto firstToken = notifier.observe([&] {
        ++first;
        secondToken.reset();
    });
    secondToken = notifier.observe([&] { ++second; });
    notifier.notify();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    notifier.notify();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
}

}  // namespace
