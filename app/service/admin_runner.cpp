#include "app/service/admin_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/service/helper_scripts.h"
#include "app/service/setup_exit_status.h"
#include "platform/process_runner.h"
#include "platform/transport_frames.h"

namespace velunor {
namespace {

// Printed by the root shell before it reads the script: its presence tells a status of the
// script apart from pkexec's own 126 and 127.
constexpr std::string_view kStartedMarker = "velunor-admin-script-started";
constexpr size_t kOutputCap = 1 << 20;

// All that pkexec, or the root shell when the caller is root already, is started with. pkexec finds
// the authentication agent through the caller's process and session, not through its environment,
// and the script names what it needs itself.
const std::vector<std::string> kAdministratorEnvironment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};

}  // namespace

PkexecAdministratorRunner::PkexecAdministratorRunner() : PkexecAdministratorRunner(Options{}) {}

PkexecAdministratorRunner::PkexecAdministratorRunner(Options options) : options_(std::move(options)) {
    if (!options_.runningAsRoot) options_.runningAsRoot = [] { return ::geteuid() == 0; };
}

std::string administratorLauncher(const std::string& zshPath) {
    // The root shell announces itself, takes the whole script from standard input, detaches from it
    // and runs the script as its own shell, named after the script.
    return "print -r -- " + std::string(kStartedMarker) + "; script=$(</dev/stdin) || " +
           exitCommand(SetupExit::scriptUnreadable) + "; exec </dev/null; exec " + shellQuote(zshPath) +
           " -f -c \"$script\" \"$0\"";
}

AdministratorRunResult PkexecAdministratorRunner::runAsAdministrator(const std::string& scriptName,
                                                                     const std::string& scriptText) {
    const std::string launcher = administratorLauncher(options_.zshPath);
    const bool direct = options_.runningAsRoot();
    ProcessRunRequest request;
    request.executable = direct ? options_.zshPath : options_.pkexecPath;
    if (!direct) request.arguments.push_back(options_.zshPath);
    request.arguments.insert(request.arguments.end(), {"-f", "-c", launcher, scriptName});
    request.timeout = options_.timeLimit;
    request.standardInput = scriptText;
    request.terminateGrace = options_.terminateGrace;
    request.killGrace = options_.terminateGrace;
    // Only the direct run gets a group of its own, so the script's own children end with it:
    // pkexec may need the terminal's foreground group to ask for a password there, and its root
    // child refuses our signals anyway.
    request.ownProcessGroup = direct;
    request.outputLimit = kOutputCap;
    request.environment = kAdministratorEnvironment;
    request.clock = options_.clock;

    ProcessRunOutput output = runProcess(request);
    if (output.launchError != 0)
        throw std::system_error(output.launchError, std::generic_category(), request.executable);
    AdministratorRunResult result;
    result.timedOut = output.timedOut;
    if (output.abandoned) return result;
    result.status = output.terminationStatus;
    result.scriptStarted = output.standardOutput.starts_with(std::string(kStartedMarker) + "\n");
    if (platform::isValidUtf8(output.standardError)) result.standardError = std::move(output.standardError);
    return result;
}

BlessInstallerError classifyAdministratorFailureMessage(const std::string& message) {
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto contains = [](const std::string& text, std::string_view part) {
        return text.find(part) != std::string::npos;
    };
    if (contains(lower, "user canceled") || contains(lower, "user cancelled") || contains(message, "(-128)") ||
        contains(message, "(-60005)") || contains(message, "(-60007)") || contains(message, "(-60008)") ||
        contains(lower, "administrator user name or password")) {
        return BlessInstallerError::authorizationFailed(message);
    }
    return BlessInstallerError::installScriptFailed(message);
}

std::optional<BlessInstallerError> administratorRunFailure(const AdministratorRunResult& result) {
    if (result.timedOut) return BlessInstallerError::authorizationTimedOut();
    if (result.status == 0) return std::nullopt;
    if (!result.scriptStarted && result.status == 126) {
        return classifyAdministratorFailureMessage(kAdministratorPromptDismissedMessage);
    }
    if (!result.scriptStarted && result.status == 127) {
        return classifyAdministratorFailureMessage(kAdministratorAuthenticationRefusedMessage);
    }
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = result.standardError.find_first_not_of(blanks);
    // Like osascript, the message ends with the status in parentheses.
    std::string message =
        first == std::string::npos
            ? std::string("Unknown script error.")
            : result.standardError.substr(first, result.standardError.find_last_not_of(blanks) - first + 1) + " (" +
                  std::to_string(result.status) + ")";
    // Then what is left as it stands, for a status that setup alone ends with.
    if (const auto* known = findSetupExitStatus(result.status); known != nullptr && !known->sharedWithCommands) {
        message += " " + std::string(known->meaning);
    }
    return classifyAdministratorFailureMessage(message);
}

void runPrivilegedScript(AdministratorRunning& runner, const std::string& scriptName, const std::string& scriptText) {
    if (auto failure = administratorRunFailure(runner.runAsAdministrator(scriptName, scriptText))) throw *failure;
}

}  // namespace velunor
