#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velunor {

// What one tool run produced. A run counts as successful only when !timedOut and
// terminationStatus == 0; callers check exactly that before parsing stdout.
struct ProcessRunResult {
    // Exit status, or the signal number for a child ended by a signal;
    // -1 when the tool could not be started or ran into the time limit.
    int32_t terminationStatus = -1;
    std::string stdout;  // UTF-8; empty when the bytes were not valid UTF-8
    std::string stderr;  // likewise, or a fixed message on launch failure / a child that would not die
    bool timedOut = false;
};

// Runs `executable` (an absolute path, no search path, no shell) with `arguments`, collecting
// both output streams while it runs. On timeout: SIGTERM, up to 0.2 s, SIGKILL, up to 0.2 s.
// Blocks for at most timeout + 0.4 s plus a bounded final read of what is already in the pipes;
// a grandchild that keeps the pipes open does not extend the wait. Never throws.
// The child inherits the environment, working directory and standard input, starts with default
// signal dispositions and an empty signal mask, and gets no descriptor other than 0, 1 and 2.
ProcessRunResult runProcess(const std::string& executable, const std::vector<std::string>& arguments, double timeout);

// One run with every choice spelled out; the defaults are those of the three-argument runProcess.
struct ProcessRunRequest {
    std::string executable;  // an absolute path; no search path, no shell
    std::vector<std::string> arguments;
    std::chrono::duration<double> timeout{0};
    // Written to the child's standard input, which is closed after the last byte (at once when
    // empty); without it the child inherits this process's standard input.
    std::optional<std::string> standardInput;
    // After the time limit: SIGTERM, up to terminateGrace, SIGKILL, up to killGrace.
    std::chrono::duration<double> terminateGrace{0.2};
    std::chrono::duration<double> killGrace{0.2};
    // The child leads a process group of its own and the signals go to the whole group, so that
    // what it started ends with it.
    bool ownProcessGroup = false;
    // Bytes kept of each output stream; the rest is still read, so the child never stalls on it.
    size_t outputLimit = std::numeric_limits<size_t>::max();
    // The child's whole environment ("NAME=value" entries); without it the child inherits this
    // process's.
    std::optional<std::vector<std::string>> environment;
    // The clock the time limit and the two graces are measured on; the steady clock when empty.
    // Another clock is looked at every few milliseconds while the child runs, so it may jump.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// What a run produced, before any interpretation.
struct ProcessRunOutput {
    // An errno value when the child could not be started; nothing else is set then.
    int launchError = 0;
    // As in ProcessRunResult: -1 after the time limit.
    int32_t terminationStatus = -1;
    bool timedOut = false;
    // Still alive after SIGKILL and killGrace: left to a background reaper, outputs empty.
    bool abandoned = false;
    std::string standardOutput;  // the bytes as written, up to outputLimit
    std::string standardError;
};

// Runs the request with the same guarantees as the three-argument form, which is built on it:
// bounded waits, default signal dispositions and an empty mask, no descriptor beyond 0..2.
// A reader that closes its standard input early does not raise SIGPIPE here. Never throws.
ProcessRunOutput runProcess(const ProcessRunRequest& request);

// The seam through which inspection and control run tools, so that tests can answer with
// canned results. Implementations must be callable from several threads at once.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual ProcessRunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                                 double timeout) const = 0;
};

// The runner that really starts processes (runProcess above).
class SystemProcessRunner final : public ProcessRunner {
public:
    ProcessRunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                         double timeout) const override;
};

// Process-wide SystemProcessRunner.
const ProcessRunner& systemProcessRunner();

}  // namespace velunor
