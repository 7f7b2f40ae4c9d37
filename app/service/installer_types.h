// The installer's view of the local installation and its errors. The model recognises failures by
// words of these descriptions, so the texts are fixed.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "shared/helper_configuration.h"
#include "system/launchd_snapshot.h"
#include "system/local_install_status.h"

namespace velunor {

class BlessInstallerError : public std::runtime_error {
public:
    enum class Kind {
        authorizationFailed,
        installScriptFailed,
        launchctlFailed,
        uninstallVerificationFailed,
        helperBinaryMissing,
        authorizationTimedOut,
        // A configured path or name that the scripts must not act on as root.
        unsafeConfiguration,
        // An application copy that someone other than root could have changed, or whose daemon is
        // not ours: nothing of it goes to root.
        untrustedBundle,
    };

    static BlessInstallerError authorizationFailed(const std::string& detail) {
        return {Kind::authorizationFailed, "Protection setup was not authorized: " + detail};
    }
    static BlessInstallerError installScriptFailed(const std::string& detail) {
        return {Kind::installScriptFailed, "Protection setup could not configure the service: " + detail};
    }
    static BlessInstallerError launchctlFailed(const std::string& detail) {
        return {Kind::launchctlFailed, "Protection setup finished, but the service did not start: " + detail};
    }
    static BlessInstallerError uninstallVerificationFailed(const std::string& detail) {
        return {Kind::uninstallVerificationFailed, "Protection removal could not be verified: " + detail};
    }
    static BlessInstallerError helperBinaryMissing() {
        return {Kind::helperBinaryMissing, "This app copy is missing its embedded protection service."};
    }
    static BlessInstallerError authorizationTimedOut() {
        return {Kind::authorizationTimedOut, "Protection setup timed out while waiting for administrator approval."};
    }

    static BlessInstallerError unsafeConfiguration(const std::string& detail) {
        return {Kind::unsafeConfiguration, "Protection service configuration is unsafe: " + detail};
    }
    static BlessInstallerError untrustedBundle(const std::string& detail) {
        return {Kind::untrustedBundle, "Protection setup refused this app copy: " + detail};
    }

    // "binaryInstalled=true plistInstalled=true launchdLoaded=false"
    static std::string verificationPayload(const LocalHelperInstallStatus& status) {
        auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
        return "binaryInstalled=" + flag(status.binaryInstalled) + " plistInstalled=" + flag(status.plistInstalled) +
               " launchdLoaded=" + flag(status.launchdLoaded);
    }

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }

private:
    BlessInstallerError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

// Everything that names one installation of the daemon; paths are plain absolute paths.
struct HelperInstallIdentity {
    std::string executableName;
    std::string launchdLabel;
    std::string machServiceName;
    std::string installPath;
    std::string launchdPlistPath;
    std::string logPath;
    std::string stateDirectoryPath;

    bool operator==(const HelperInstallIdentity&) const = default;

    static HelperInstallIdentity current(const HelperConfigurationValues& configuration);
    // Earlier installations that install and removal clean up: the preview-named one.
    static const std::vector<HelperInstallIdentity>& legacyIdentities();
};

// The product's own places: the only launchd labels and paths that the root scripts create, change
// or remove. Fixed when the product is built, never read from a bundle or the environment: the
// current installation (whatever an Info.plist names must equal it) and the earlier installations
// that install and removal clean up.
struct HelperInstallPlaces {
    HelperInstallIdentity current;
    std::vector<HelperInstallIdentity> legacy;

    bool operator==(const HelperInstallPlaces&) const = default;

    // An installation on the system: /Library/PrivilegedHelperTools/app.velunor.helper and the rest.
    static HelperInstallPlaces product();
    // The same installation moved under `root` with `label` as its launchd label and Mach service name,
    // as velunor_relocated_info_plist (cmake/Velunor.cmake) moves a test build's Info.plists; the
    // earlier installations are looked for under <root>/legacy.
    static HelperInstallPlaces relocated(const std::string& root, const std::string& label);
};

// The installer as the model holds it. All three block the calling thread; run them off the main
// thread. install() and uninstall() throw BlessInstallerError or a file-system error.
class ProtectionServiceInstalling {
public:
    virtual ~ProtectionServiceInstalling() = default;
    // What launchd shows is read from `launchd`, the look of the refresh or action under way; only
    // what it has no answer for is asked of launchd again.
    virtual LocalHelperInstallStatus localInstallStatus(const LaunchdSnapshot& launchd) = 0;
    virtual void install() = 0;
    virtual void uninstall() = 0;
};

}  // namespace velunor
