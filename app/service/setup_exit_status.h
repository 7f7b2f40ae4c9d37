// The statuses that setup ends with on purpose: the install and removal scripts, and the root shell
// that reads a script before it runs it. Each comes with what is true of the installation when a run
// ends with it. The scripts exit through this table and the installer's error texts describe a status
// from it, so what a script exits with and what the application says of it cannot drift apart.
//
// Any other status is that of a command that failed (the scripts run with errexit), or that of the
// final "launchctl print" of an install when launchd does not know the job by then.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velunor {

enum class SetupExit : int {
    success = 0,
    jobDisabled = 1,
    bootstrapFailed = 42,
    kickstartFailed = 43,
    stagedCopyMismatch = 44,
    refused = 45,
    removalKeptTheJob = 46,
    upgradeKeptTheOldJob = 47,
    scriptUnreadable = 125,
};

struct SetupExitStatus {
    SetupExit exit;
    // What holds when a run ends with it, as one or more sentences.
    std::string_view meaning;
    // Also the status that most failing commands end a script with, so the status alone does not
    // tell which happened: the script's own message does.
    bool sharedWithCommands = false;

    int status() const { return static_cast<int>(exit); }
};

std::span<const SetupExitStatus> setupExitStatuses();
// The row of a status, or nothing for one that is not setup's own.
const SetupExitStatus* findSetupExitStatus(int status);
const SetupExitStatus& setupExitStatus(SetupExit exit);

// The shell command that ends a script with the status: "exit 42".
std::string exitCommand(SetupExit exit);

}  // namespace velunor
