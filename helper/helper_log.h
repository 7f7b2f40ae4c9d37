#pragma once

#include <string_view>

namespace velunor {

// The daemon's one log: "[VelunorHelper] " + message + "\n" on standard error.
// Each call hands the whole line to the kernel in a single write, so lines from
// different threads never mix; it never fails and never throws.
void helperLog(std::string_view message);

}  // namespace velunor
