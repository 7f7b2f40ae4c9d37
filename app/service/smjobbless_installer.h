// Installs, repairs and removes the privileged daemon with the administrator's approval, and
// reports what is installed locally. Keeps nothing between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/admin_runner.h"
#include "app/service/installer_types.h"
#include "platform/process_runner.h"
#include "shared/helper_configuration.h"

namespace velunor {

class SMJobBlessInstaller final : public ProtectionServiceInstalling {
public:
    // How long each launchctl question may take.
    static constexpr double launchctlTimeLimit = 1.5;

    // The application's installer: this process's configuration and bundle, pkexec, the system
    // process runner and launchctl from this platform's tool table.
    SMJobBlessInstaller();
    // `bundlePath` is the application bundle that carries the daemon (none: the daemon is missing).
    // The process runner must outlive the installer. `legacyIdentities` are the earlier installations
    // that install and removal clean up (tests keep theirs inside their own directory).
    SMJobBlessInstaller(
        HelperConfigurationValues configuration, std::optional<std::filesystem::path> bundlePath,
        std::shared_ptr<AdministratorRunning> administratorRunner, const ProcessRunner& processRunner,
        std::string launchctlPath,
        std::vector<HelperInstallIdentity> legacyIdentities = HelperInstallIdentity::legacyIdentities());

    LocalHelperInstallStatus localInstallStatus() override;
    void install() override;
    void uninstall() override;

    // The daemon executable inside the bundle; throws helperBinaryMissing when it is not an
    // executable file there.
    std::filesystem::path embeddedHelperURL() const;
    bool isLaunchdServiceLoaded() const;
    bool isLaunchdServiceDisabled() const;

private:
    HelperConfigurationValues configuration_;
    std::optional<std::filesystem::path> bundlePath_;
    std::shared_ptr<AdministratorRunning> administratorRunner_;
    const ProcessRunner& processRunner_;
    std::string launchctlPath_;
    std::vector<HelperInstallIdentity> legacyIdentities_;
};

// Lower-case hex SHA-256 of a file's contents; throws std::system_error when it cannot be read.
std::string fileSHA256Hex(const std::filesystem::path& path);

}  // namespace velunor
