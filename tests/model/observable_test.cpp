#include <gtest/gtest.h>

#include <string>

#include "app/model/observable.h"

using namespace velunor;

namespace {

// The model's result text is a published value: a change of it alone reaches the observers.
TEST(PublishedTest, AChangedValueAloneNotifiesAnEqualOneDoesNot) {
    ChangeNotifier notifier;
    Published<std::string> transientMessage(notifier, "Ready.");
    int notifications = 0;
    std::string seen;
    auto token = notifier.observe([&] {
        ++notifications;
        seen = transientMessage.get();
    });

    EXPECT_TRUE(transientMessage.set("Refreshed."));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(seen, "Refreshed.");  // observers run after the change
    EXPECT_FALSE(transientMessage.set("Refreshed."));
    EXPECT_EQ(notifications, 1);
    transientMessage = "Camera on.";
    EXPECT_EQ(notifications, 2);

    token.reset();
    transientMessage = "Camera off.";
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(notifier.observerCount(), 0u);
}

TEST(PublishedTest, ObserversMayStopObservingWhileNotified) {
    ChangeNotifier notifier;
    Published<int> value(notifier, 0);
    int first = 0, second = 0;
    ObservationToken secondToken;
    auto firstToken = notifier.observe([&] {
        ++first;
        secondToken.reset();
    });
    secondToken = notifier.observe([&] { ++second; });
    value = 1;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    value = 2;
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
}

}  // namespace
