// The critically damped spring of the panels' transitions as a pure function of time.
#include "app/ui/kit/spring_motion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velunor::testing {
namespace {

TEST(SpringMotionTest, FollowsTheCriticallyDampedFormula) {
    const qreal response = springResponseSeconds;
    const qreal omega = 2 * M_PI / response;
    struct Row {
        qreal omegaTimesT, expected;
    };
    // 1 - (1 + w t) e^(-w t)
    for (const Row& row : {Row{0, 0}, Row{1, 1 - 2 / std::exp(1.0)}, Row{2, 1 - 3 * std::exp(-2.0)},
                           Row{2 * M_PI, 1 - (1 + 2 * M_PI) * std::exp(-2 * M_PI)}}) {
        SCOPED_TRACE(row.omegaTimesT);
        EXPECT_NEAR(criticallyDampedSpring(row.omegaTimesT / omega, response), row.expected, 1e-12);
    }
    EXPECT_NEAR(criticallyDampedSpring(response, response), 0.98640, 1e-5);
    EXPECT_EQ(criticallyDampedSpring(-0.1, response), 0);
}

TEST(SpringMotionTest, TheEasingRisesWithoutOvershootAndEndsSettled) {
    EXPECT_EQ(springEasing(0), 0);
    EXPECT_EQ(springEasing(1), 1);
    qreal previous = 0;
    for (int step = 1; step <= 1000; ++step) {
        const qreal value = springEasing(step / 1000.0);
        EXPECT_GE(value, previous) << step;
        EXPECT_LE(value, 1) << step;
        previous = value;
    }
    // It starts from rest and has come to rest at the end: the duration holds the whole spring.
    EXPECT_LT(springEasing(0.01), 0.01);
    EXPECT_GT(criticallyDampedSpring(springSettleMilliseconds / 1000.0, springResponseSeconds), 0.9997);
    EXPECT_GT(springEasing(0.99), 0.9999);
    // Half-way in time the spring is far past half-way: most of the motion comes early.
    EXPECT_GT(springEasing(0.5), 0.95);
}

}  // namespace
}  // namespace velunor::testing
