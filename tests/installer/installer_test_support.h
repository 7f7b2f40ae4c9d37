// Helpers shared by the installer tests: temporary roots, configurations from plist entries and
// small file utilities.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/service/installer_types.h"
#include "platform/build_identity.h"
#include "platform/bundle_info.h"
#include "shared/helper_configuration.h"

namespace velunor::installer_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end of the test.
class TempRoot {
public:
    TempRoot() {
        std::string pattern = (fs::temp_directory_path() / "velunor-installer-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    ~TempRoot() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An Info.plist text holding plist entries.
inline std::string infoPlistText(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
}

inline HelperConfigurationValues configFrom(const std::string& entries) {
    const std::string text = infoPlistText(entries);
    auto info = platform::InfoDictionary::parse(text);
    EXPECT_TRUE(info) << text;
    return HelperConfigurationValues(info.value_or(platform::InfoDictionary{}));
}

inline std::string plistEntry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// The plist entries of the four paths of a configuration placed under `root`.
inline std::string pathEntriesUnder(const fs::path& root) {
    return plistEntry("VelunorHelperInstallPath", (root / "sys/PrivilegedHelperTools/app.velunor.helper").string()) +
           plistEntry("VelunorHelperLaunchdPlistPath", (root / "sys/LaunchDaemons/app.velunor.helper.plist").string()) +
           plistEntry("VelunorHelperLogPath", (root / "sys/log/velunor-helper.log").string()) +
           plistEntry("VelunorStateDirectoryPath", (root / "sys/run/velunor").string());
}

// The four paths of a configuration placed under `root`.
inline HelperConfigurationValues configUnder(const fs::path& root, const std::string& extraEntries = "") {
    return configFrom(pathEntriesUnder(root) + extraEntries);
}

// An earlier installation of the test's own, so that the cleanup of earlier installations that every
// install and removal runs never touches the machine's real paths.
inline HelperInstallIdentity legacyIdentityUnder(const fs::path& root) {
    return {"VelunorPreviewHelper",
            "app.velunor.preview-helper",
            "app.velunor.preview-helper",
            (root / "legacy/helper").string(),
            (root / "legacy/job.plist").string(),
            (root / "legacy/helper.log").string(),
            (root / "legacy/run").string()};
}

inline void writeFile(const fs::path& path, const std::string& contents, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    fs::permissions(path, mode);
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The bundle that carries `helper` (an executable text) as its embedded daemon.
inline fs::path makeBundle(const fs::path& root, const std::string& helper) {
    const fs::path bundle = root / "app/Velunor.app";
    writeFile(HelperConfiguration::embeddedHelperToolsDirectoryURL(bundle) / "VelunorHelper", helper, fs::perms(0755));
    return bundle;
}

inline fs::path embeddedHelperOf(const fs::path& bundle) {
    return HelperConfiguration::embeddedHelperToolsDirectoryURL(bundle) / "VelunorHelper";
}

// The build identity of the daemon the bundle carries, as its install status names it.
inline std::optional<std::string> embeddedBuildID(const fs::path& bundle) {
    auto id = platform::programBuildIDOfFile(embeddedHelperOf(bundle));
    EXPECT_TRUE(id) << embeddedHelperOf(bundle);
    return id;
}

// The bundle under `root` that carries the program `helper` as its embedded daemon: by default one
// with the daemon's identity (tests/installer/test_helper_daemon.cpp), which stays up under launchd
// and on "emergency-restore" notes the host it was given in "restored" above its install directory.
// Made by root inside the test's own directory, it is a bundle that root alone can change.
inline fs::path makeTrustedBundle(const fs::path& root, const fs::path& helper = VELUNOR_INSTALLER_TEST_HELPER) {
    const fs::path bundle = root / "app/Velunor.app";
    fs::create_directories(embeddedHelperOf(bundle).parent_path());
    fs::copy_file(helper, embeddedHelperOf(bundle), fs::copy_options::overwrite_existing);
    fs::permissions(embeddedHelperOf(bundle), fs::perms(0755));
    return bundle;
}

// The places a test's configuration names, with its own earlier installations: what a build of the
// test's own would fix.
inline HelperInstallPlaces placesOf(const HelperConfigurationValues& configuration,
                                    std::vector<HelperInstallIdentity> legacy) {
    return {HelperInstallIdentity::current(configuration), std::move(legacy)};
}

struct Ownership {
    uid_t uid;
    gid_t gid;
    unsigned mode;
};

inline Ownership ownershipOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_gid, static_cast<unsigned>(info.st_mode & 07777)};
}

}  // namespace velunor::installer_test
