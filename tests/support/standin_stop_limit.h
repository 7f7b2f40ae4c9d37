// How long a test lets a stand-in host's stop take.
#pragma once

namespace velunor::standin::testing {

// The stop tool bounds itself: launchd's orderly shutdown (up to 15 s), then a kill (7 s more). A test's
// limit above that only ends a hang, so a slow stop on a busy machine is not taken for a failed one.
inline constexpr int kStandinStopSeconds = 60;

}  // namespace velunor::standin::testing
