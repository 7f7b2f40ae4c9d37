// Tests that need root skip without it, except in CI (the environment variable CI set), which runs
// as root: there a skip for want of root would hide a test that never ran, so it fails instead.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline bool velunorTestsRunInCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// In a test body or fixture set-up: skips (or, in CI, fails) the test unless it runs as root. An
// optional text says why root is needed.
#define VELUNOR_REQUIRE_ROOT(...)                                                                                  \
    do {                                                                                                           \
        if (::geteuid() != 0) {                                                                                    \
            const std::string velunorWhy = std::string("needs root") __VA_OPT__(+": " + std::string(__VA_ARGS__)); \
            if (::velunorTestsRunInCI()) FAIL() << velunorWhy << ", and CI runs as root";                          \
            GTEST_SKIP() << velunorWhy;                                                                            \
        }                                                                                                          \
    } while (false)
