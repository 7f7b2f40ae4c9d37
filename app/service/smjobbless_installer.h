// Installs, repairs and removes the privileged daemon with the administrator's approval, and
// reports what is installed locally. Keeps nothing between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/admin_runner.h"
#include "app/service/helper_scripts.h"
#include "app/service/installer_types.h"
#include "platform/process_runner.h"
#include "shared/helper_configuration.h"

namespace velunor {

class SMJobBlessInstaller final : public ProtectionServiceInstalling {
public:
    // How long each launchctl question may take.
    static constexpr double launchctlTimeLimit = 1.5;

    // The application's installer: this process's configuration and bundle, pkexec, the system
    // process runner, launchctl from this platform's tool table, and the product's own places.
    SMJobBlessInstaller();
    // The same with the places a build fixed for itself (a test build's, moved under a root of its own).
    explicit SMJobBlessInstaller(HelperInstallPlaces places);
    // `bundlePath` is the application bundle that carries the daemon (none: the daemon is missing).
    // The process runner must outlive the installer. `places` are the only labels and paths the
    // scripts may act on, its legacy identities the earlier installations that install and removal
    // clean up.
    SMJobBlessInstaller(HelperConfigurationValues configuration, std::optional<std::filesystem::path> bundlePath,
                        std::shared_ptr<AdministratorRunning> administratorRunner, const ProcessRunner& processRunner,
                        ScriptTools tools, HelperInstallPlaces places = HelperInstallPlaces::product());

    LocalHelperInstallStatus localInstallStatus() override;
    void install() override;
    void uninstall() override;

    // The daemon executable inside the bundle; throws helperBinaryMissing when it is not an
    // executable file there.
    std::filesystem::path embeddedHelperURL() const;
    bool isLaunchdServiceLoaded() const;
    bool isLaunchdServiceDisabled() const;

    // The tools of this platform's table, as the scripts hand them to root.
    static ScriptTools systemScriptTools();

private:
    // Throws untrustedBundle unless root alone could have placed the bundle's Info.plist, the daemon
    // `helper` and every directory above them, and the daemon carries the daemon's identity.
    void requireTrustedBundle(const std::filesystem::path& helper) const;
    // Everything install and removal check before anything goes to root; the daemon to install.
    std::filesystem::path checkedSource(const HelperInstallIdentity& identity) const;

    HelperConfigurationValues configuration_;
    std::optional<std::filesystem::path> bundlePath_;
    std::shared_ptr<AdministratorRunning> administratorRunner_;
    const ProcessRunner& processRunner_;
    ScriptTools tools_;
    HelperInstallPlaces places_;
};

// Lower-case hex SHA-256 of a file's contents; throws std::system_error when it cannot be read.
std::string fileSHA256Hex(const std::filesystem::path& path);

}  // namespace velunor
