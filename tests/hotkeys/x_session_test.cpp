// The tests' own X server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <thread>

#include "tests/hotkeys/x_session.h"

namespace velunor::testing {
namespace {

// Tools come and go on a test's display all the time; one that connects just as the last other
// client leaves must still get in.
TEST(XvfbDisplay, AClientConnectingAsTheLastOneLeavesGetsIn) {
    XvfbDisplay display;
    if (!display.unavailable().empty()) GTEST_SKIP() << display.unavailable();
    std::atomic<bool> done{false};
    std::thread comingAndGoing([&] {
        while (!done) xcb_disconnect(xcb_connect(display.name().c_str(), nullptr));
    });
    constexpr int kTries = 200;
    int turnedAway = 0;
    for (int i = 0; i < kTries; ++i) {
        xcb_connection_t* connection = xcb_connect(display.name().c_str(), nullptr);
        if (xcb_connection_has_error(connection)) ++turnedAway;
        xcb_disconnect(connection);
    }
    done = true;
    comingAndGoing.join();
    EXPECT_EQ(turnedAway, 0) << "of " << kTries << " connections";
}

}  // namespace
}  // namespace velunor::testing
