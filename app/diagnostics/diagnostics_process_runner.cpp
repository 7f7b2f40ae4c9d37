/*
 * Adapts the platform's runProcess to the diagnostics result. run fills a ProcessRunRequest from
 * the path, the arguments, a clamped timeout and the output cap. It passes the raw bytes of both
 * streams through lossy UTF-8 decoding, and it turns a launch error or a thrown exception into a
 * result whose stderr gives the reason. The duration is measured on the same clock around the
 * whole call, so every path records it, failures included.
 */
#include "app/diagnostics/diagnostics_process_runner.h"

#include <chrono>
#include <cstring>

#include "platform/desktop/utf8_text.h"
#include "platform/process_runner.h"

namespace velunor {
namespace {

// Floor for the time limit: a timeout of 0, a negative one or NaN fails the comparison in run and
// becomes 0.01 s, while 5 stays 5.
constexpr double kShortestWait = 0.01;
// Used for both the terminate grace and the kill grace, so the waits after the deadline add at
// most 0.5 s.
constexpr double kSignalGrace = 0.25;

// A supplied clock need not move forward, so a negative difference is reported as 0 rather than as
// a negative duration.
int64_t wholeMilliseconds(std::chrono::steady_clock::duration elapsed) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return milliseconds < 0 ? 0 : milliseconds;
}

std::string errorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // GNU variant: returns the text
}

}  // namespace

std::chrono::steady_clock::time_point DiagnosticsProcessRunner::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

DiagnosticsProcessResult DiagnosticsProcessRunner::run(const std::filesystem::path& executableURL,
                                                       const std::vector<std::string>& arguments, double timeout,
                                                       int64_t outputLimit) const {
    const auto start = now();
    DiagnosticsProcessResult result;
    try {
        ProcessRunRequest request;
        request.executable = executableURL.string();
        request.arguments = arguments;
        request.timeout = std::chrono::duration<double>(timeout > kShortestWait ? timeout : kShortestWait);
        request.terminateGrace = std::chrono::duration<double>(kSignalGrace);
        request.killGrace = std::chrono::duration<double>(kSignalGrace);
        // A limit of zero or below keeps nothing: -5 becomes 0.
        request.outputLimit = outputLimit > 0 ? static_cast<size_t>(outputLimit) : 0;
        // Passing the same clock makes the deadline inside runProcess and the duration measured
        // here agree.
        request.clock = clock_;
        ProcessRunOutput output = runProcess(request);
        if (output.launchError != 0) {
            result.stderr = "Failed to launch " + executableURL.string() + ": " + errorText(output.launchError);
        } else {
            result.timedOut = output.timedOut;
            // A child stopped by the time limit reports -1 whatever status its signal left.
            result.terminationStatus = output.timedOut ? -1 : output.terminationStatus;
            result.stdout = platform::decodeUtf8Lossy(output.standardOutput);
            result.stderr = platform::decodeUtf8Lossy(output.standardError);
        }
    } catch (const std::exception& exception) {
        // Only allocation can fail on the way; report it like a failed launch.
        result = DiagnosticsProcessResult{};
        result.stderr = "Failed to launch " + executableURL.string() + ": " + exception.what();
    }
    result.durationMilliseconds = wholeMilliseconds(now() - start);
    return result;
}

}  // namespace velunor
