/*
 * Checks that the property list built into an executable can be found in the file, parsed, and
 * read back as the process's own bundle info. expectDaemonInfo is the shared check. Each string
 * key must match exactly, the authorized identifiers are read through HelperConfigurationValues,
 * and the suffix list is checked only by its count and presence. The daemon and tool tests run
 * only when the build defines their paths. Ordinary files without the list must give no value.
 */
#include <gtest/gtest.h>

#include "platform/bundle_info.h"
#include "shared/helper_configuration.h"

namespace velunor {
namespace {

void expectDaemonInfo(const platform::InfoDictionary& info) {
    const std::pair<const char*, const char*> strings[] = {
        {"VelunorHelperLaunchdLabel", "app.velunor.helper"},
        {"VelunorHelperMachServiceName", "app.velunor.helper"},
        {"VelunorEmbeddedHelperExecutableName", "VelunorHelper"},
        {"VelunorHelperInstallPath", "/Library/PrivilegedHelperTools/app.velunor.helper"},
        {"VelunorHelperLaunchdPlistPath", "/Library/LaunchDaemons/app.velunor.helper.plist"},
        {"VelunorHelperLogPath", "/var/log/velunor-helper.log"},
        {"VelunorStateDirectoryPath", "/var/run/velunor"},
        {"CFBundleIdentifier", "app.velunor.helper"},
        {"CFBundleVersion", "10"},
        {"CFBundleShortVersionString", "1.0.9"},
    };
    // Streaming the key into the message names each mismatched key, and EXPECT lets every mismatch
    // be reported in one run.
    for (const auto& [key, value] : strings) EXPECT_EQ(info.string(key), value) << key;
    const HelperConfigurationValues config(info);
    EXPECT_EQ(config.authorizedAppBundleIdentifiers,
              (std::vector<std::string>{"app.velunor.mac", "app.velunor.orvik"}));
    EXPECT_EQ(config.authorizedAppExecutableSuffixes.size(), 3u);
    // The default suffix list also has three entries, so this confirms that the count came from
    // the embedded key rather than from the fallback.
    ASSERT_NE(info.find("VelunorAuthorizedAppExecutableSuffixes"), nullptr);
}

TEST(EmbeddedInfoPlist, ReadFromTheExecutableFile) {
    // /proc/self/exe is the running test binary, so this executable itself must carry the list.
    auto bytes = platform::readEmbeddedInfoPlist("/proc/self/exe");
    ASSERT_TRUE(bytes);
    auto info = platform::InfoDictionary::parse(*bytes);
    ASSERT_TRUE(info);
    expectDaemonInfo(*info);
}

TEST(EmbeddedInfoPlist, IsTheMainBundleInfoInProcess) {
    expectDaemonInfo(platform::mainBundleInfo());
    EXPECT_EQ(HelperConfiguration::machServiceName(), "app.velunor.helper");
}

TEST(EmbeddedInfoPlist, AbsentFromOtherFiles) {
    // A binary without the list, a text file and a missing path all give an empty result rather
    // than an error.
    EXPECT_FALSE(platform::readEmbeddedInfoPlist("/bin/sh"));
    EXPECT_FALSE(platform::readEmbeddedInfoPlist("/etc/hostname"));
    EXPECT_FALSE(platform::readEmbeddedInfoPlist("/nonexistent"));
}

#ifdef VELUNOR_HAS_VelunorHelper
TEST(EmbeddedInfoPlist, BuiltDaemonCarriesItsInfo) {
    auto bytes = platform::readEmbeddedInfoPlist(VELUNOR_VelunorHelper_PATH);
    ASSERT_TRUE(bytes);
    expectDaemonInfo(*platform::InfoDictionary::parse(*bytes));
}
#endif

#ifdef VELUNOR_HAS_velunorctl
// The tool carries a smaller list: it has no authorized identifiers key, but the same build number
// and state directory as the daemon.
TEST(EmbeddedInfoPlist, BuiltToolCarriesItsSixKeys) {
    auto bytes = platform::readEmbeddedInfoPlist(VELUNOR_velunorctl_PATH);
    ASSERT_TRUE(bytes);
    auto info = platform::InfoDictionary::parse(*bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("CFBundleIdentifier"), "app.velunor.cli");
    EXPECT_EQ(info->string("CFBundleVersion"), "10");
    EXPECT_EQ(info->find("VelunorAuthorizedAppBundleIdentifiers"), nullptr);
    EXPECT_EQ(info->string("VelunorStateDirectoryPath"), "/var/run/velunor");
}
#endif

}  // namespace
}  // namespace velunor
