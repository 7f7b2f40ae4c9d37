// velunorctl: one command per run against the daemon, its answer as one JSON line.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/protection_service_client.h"

namespace velunor {

class CLIError : public std::runtime_error {
public:
    enum class Kind { missingArgument, unsupportedCamera, noResolvedTargets };

    static CLIError missingArgument(const std::string& text) { return {Kind::missingArgument, text}; }
    static CLIError unsupportedCamera(const std::string& text) { return {Kind::unsupportedCamera, text}; }
    static CLIError noResolvedTargets() {
        return {Kind::noResolvedTargets, "No built-in camera targets were resolved."};
    }

    Kind kind() const { return kind_; }

private:
    CLIError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

inline constexpr int exitUsage = 64;
inline constexpr const char* usageLine =
    "usage: velunorctl [status|detect|hold-built-in|release|restore|renew <lease-id>|mute|unmute]";

// The hold request for the daemon's selected built-in camera; throws CLIError.
HoldRequest makeBuiltInHoldRequest(const DetectionResult& detection);

// Where the tool's text goes, written at once; false when not all of it could be written.
using ToolOutput = std::function<bool(std::string_view)>;

// Runs the command named by `arguments` (without the program path) and returns the exit status.
// Only the answer's JSON line goes to `out`; errors and usage go to `err`.
int runCommand(const std::vector<std::string>& arguments, ControlToolClient& client, const ToolOutput& out,
               const ToolOutput& err);

}  // namespace velunor
