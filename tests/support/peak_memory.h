// The process's peak resident memory (VmHWM), which a test sets back to what is resident now before
// the step it measures; and whether a sanitizer enlarges what is measured.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace velunor::testing {

// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer shadows every byte: limits of
// memory are widened by this under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long sanitizerMemoryFactor = 5;
#else
inline constexpr long sanitizerMemoryFactor = 1;
#endif

// In KiB; -1 when /proc does not tell.
inline long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Linux resets the peak to the current resident size when "5" is written to clear_refs.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace velunor::testing
