#include "shared/helper_configuration.h"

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

bool HelperConfigurationValues::isAuthorizedExecutablePath(std::string_view path) const {
    for (const auto& suffix : authorizedAppExecutableSuffixes) {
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
