// The texts the installer hands to root: the launchd job property list and the install and
// removal scripts. Every value placed into a script is one literal shell word, and every path is
// checked before a script may touch it: here, and again by the script itself as root, against the
// product's own places, before it changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/service/installer_types.h"

namespace velunor {

// One shell word that zsh (and any POSIX shell) takes literally, whatever the text holds.
std::string shellQuote(std::string_view text);

// The zsh function `root_only PATH` that both scripts check with, as root, before they change
// anything: true when PATH (a regular file or a directory, absolute and normalised) and every
// directory above it belong to root and no one else can change them; the rule of identity notes
// (platform/code_identity.h) in the scripts' own words. Needs the zstat builtin of zsh/stat.
std::string rootOnlyFunction();

// Text safe inside an XML element or attribute.
std::string xmlEscape(std::string_view text);

// Why a configured path must not reach rm -rf, chown or install, or nothing when it may: it must
// be absolute and normalised (no empty, "." or ".." component, no trailing slash), free of control
// characters, and not a system directory.
std::optional<std::string> unsafePathReason(std::string_view path);

// Throws BlessInstallerError::unsafeConfiguration naming the first unsafe value: a path, the
// label or Mach service name (empty, control characters, or a "/" in the label), or an executable
// name that is not a plain file name.
void validateInstallIdentity(const HelperInstallIdentity& identity);

// Throws BlessInstallerError::unsafeConfiguration naming the first of the label and the four paths
// that is not the one `places` fixes for the current installation.
void requireExpectedPlaces(const HelperInstallIdentity& identity, const HelperInstallPlaces& places);

// The job property list: Label, MachServices, ProgramArguments, RunAtLoad, KeepAlive and both
// output paths, four spaces per level, no line feed at the end.
std::string makeLaunchdPlist(const HelperInstallIdentity& identity, const std::string& programPath);

// What root runs besides the system's own commands: launchd's control tool and the variables
// (name, directory) its tools need to find this system. The scripts run none of it, and change
// nothing, unless it and every directory above it belong to root and no one else can change them.
struct ScriptTools {
    std::string launchctlPath;
    std::vector<std::pair<std::string, std::string>> environment;
};

struct InstallScriptInputs {
    std::string sourcePath;    // the daemon executable inside the application bundle
    std::string sourceSHA256;  // lower-case hex digest of its contents, as the application read them
    std::string launchdPlist;  // written into place by the script itself
    HelperInstallIdentity identity;
    // The labels and paths the script may act on; its legacy identities are the ones cleaned up.
    HelperInstallPlaces places;
    std::string requestsDirectoryPath;
    std::string responsesDirectoryPath;
    ScriptTools tools;
    // launchd runs the job by another definition than `launchdPlist`: it is booted out and bootstrapped
    // again even when its file stays the same, which would otherwise only restart it.
    bool reloadJob = false;
};

// Both scripts exit with the statuses of setup_exit_status.h (what each means is there), or with
// the status of the command that failed.
std::string makeInstallScript(const InstallScriptInputs& inputs);

std::string makeUninstallScript(const HelperInstallIdentity& identity, const HelperInstallPlaces& places,
                                const ScriptTools& tools);

std::string makeLegacyCleanupLines(const HelperInstallIdentity& legacy, const std::string& currentLabel);
std::string makeLegacyCleanupScript(const std::vector<HelperInstallIdentity>& legacyIdentities,
                                    const std::string& currentLabel);

}  // namespace velunor
