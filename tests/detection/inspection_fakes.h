// Canned tool runs and a hand-driven clock for launchd inspection tests.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_runner.h"
#include "system/launchctl_inspector.h"

namespace velunor::testing {

using platform::FakeMonotonicClock;

struct ToolCall {
    std::string executable;
    std::vector<std::string> arguments;
    double timeout = 0;
    bool operator==(const ToolCall&) const = default;
};

// Answers by executable and arguments; anything not scripted exits 1 with no output, as
// launchctl does for an unknown service and pgrep when nothing matches.
class FakeRunner final : public ProcessRunner {
public:
    ProcessRunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                         double timeout) const override {
        calls.push_back({executable, arguments, timeout});
        auto it = answers_.find({executable, arguments});
        if (it == answers_.end()) return {1, "", "", false};
        return it->second;
    }
    void answer(const std::string& executable, std::vector<std::string> arguments, std::string out, int32_t status = 0,
                bool timedOut = false) {
        answers_[{executable, std::move(arguments)}] = {status, std::move(out), "", timedOut};
    }
    size_t callsTo(const std::vector<std::string>& arguments) const {
        size_t n = 0;
        for (const auto& call : calls)
            if (call.arguments == arguments) ++n;
        return n;
    }
    mutable std::vector<ToolCall> calls;

private:
    std::map<std::pair<std::string, std::vector<std::string>>, ProcessRunResult> answers_;
};

// A domain's listing as launchctl prints it: "<pid> <last exit status> <label>" lines in its services
// block, pid 0 for a service that does not run, and other blocks around it.
inline std::string domainListing(const std::string& domain, const std::vector<std::pair<int, std::string>>& services) {
    std::string text = domain + " = {\n\ttype = system\n\n\tservices = {\n";
    for (const auto& [pid, label] : services) text += "\t\t" + std::to_string(pid) + "      -     \t" + label + "\n";
    return text + "\t}\n\n\tdisabled services = {\n\t\t\"com.apple.cmio.VDCAssistant\" => disabled\n\t}\n}\n";
}

inline const platform::ProcessToolPaths& standinTools() {
    static const platform::ProcessToolPaths tools{"/standin/bin/launchctl", "/usr/bin/pgrep", "",
                                                  "/standin/bin/console-user"};
    return tools;
}

// One inspector over a fake runner, a fake clock and a cache of its own.
struct InspectorRig {
    explicit InspectorRig(platform::ProcessToolPaths tools = standinTools())
        : cache(clock), inspector(runner, clock, std::move(tools), cache) {}
    FakeMonotonicClock clock;
    FakeRunner runner;
    LaunchctlInspectorCache cache;
    LaunchctlInspector inspector;

    const std::string& launchctl() const { return standinTools().launchctl; }
    void pidLine(const std::string& target, const std::string& text) {
        runner.answer(launchctl(), {"print", target}, text);
    }
};

}  // namespace velunor::testing
