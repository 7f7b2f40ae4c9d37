// A runner for tests that read what a stand-in host's tools answer, not how fast they answer.
#pragma once

#include <algorithm>

#include "platform/process_runner.h"

namespace velunor::testing {

// Runs as the system runner does, but gives every tool at least `patience` seconds: a sanitizer build
// of the stand-in's launchctl or pgrep can take longer than the product's own limit when the machine
// is busy, and these tests are about the answer. The product's limits are tested with fakes; the
// patience still ends a tool that hangs.
class PatientProcessRunner final : public ProcessRunner {
public:
    explicit PatientProcessRunner(double patience = 30.0) : patience_(patience) {}
    ProcessRunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                         double timeout) const override {
        return systemProcessRunner().run(executable, arguments, std::max(timeout, patience_));
    }

private:
    double patience_;
};

// Process-wide, for collaborators that keep a reference to their runner.
inline const ProcessRunner& patientProcessRunner() {
    static const PatientProcessRunner runner;
    return runner;
}

}  // namespace velunor::testing
