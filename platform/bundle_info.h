// Info.plist access: parsed dictionaries, the main bundle's Info.plist (embedded in the executable
// or the enclosing .app's Contents/Info.plist), and reading a plist embedded in another executable.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::platform {

// A plist value reduced to what configuration reading distinguishes.
struct InfoValue {
    enum class Kind { string, array, boolean, integer, other };
    Kind kind = Kind::other;
    std::string string;            // kind == string
    std::vector<InfoValue> array;  // kind == array
    bool boolean = false;          // kind == boolean
    int64_t integer = 0;           // kind == integer
};

class InfoDictionary {
public:
    InfoDictionary() = default;
    // XML or binary plist whose top level is a dictionary; nullopt otherwise.
    static std::optional<InfoDictionary> parse(std::string_view bytes);

    const InfoValue* find(const std::string& key) const;
    // The value when it is a string, else nullopt.
    std::optional<std::string> string(const std::string& key) const;
    const std::map<std::string, InfoValue>& values() const { return values_; }

private:
    std::map<std::string, InfoValue> values_;
};

// The running executable's Info.plist: the embedded one when linked in, else the enclosing
// bundle's Contents/Info.plist, else empty. Read once.
const InfoDictionary& mainBundleInfo();

// The .app directory when the running executable sits at X.app/Contents/<dir>/<exe>.
std::optional<std::filesystem::path> mainBundlePath();

// <bundle>/Contents/Info.plist, which whoever owns the bundle controls: opened without following a
// final symlink, only a regular file, read under a size cap. nullopt when any of that fails or the
// file is not a dictionary.
std::optional<InfoDictionary> readBundleInfo(const std::filesystem::path& bundle);

// X.app for an executable at X.app/Contents/MacOS/<exe>; nullopt for anything else.
std::optional<std::filesystem::path> applicationBundleOfExecutable(const std::filesystem::path& executable);

// What an application bundle says about itself.
struct ApplicationBundleIdentity {
    std::string bundleIdentifier;
    // CFBundleDisplayName when it is a string, else CFBundleName when it is a string, else the
    // bundle's folder name without its extension.
    std::string displayName;
    bool operator==(const ApplicationBundleIdentity&) const = default;
};

// nullopt when the bundle has no readable Info.plist or no non-empty CFBundleIdentifier string.
std::optional<ApplicationBundleIdentity> readApplicationBundleIdentity(const std::filesystem::path& bundle);

// The bytes of an executable's embedded Info.plist (its ".velunor_info_plist" ELF section).
std::optional<std::string> readEmbeddedInfoPlist(const std::filesystem::path& executable);

}  // namespace velunor::platform
