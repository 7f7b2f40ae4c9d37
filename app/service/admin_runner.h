// Runs one generated script as root after the administrator approved it. On this platform the
// approval is pkexec's; a caller that already runs as root runs the script directly. The script
// travels as text on the runner's standard input and is never written to a file first; the root
// shell then runs it as one argument, so a script may hold up to 128 KiB. Nothing of the caller's
// environment is handed on: pkexec and the root shell get a fixed one of the runner's own (a system
// PATH and the C locale), and what else the script needs it carries and checks itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/service/installer_types.h"

namespace velunor {

struct AdministratorRunResult {
    // The exit status, or the signal's number for a run ended by a signal; -1 after a time-out.
    int status = -1;
    // No exit within the time limit (administrator prompt and script together).
    bool timedOut = false;
    // The script itself began running as root, so the status is the script's, not the prompt's.
    bool scriptStarted = false;
    // Standard error of the run, empty when it is not UTF-8.
    std::string standardError;
};

class AdministratorRunning {
public:
    virtual ~AdministratorRunning() = default;
    // Runs the script once as root. Throws std::system_error when the runner cannot be started.
    virtual AdministratorRunResult runAsAdministrator(const std::string& scriptName, const std::string& scriptText) = 0;
};

// The command the root shell runs: it reads the script from standard input and runs it with zshPath.
std::string administratorLauncher(const std::string& zshPath);

class PkexecAdministratorRunner final : public AdministratorRunning {
public:
    struct Options {
        std::string pkexecPath = "/usr/bin/pkexec";
        std::string zshPath = "/usr/bin/zsh";
        std::chrono::milliseconds timeLimit{120'000};
        // After the time limit: SIGTERM, this long, SIGKILL, this long again.
        std::chrono::milliseconds terminateGrace{500};
        // Whether the caller already runs as root (then pkexec is skipped); geteuid() == 0 by default.
        std::function<bool()> runningAsRoot;
        // The clock the time limit is measured on; the steady clock when empty.
        std::function<std::chrono::steady_clock::time_point()> clock;
    };

    PkexecAdministratorRunner();
    explicit PkexecAdministratorRunner(Options options);

    AdministratorRunResult runAsAdministrator(const std::string& scriptName, const std::string& scriptText) override;

private:
    Options options_;
};

// The osascript messages a dismissed prompt and a refused authentication stand for.
inline constexpr const char* kAdministratorPromptDismissedMessage = "User canceled. (-128)";
inline constexpr const char* kAdministratorAuthenticationRefusedMessage =
    "The administrator user name or password was incorrect. (-60005)";

// The classification of a failure message: cancelled or refused prompts are authorizationFailed,
// everything else installScriptFailed; the payload is the message unchanged.
BlessInstallerError classifyAdministratorFailureMessage(const std::string& message);

// What a finished run means: nothing for success, else the installer error to throw: the script's
// message and status, and what that status leaves as setup_exit_status.h tells it.
// pkexec answers 126 for a dismissed prompt and 127 for a refused one; those statuses count as
// such only when the script never started.
std::optional<BlessInstallerError> administratorRunFailure(const AdministratorRunResult& result);

// Runs the script and throws what administratorRunFailure finds; std::system_error when the
// runner cannot be started.
void runPrivilegedScript(AdministratorRunning& runner, const std::string& scriptName, const std::string& scriptText);

}  // namespace velunor
