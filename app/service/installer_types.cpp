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

}  // namespace velunor
