/*
 * Keeps setup's own exit statuses in one static table and looks rows up by number or by
 * enumerator. findSetupExitStatus scans the table in order and hands back a pointer into it, valid
 * for the whole program. setupExitStatus turns a missing row into a logic_error, and exitCommand
 * builds a script's final shell line from the row it finds.
 */
#include "app/service/setup_exit_status.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace velunor {
namespace {

// There is one row for each of the nine enumerators; only jobDisabled is marked as shared with
// failing commands, since its status is 1.
constexpr std::array kStatuses{
    SetupExitStatus{SetupExit::success,
                    "Launchd runs the installed daemon from the installed job file, or, after a removal, nothing of "
                    "the service is left."},
    SetupExitStatus{SetupExit::jobDisabled,
                    "Launchd lists the job as disabled: the new daemon and job file are in place and the job is "
                    "loaded, but launchd may not run it.",
                    true},
    SetupExitStatus{SetupExit::bootstrapFailed,
                    "Launchd did not load the job: the new daemon and job file are in place, and no daemon of the "
                    "service runs."},
    SetupExitStatus{SetupExit::kickstartFailed,
                    "The new daemon and job file are in place, but launchd could not start the job afresh: the "
                    "daemon that runs, if any, may still be the old one."},
    SetupExitStatus{SetupExit::stagedCopyMismatch,
                    "The copy of the app's daemon was not what the app had read, so nothing was installed: the "
                    "installed daemon and job file are as they were, and whatever ran before runs on."},
    SetupExitStatus{SetupExit::refused, "Nothing was changed."},
    SetupExitStatus{SetupExit::removalKeptTheJob,
                    "Launchd may still hold the job, so the service was not removed: its daemon, job file and log "
                    "were kept, and a daemon that runs goes on from them."},
    SetupExitStatus{SetupExit::upgradeKeptTheOldJob,
                    "The daemon file was already replaced by the new one, but launchd may still hold the old job: "
                    "the daemon it runs is the old program until it restarts, then the new file under the old job "
                    "definition, and the new job file was not put in place."},
    SetupExitStatus{SetupExit::scriptUnreadable, "The root shell could not read the script, so nothing ran."},
};

}  // namespace

std::span<const SetupExitStatus> setupExitStatuses() { return kStatuses; }

const SetupExitStatus* findSetupExitStatus(int status) {
    const auto found =
        std::find_if(kStatuses.begin(), kStatuses.end(), [&](const auto& row) { return row.status() == status; });
    // A status such as 2 or 126 has no row and gives null.
    return found == kStatuses.end() ? nullptr : &*found;
}

const SetupExitStatus& setupExitStatus(SetupExit exit) {
    const auto* row = findSetupExitStatus(static_cast<int>(exit));
    // Reached only for an enumerator added without a row; each current one has a row.
    if (row == nullptr) throw std::logic_error("setup exit status without a row: " + std::to_string(int(exit)));
    return *row;
}

// kickstartFailed gives "exit 43"; going through the table throws for an enumerator without a row
// rather than emitting a status nothing describes.
std::string exitCommand(SetupExit exit) { return "exit " + std::to_string(setupExitStatus(exit).status()); }

}  // namespace velunor
