// Runs one system tool for the diagnostics report: a hard time limit, a cap on the output kept, and
// both output streams handed back as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velunor {

struct DiagnosticsProcessResult {
    int32_t terminationStatus = -1;  // -1 when the launch failed or the time limit was reached
    std::string stdout;              // the kept output, with U+FFFD for bytes that are not UTF-8
    std::string stderr;              // likewise; on a launch failure the reason
    bool timedOut = false;           // the first wait reached its deadline
    int64_t durationMilliseconds = 0;

    bool operator==(const DiagnosticsProcessResult&) const = default;
};

class DiagnosticsProcessRunning {
public:
    virtual ~DiagnosticsProcessRunning() = default;
    // Blocks the calling thread (never the main one) for at most max(timeout, 0.01) + 0.5 seconds
    // of waiting; never throws. Keeps the first max(outputLimit, 0) bytes of each stream; the rest
    // is read and dropped, so a talkative child never stalls on a full pipe.
    virtual DiagnosticsProcessResult run(const std::filesystem::path& executableURL,
                                         const std::vector<std::string>& arguments, double timeout,
                                         int64_t outputLimit) const = 0;
};

// The child inherits the environment, working directory and standard input. One thread reads both
// streams while it waits, so each stream keeps its bytes in arrival order. After the time limit:
// SIGTERM, up to 0.25 s, SIGKILL, up to 0.25 s; the child is signalled through its pidfd and always
// reaped, here or by a background reaper when it outlives the last wait.
class DiagnosticsProcessRunner final : public DiagnosticsProcessRunning {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The time limit, the graces and the duration are measured on `clock` (the steady clock when empty).
    explicit DiagnosticsProcessRunner(Clock clock = {}) : clock_(std::move(clock)) {}

    DiagnosticsProcessResult run(const std::filesystem::path& executableURL, const std::vector<std::string>& arguments,
                                 double timeout, int64_t outputLimit) const override;

private:
    std::chrono::steady_clock::time_point now() const;

    Clock clock_;
};

}  // namespace velunor
