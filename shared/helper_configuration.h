// Where the daemon lives and how it is reached, from the executable's Info.plist with built-in
// defaults. Resolved once per process (velunorctl: at build time); tests build values from plist text
// instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle_info.h"

namespace velunor {

class HelperConfigurationValues {
public:
    // Every field empty, for values set one by one (the build's resolved configuration).
    HelperConfigurationValues() = default;
    explicit HelperConfigurationValues(const platform::InfoDictionary& info);

    std::string launchdLabel;
    std::string machServiceName;
    std::string embeddedHelperExecutableName;
    std::vector<std::string> authorizedAppBundleIdentifiers;
    std::vector<std::string> authorizedAppExecutableSuffixes;
    std::filesystem::path helperInstallPath;
    std::filesystem::path launchdPlistPath;
    std::filesystem::path logPath;
    std::filesystem::path stateDirectoryPath;

    std::filesystem::path holdStateURL() const;
    std::filesystem::path heartbeatURL() const;
    std::filesystem::path requestsDirectoryURL() const;
    std::filesystem::path responsesDirectoryURL() const;
    std::filesystem::path stateSubdirectoryURL(const std::string& name) const;

    // The daemon executable that the application `bundle` carries.
    std::filesystem::path embeddedHelperURL(const std::filesystem::path& bundle) const;
    // The daemon executable this app copy is assessed against: the installed one when `installed`
    // (the caller found it executable at helperInstallPath), else the one `bundle` carries when that
    // is an executable file; none when neither.
    std::optional<std::filesystem::path> helperExecutableURL(bool installed,
                                                             const std::optional<std::filesystem::path>& bundle) const;

    // True when the path ends with one of the authorized suffixes (case-sensitive).
    bool isAuthorizedExecutablePath(std::string_view path) const;

    static std::string infoString(const platform::InfoDictionary& info, const std::string& key,
                                  const std::string& fallback);
    static std::vector<std::string> infoStringList(const platform::InfoDictionary& info, const std::string& key,
                                                   const std::string& singularKey,
                                                   const std::vector<std::string>& fallback);
};

namespace HelperConfiguration {
// The process-wide values, from the main bundle's Info.plist; in an executable built with
// velunor_embed_helper_configuration, the values its build resolved from it.
const HelperConfigurationValues& current();

inline const std::string& launchdLabel() { return current().launchdLabel; }
inline const std::string& machServiceName() { return current().machServiceName; }
inline const std::string& embeddedHelperExecutableName() { return current().embeddedHelperExecutableName; }
inline const std::vector<std::string>& authorizedAppBundleIdentifiers() {
    return current().authorizedAppBundleIdentifiers;
}
inline const std::vector<std::string>& authorizedAppExecutableSuffixes() {
    return current().authorizedAppExecutableSuffixes;
}
inline const std::filesystem::path& helperInstallPath() { return current().helperInstallPath; }
inline const std::filesystem::path& launchdPlistPath() { return current().launchdPlistPath; }
inline const std::filesystem::path& logPath() { return current().logPath; }
inline const std::filesystem::path& stateDirectoryPath() { return current().stateDirectoryPath; }
inline std::filesystem::path holdStateURL() { return current().holdStateURL(); }
inline std::filesystem::path heartbeatURL() { return current().heartbeatURL(); }
inline std::filesystem::path requestsDirectoryURL() { return current().requestsDirectoryURL(); }
inline std::filesystem::path responsesDirectoryURL() { return current().responsesDirectoryURL(); }
inline bool isAuthorizedExecutablePath(std::string_view path) { return current().isAuthorizedExecutablePath(path); }
// bundle/Contents/Library/PrivilegedHelperTools
std::filesystem::path embeddedHelperToolsDirectoryURL(const std::filesystem::path& bundle);
}  // namespace HelperConfiguration

}  // namespace velunor
