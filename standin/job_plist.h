#pragma once

// launchd job property lists: the keys the stand-in launchd understands.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velunor::standin {

// launchd's default wait between SIGTERM and SIGKILL, and the longest ExitTimeOut the stand-in takes:
// every wait here stays bounded (launchd reads 0 as no limit at all).
inline constexpr std::chrono::seconds kDefaultExitTimeout{20};
inline constexpr std::chrono::seconds kMaxExitTimeout{3600};

struct JobSpec {
    std::string label;
    std::string program;  // Program, else the first of ProgramArguments; always absolute
    std::vector<std::string> programArguments;
    bool runAtLoad = false;
    bool keepAlive = false;
    std::vector<std::string> machServices;
    std::string standardOutPath;  // empty: /dev/null
    std::string standardErrorPath;
    std::vector<std::pair<std::string, std::string>> environment;  // EnvironmentVariables, sorted
    std::chrono::seconds exitTimeout = kDefaultExitTimeout;        // ExitTimeOut
};

// A label is usable in "<domain>/<label>" targets and in "\"<label>\" => disabled" lines: printable
// ASCII without space, '/', '"' or '\\', at most 255 characters.
bool isValidLabel(std::string_view label);

// XML or binary property list. Unknown keys are ignored; a known key of the wrong type is an error.
std::optional<JobSpec> parseJobPlist(std::string_view data, std::string& error);

// XML property list with the keys that are set.
std::string makeJobPlist(const JobSpec& job);

}  // namespace velunor::standin
