/*
 * Derives the daemon's file locations from the configured paths and picks which daemon executable
 * a copy of the app is checked against. The hold state, heartbeat, requests and responses all sit
 * directly inside stateDirectoryPath. The embedded daemon is looked for in the bundle's
 * PrivilegedHelperTools folder under embeddedHelperExecutableName. An executable path is
 * authorized by matching its end against the configured suffixes.
 */
#include "shared/helper_configuration.h"

#include "platform/file_checks.h"

namespace velunor {

std::filesystem::path HelperConfigurationValues::holdStateURL() const { return stateDirectoryPath / "hold-state.json"; }
std::filesystem::path HelperConfigurationValues::heartbeatURL() const {
    return stateDirectoryPath / "helper-heartbeat";
}
std::filesystem::path HelperConfigurationValues::requestsDirectoryURL() const {
    return stateSubdirectoryURL("requests");
}
std::filesystem::path HelperConfigurationValues::responsesDirectoryURL() const {
    return stateSubdirectoryURL("responses");
}
std::filesystem::path HelperConfigurationValues::stateSubdirectoryURL(const std::string& name) const {
    return stateDirectoryPath / name;
}

std::filesystem::path HelperConfigurationValues::embeddedHelperURL(const std::filesystem::path& bundle) const {
    return HelperConfiguration::embeddedHelperToolsDirectoryURL(bundle) / embeddedHelperExecutableName;
}

std::optional<std::filesystem::path> HelperConfigurationValues::helperExecutableURL(
    bool installed, const std::optional<std::filesystem::path>& bundle) const {
    if (installed) return helperInstallPath;
    // Only the bundled executable is checked on disk here, because the caller has already checked
    // the installed one; an installed daemon wins even when the bundle also carries one.
    if (bundle && platform::isExecutableFile(embeddedHelperURL(*bundle))) return embeddedHelperURL(*bundle);
    return std::nullopt;
}

bool HelperConfigurationValues::isAuthorizedExecutablePath(std::string_view path) const {
    for (const auto& suffix : authorizedAppExecutableSuffixes) {
        // The first matching suffix ends the scan, and an empty suffix list authorizes no path.
        if (path.ends_with(suffix)) return true;
    }
    return false;
}

namespace HelperConfiguration {

std::filesystem::path embeddedHelperToolsDirectoryURL(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Library" / "PrivilegedHelperTools";
}

}  // namespace HelperConfiguration
}  // namespace velunor
