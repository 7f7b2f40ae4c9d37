// The configuration as an Info.plist gives it, with the built-in defaults for what it leaves out.
#include "shared/helper_configuration.h"

namespace velunor {
namespace {

// These fallbacks are what infoStringList returns when the Info.plist gives neither a usable list
// nor a usable single string under the matching keys.
const std::vector<std::string> defaultBundleIdentifiers{"app.velunor.mac", "app.velunor.orvik"};
// Suffixes are matched against the end of an executable's full path, so each one includes the
// bundle folder the executable must sit in.
const std::vector<std::string> defaultExecutableSuffixes{"/Contents/MacOS/Velunor", "/Contents/Resources/velunorctl",
                                                         "/Contents/MacOS/orvik-mcp"};

// The result keeps the inner text and drops blanks from both ends; text that is empty or all
// blanks gives the empty string, which both readers below treat as absent. For example, " a\n"
// gives first 1 and last 1, so the length is 1 and the result is "a".
std::string trimmed(const std::string& text) {
    // Whitespace and line breaks, as the bundle reader trims them.
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string HelperConfigurationValues::infoString(const platform::InfoDictionary& info, const std::string& key,
                                                  const std::string& fallback) {
    // A missing value or one that trims to nothing falls back, so a blank entry in the Info.plist
    // cannot blank out a default; a kept value is stored trimmed.
    if (auto value = info.string(key)) {
        auto text = trimmed(*value);
        if (!text.empty()) return text;
    }
    return fallback;
}

std::vector<std::string> HelperConfigurationValues::infoStringList(const platform::InfoDictionary& info,
                                                                   const std::string& key,
                                                                   const std::string& singularKey,
                                                                   const std::vector<std::string>& fallback) {
    using Kind = platform::InfoValue::Kind;
    // The plural key wins only when it is an array made entirely of strings with at least one
    // non-blank. A single non-string element discards the whole array, while blank strings are
    // merely dropped. For example, [" a ", ""] gives ["a"], but [] or ["x", 3] falls through to
    // the singular key.
    if (const auto* value = info.find(key); value && value->kind == Kind::array) {
        std::vector<std::string> list;
        bool allStrings = true;
        for (const auto& element : value->array) {
            if (element.kind != Kind::string) {
                allStrings = false;
                break;
            }
            if (auto text = trimmed(element.string); !text.empty()) list.push_back(std::move(text));
        }
        if (allStrings && !list.empty()) return list;
    }
    // The singular key, trimmed and non-blank, gives a one-element list; otherwise the built-in
    // fallback is used.
    if (auto single = info.string(singularKey)) {
        if (auto text = trimmed(*single); !text.empty()) return {text};
    }
    return fallback;
}

// machServiceName falls back to the label read just before it. This works only because
// launchdLabel is declared, and so initialized, first; reordering the fields would make it read an
// unconstructed string.
HelperConfigurationValues::HelperConfigurationValues(const platform::InfoDictionary& info)
    : launchdLabel(infoString(info, "VelunorHelperLaunchdLabel", "app.velunor.helper")),
      machServiceName(infoString(info, "VelunorHelperMachServiceName", launchdLabel)),
      embeddedHelperExecutableName(infoString(info, "VelunorEmbeddedHelperExecutableName", "VelunorHelper")),
      authorizedAppBundleIdentifiers(infoStringList(info, "VelunorAuthorizedAppBundleIdentifiers",
                                                    "VelunorAuthorizedAppBundleIdentifier", defaultBundleIdentifiers)),
      authorizedAppExecutableSuffixes(infoStringList(info, "VelunorAuthorizedAppExecutableSuffixes",
                                                     "VelunorAuthorizedAppExecutableSuffix",
                                                     defaultExecutableSuffixes)),
      helperInstallPath(
          infoString(info, "VelunorHelperInstallPath", "/Library/PrivilegedHelperTools/app.velunor.helper")),
      launchdPlistPath(
          infoString(info, "VelunorHelperLaunchdPlistPath", "/Library/LaunchDaemons/app.velunor.helper.plist")),
      logPath(infoString(info, "VelunorHelperLogPath", "/var/log/velunor-helper.log")),
      stateDirectoryPath(infoString(info, "VelunorStateDirectoryPath", "/var/run/velunor")) {}

}  // namespace velunor
