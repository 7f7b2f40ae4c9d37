/*
 * Names the daemon installations the installer may act on: the current one taken from the
 * configuration, a fixed list of earlier ones, and the product's own places, either at their
 * system paths or moved under a test root. Both place builders start from the one legacy list, and
 * relocated() rewrites only its own copies of it.
 */
#include "app/service/installer_types.h"

namespace velunor {

HelperInstallIdentity HelperInstallIdentity::current(const HelperConfigurationValues& configuration) {
    return {
        configuration.embeddedHelperExecutableName,
        configuration.launchdLabel,
        configuration.machServiceName,
        configuration.helperInstallPath.string(),
        configuration.launchdPlistPath.string(),
        configuration.logPath.string(),
        configuration.stateDirectoryPath.string(),
    };
}

const std::vector<HelperInstallIdentity>& HelperInstallIdentity::legacyIdentities() {
    // Built once, on the first call, and returned by reference for the rest of the program.
    static const std::vector<HelperInstallIdentity> identities{{
        "VelunorPreviewHelper",
        "app.velunor.preview-helper",
        "app.velunor.preview-helper",
        "/Library/PrivilegedHelperTools/app.velunor.preview-helper",
        "/Library/LaunchDaemons/app.velunor.preview-helper.plist",
        "/var/log/velunor-preview-helper.log",
        "/var/run/velunor-preview",
    }};
    return identities;
}

HelperInstallPlaces HelperInstallPlaces::product() {
    return {{"VelunorHelper", "app.velunor.helper", "app.velunor.helper",
             "/Library/PrivilegedHelperTools/app.velunor.helper", "/Library/LaunchDaemons/app.velunor.helper.plist",
             "/var/log/velunor-helper.log", "/var/run/velunor"},
            HelperInstallIdentity::legacyIdentities()};
}

HelperInstallPlaces HelperInstallPlaces::relocated(const std::string& root, const std::string& label) {
    HelperInstallPlaces places{
        {"VelunorHelper", label, label, root + "/Library/PrivilegedHelperTools/" + label,
         root + "/Library/LaunchDaemons/" + label + ".plist", root + "/log/velunor-helper.log", root + "/run/velunor"},
        HelperInstallIdentity::legacyIdentities()};
    // Only the four paths move; names and labels stay. With root "/t", the legacy log
    // "/var/log/velunor-preview-helper.log" becomes
    // "/t/legacy/var/log/velunor-preview-helper.log".
    for (auto& legacy : places.legacy) {
        for (std::string* path :
             {&legacy.installPath, &legacy.launchdPlistPath, &legacy.logPath, &legacy.stateDirectoryPath}) {
            *path = root + "/legacy" + *path;
        }
    }
    return places;
}

}  // namespace velunor
