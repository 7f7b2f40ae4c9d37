#pragma once

#include <cstdint>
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
ProcessRunResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                            double timeout);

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
