/*
 * Checks how helper settings are derived from an info dictionary, and the lookup rules of the
 * helper message table. configFrom wraps plist entries in a dictionary document and parses it, so
 * each case states only its keys. The resulting values are compared against defaults, trimmed
 * strings and fallbacks. Authorization of caller paths is tested against the default suffix list
 * only.
 */
#include <gtest/gtest.h>

#include "shared/helper_configuration.h"
#include "shared/helper_protocol.h"
#include "tests/support/malformed_plists.h"

namespace velunor {
namespace {

// On a parse failure the EXPECT records it, and the config is built from an empty dictionary so
// the test continues with defaults instead of dereferencing an empty optional.
HelperConfigurationValues configFrom(const std::string& entries) {
    const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>)" +
                             entries + "</dict></plist>";
    auto info = platform::InfoDictionary::parse(text);
    EXPECT_TRUE(info) << text;
    return HelperConfigurationValues(info.value_or(platform::InfoDictionary{}));
}

// These are the lists that an absent or unusable key falls back to. Order matters because whole
// vectors are compared.
const std::vector<std::string> defaultIdentifiers{"app.velunor.mac", "app.velunor.orvik"};
const std::vector<std::string> defaultSuffixes{"/Contents/MacOS/Velunor", "/Contents/Resources/velunorctl",
                                               "/Contents/MacOS/orvik-mcp"};

// Each malformed fixture must fail parsing outright rather than give a partial dictionary. The
// well-formed binary list must decode its strings intact, including a character outside the basic
// plane.
TEST(InfoPlist, MalformedListIsRefusedWhole) {
    for (const auto& fixture : fixtures::malformedPlists()) {
        EXPECT_FALSE(platform::InfoDictionary::parse(fixture.bytes)) << fixture.name;
    }
    const auto sound = platform::InfoDictionary::parse(fixtures::soundBinaryPlist());
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->string("a"), "\u00e9t\u00e9 \U0001F600");
    EXPECT_EQ(sound->string("b"), "ok");
}

TEST(HelperConfiguration, DefaultsWhenEmpty) {
    const auto config = configFrom("");
    EXPECT_EQ(config.launchdLabel, "app.velunor.helper");
    EXPECT_EQ(config.machServiceName, "app.velunor.helper");
    EXPECT_EQ(config.embeddedHelperExecutableName, "VelunorHelper");
    EXPECT_EQ(config.authorizedAppBundleIdentifiers, defaultIdentifiers);
    EXPECT_EQ(config.authorizedAppExecutableSuffixes, defaultSuffixes);
    EXPECT_EQ(config.helperInstallPath, "/Library/PrivilegedHelperTools/app.velunor.helper");
    EXPECT_EQ(config.launchdPlistPath, "/Library/LaunchDaemons/app.velunor.helper.plist");
    EXPECT_EQ(config.logPath, "/var/log/velunor-helper.log");
    EXPECT_EQ(config.stateDirectoryPath, "/var/run/velunor");
    // Derived locations join the state directory with a fixed name, e.g. /var/run/velunor plus
    // /hold-state.json.
    EXPECT_EQ(config.holdStateURL(), "/var/run/velunor/hold-state.json");
    EXPECT_EQ(config.heartbeatURL(), "/var/run/velunor/helper-heartbeat");
    EXPECT_EQ(config.requestsDirectoryURL(), "/var/run/velunor/requests");
    EXPECT_EQ(config.responsesDirectoryURL(), "/var/run/velunor/responses");
    EXPECT_EQ(HelperConfiguration::embeddedHelperToolsDirectoryURL("/A/Velunor.app"),
              "/A/Velunor.app/Contents/Library/PrivilegedHelperTools");
}

// Leading and trailing spaces, tabs and newlines are trimmed. An empty or blank string, or a value
// that is not a string, falls back to the default label.
TEST(HelperConfiguration, LabelTrimmingAndFallbacks) {
    struct Case {
        const char* entry;
        const char* label;
    } cases[] = {
        {"<key>VelunorHelperLaunchdLabel</key><string>  com.example.helper \n</string>", "com.example.helper"},
        {"<key>VelunorHelperLaunchdLabel</key><string></string>", "app.velunor.helper"},
        {"<key>VelunorHelperLaunchdLabel</key><string> \t </string>", "app.velunor.helper"},
        {"<key>VelunorHelperLaunchdLabel</key><integer>7</integer>", "app.velunor.helper"},
    };
    for (const auto& c : cases) EXPECT_EQ(configFrom(c.entry).launchdLabel, c.label) << c.entry;
}

// Without its own key the service name copies the label, but the install and launchd plist paths
// stay at their defaults. An explicit service name is trimmed and wins, and a new state directory
// moves the derived locations with it.
TEST(HelperConfiguration, MachServiceFollowsLabelButPathsKeepDefaults) {
    const auto config = configFrom("<key>VelunorHelperLaunchdLabel</key><string>com.example.other</string>");
    EXPECT_EQ(config.machServiceName, "com.example.other");
    EXPECT_EQ(config.helperInstallPath, "/Library/PrivilegedHelperTools/app.velunor.helper");
    EXPECT_EQ(config.launchdPlistPath, "/Library/LaunchDaemons/app.velunor.helper.plist");
    const auto explicitService = configFrom(
        "<key>VelunorHelperLaunchdLabel</key><string>a.b</string>"
        "<key>VelunorHelperMachServiceName</key><string> c.d </string>"
        "<key>VelunorStateDirectoryPath</key><string>/tmp/state</string>");
    EXPECT_EQ(explicitService.machServiceName, "c.d");
    EXPECT_EQ(explicitService.holdStateURL(), "/tmp/state/hold-state.json");
}

// Entries are trimmed and blank ones dropped, keeping their order and duplicates. If nothing
// remains, the singular key is used, trimmed; if that is blank too, the defaults apply. One
// non-string element, or a value that is not an array, discards the whole list.
TEST(HelperConfiguration, ListRules) {
    struct Case {
        const char* entries;
        std::vector<std::string> expected;
    } cases[] = {
        {"<key>VelunorAuthorizedAppBundleIdentifiers</key><array><string> a "
         "</string><string></string><string>b</string><string>a</string></array>",
         {"a", "b", "a"}},
        {"<key>VelunorAuthorizedAppBundleIdentifiers</key><array/>"
         "<key>VelunorAuthorizedAppBundleIdentifier</key><string> single </string>",
         {"single"}},
        {"<key>VelunorAuthorizedAppBundleIdentifiers</key><array><string> </string></array>"
         "<key>VelunorAuthorizedAppBundleIdentifier</key><string>one</string>",
         {"one"}},
        {"<key>VelunorAuthorizedAppBundleIdentifiers</key><array><string> </string></array>", defaultIdentifiers},
        {"<key>VelunorAuthorizedAppBundleIdentifiers</key><array><string>a</string><integer>1</integer></array>",
         defaultIdentifiers},
        {"<key>VelunorAuthorizedAppBundleIdentifiers</key><string>notalist</string>", defaultIdentifiers},
        {"<key>VelunorAuthorizedAppBundleIdentifier</key><string>  </string>", defaultIdentifiers},
    };
    for (const auto& c : cases)
        EXPECT_EQ(configFrom(c.entries).authorizedAppBundleIdentifiers, c.expected) << c.entries;
}

// A path is authorized only if it ends with one of the suffixes byte for byte. A case difference,
// an extra character or a trailing slash fails, and the empty path never matches.
TEST(HelperConfiguration, SuffixTestIsExactAndCaseSensitive) {
    const auto config = configFrom("");
    struct Case {
        const char* path;
        bool authorized;
    } cases[] = {
        {"/anywhere/X.app/Contents/Resources/velunorctl", true},
        {"/Applications/Velunor.app/Contents/MacOS/Velunor", true},
        {"/anywhere/X.app/Contents/Resources/Velunorctl", false},
        {"/anywhere/X.app/contents/resources/velunorctl", false},
        {"/anywhere/X.app/Contents/Resources/velunorctl2", false},
        {"/anywhere/X.app/Contents/Resources/velunorctl/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(config.isAuthorizedExecutablePath(c.path), c.authorized) << c.path;
}

// Entry i of the table carries message number i + 1, so a raw byte selects index byte − 1, and 0
// and 11 fall outside the table. clientTimeout is optional, and beginPresence has none.
TEST(HelperProtocol, TableOrderAndTimeLimits) {
    ASSERT_EQ(helperProtocol.size(), 10u);
    for (std::size_t i = 0; i < helperProtocol.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(helperProtocol[i].message), i + 1);
        EXPECT_EQ(helperMessageSpec(static_cast<uint8_t>(i + 1)), &helperProtocol[i]);
    }
    EXPECT_EQ(helperMessageSpec(uint8_t{0}), nullptr);
    EXPECT_EQ(helperMessageSpec(uint8_t{11}), nullptr);
    EXPECT_EQ(helperMessageSpec(HelperMessage::hold).selector, "hold:withReply:");
    EXPECT_EQ(helperMessageSpec(HelperMessage::currentState).clientTimeout, 5.0);
    EXPECT_EQ(helperMessageSpec(HelperMessage::release).clientTimeout, 12.0);
    EXPECT_FALSE(helperMessageSpec(HelperMessage::beginPresence).clientTimeout);
}

}  // namespace
}  // namespace velunor
