// Tests that need root skip without it, except in CI (the environment variable CI set), which runs
// as root: there a skip for want of root would hide a test that never ran, so it fails instead.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

inline bool velunorTestsRunInCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// In a test body or fixture set-up: skips (or, in CI, fails) the test unless it runs as root.
#define VELUNOR_REQUIRE_ROOT(why)                                                     \
    do {                                                                              \
        if (::geteuid() != 0) {                                                       \
            if (::velunorTestsRunInCI()) FAIL() << "needs root, as in CI: " << (why); \
            GTEST_SKIP() << (why);                                                    \
        }                                                                             \
    } while (false)
