// The texts the installer hands to root: the launchd job property list and the install and
// removal scripts. Every value placed into a script is one literal shell word, and every path is
// checked before a script may touch it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/installer_types.h"

namespace velunor {

// One shell word that zsh (and any POSIX shell) takes literally, whatever the text holds.
std::string shellQuote(std::string_view text);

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

// The job property list: Label, MachServices, ProgramArguments, RunAtLoad, KeepAlive and both
// output paths, four spaces per level, no line feed at the end.
std::string makeLaunchdPlist(const HelperInstallIdentity& identity, const std::string& programPath);

struct InstallScriptInputs {
    std::string sourcePath;    // the daemon executable inside the application bundle
    std::string sourceSHA256;  // lower-case hex digest of its contents, as the application read them
    std::string launchdPlist;  // written into place by the script itself
    HelperInstallIdentity identity;
    std::vector<HelperInstallIdentity> legacyIdentities;
    std::string requestsDirectoryPath;
    std::string responsesDirectoryPath;
    std::string launchctlPath;
};

// Exit statuses: 0 success, 42 bootstrap failed, 43 kickstart failed, 44 the staged copy of the
// daemon does not match the digest, 1 the job stayed disabled, or the status of the command that
// failed (the final "launchctl print" included).
std::string makeInstallScript(const InstallScriptInputs& inputs);

std::string makeUninstallScript(const HelperInstallIdentity& identity,
                                const std::vector<HelperInstallIdentity>& legacyIdentities,
                                const std::string& launchctlPath);

std::string makeLegacyCleanupLines(const HelperInstallIdentity& legacy, const std::string& currentLabel);
std::string makeLegacyCleanupScript(const std::vector<HelperInstallIdentity>& legacyIdentities,
                                    const std::string& currentLabel);

}  // namespace velunor
