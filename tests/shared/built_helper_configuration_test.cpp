#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shared/helper_configuration.h"

namespace velunor {
namespace {

// This executable is given the configuration of a plist with characters that a generated source must
// escape, trimming, a list and a singular key; it embeds no Info.plist, so run-time parsing would
// give the defaults instead.
TEST(HelperConfiguration, BuiltValuesAreWhatTheRunTimeReadingGives) {
    std::ifstream file(VELUNOR_BUILT_CONFIGURATION_PLIST, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const auto info = platform::InfoDictionary::parse(bytes.str());
    ASSERT_TRUE(info);
    const HelperConfigurationValues expected(*info);
    ASSERT_EQ(expected.launchdLabel, "app.velunor.built \"quoted\" \\back\\slash ?\?/ \u00e9t\u00e9");

    const auto& built = HelperConfiguration::current();
    EXPECT_EQ(built.launchdLabel, expected.launchdLabel);
    EXPECT_EQ(built.machServiceName, expected.machServiceName);
    EXPECT_EQ(built.embeddedHelperExecutableName, expected.embeddedHelperExecutableName);
    EXPECT_EQ(built.authorizedAppBundleIdentifiers, expected.authorizedAppBundleIdentifiers);
    EXPECT_EQ(built.authorizedAppExecutableSuffixes, expected.authorizedAppExecutableSuffixes);
    EXPECT_EQ(built.helperInstallPath, expected.helperInstallPath);
    EXPECT_EQ(built.launchdPlistPath, expected.launchdPlistPath);
    EXPECT_EQ(built.logPath, expected.logPath);
    EXPECT_EQ(built.stateDirectoryPath, expected.stateDirectoryPath);
    EXPECT_EQ(&HelperConfiguration::current(), &built);
}

}  // namespace
}  // namespace velunor
