/*
 * Checks the client authorization rules against a table of cases. Each case gives an execution
 * identity, a daemon team and possibly a change to a fake file system, and the test runs it
 * through assessClientAuthorization with the built-in allowlists; the case must end at the
 * expected rule with the expected mode or failure. Further tests read the allowlists from a parsed
 * Info dictionary, split executable paths into bundle contexts, check the log names of every mode
 * and failure, and turn a peer's values into an execution identity. The last test decides whether
 * a helper's code identity carries the daemon's identity under the installer's team.
 */
#include "system/client_authorization.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace velunor {
namespace {

using Failure = ClientAuthorizationFailure;
using Mode = ClientAuthorizationMode;
using Type = FileAttributes::Type;

// The bundle root under which every fake path lies; appExecutable is its main executable, the path
// that most cases present.
const std::string app = "/Applications/Velunor.app";
const std::string appExecutable = app + "/Contents/MacOS/Velunor";

// An in-memory file system: paths and their attributes.
class FakeFiles final : public FileAttributeReading {
public:
    // Each FakeFiles starts as a sound bundle with four directories and two executables, all at
    // mode 0755. A case can then fail the path security check only through its own alterFiles
    // change.
    FakeFiles() {
        // A sound bundle: directories and executable mode 0755.
        for (const auto* path :
             {"/Applications/Velunor.app", "/Applications/Velunor.app/Contents",
              "/Applications/Velunor.app/Contents/MacOS", "/Applications/Velunor.app/Contents/Resources"}) {
            items[path] = {Type::directory, 0755};
        }
        items[appExecutable] = {Type::regular, 0755};
        items[app + "/Contents/Resources/velunorctl"] = {Type::regular, 0755};
    }
    // Looks up the path by its string form; a path that is not stored gives nullopt, which is how
    // the "executable missing" case makes the path insecure.
    std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path) const override {
        auto it = items.find(path.string());
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, FileAttributes> items;
};

// One table row. Exactly one of mode and failure is expected to be set, and the loop below checks
// that for every row.
struct Case {
    const char* name;
    ClientExecutionIdentity identity;
    std::optional<std::string> helperTeam;
    std::optional<Mode> mode;
    std::optional<Failure> failure;
    // Null leaves the sound bundle unchanged.
    std::function<void(FakeFiles&)> alterFiles = nullptr;
};

// Arguments run signing identifier, team, bundle identifier, executable path: the order of
// ClientExecutionIdentity's members, which the braced return fills in turn.
ClientExecutionIdentity identity(std::optional<std::string> signing, std::optional<std::string> team,
                                 std::optional<std::string> bundle, std::optional<std::string> path) {
    return {std::move(signing), std::move(team), std::move(bundle), std::move(path)};
}

// Shorthand so the rows read as columns of values or none.
const auto none = std::nullopt;

TEST(ClientAuthorization, AssessmentFollowsTheRulesInOrder) {
    const HelperConfigurationValues configuration{platform::InfoDictionary{}};  // the built-in allowlists
    // The numbered comments in the table follow the order in which the rules are checked. A row
    // that breaks several rules expects the first one: "right team at an unlisted path" has the
    // matching team T1 yet fails with executablePathMismatch, because the suffix rule runs before
    // the team rule.
    const Case cases[] = {
        // 1. executable path
        {"absent path", identity("app.velunor.mac", "T1", "app.velunor.mac", none), "T1", none,
         Failure::missingExecutablePath},
        {"empty path, everything else listed", identity("app.velunor.mac", "T1", "app.velunor.mac", ""), "T1", none,
         Failure::missingExecutablePath},
        // 2. suffix, before the team test
        {"right team at an unlisted path", identity("app.velunor.mac", "T1", "app.velunor.mac", "/tmp/Velunor"), "T1",
         none, Failure::executablePathMismatch},
        {"suffix in other letter case", identity("app.velunor.mac", none, none, "/A.app/contents/macos/velunor"), none,
         none, Failure::executablePathMismatch},
        {"something after the suffix", identity("app.velunor.mac", none, none, appExecutable + "x"), none, none,
         Failure::executablePathMismatch},
        // 3. team branch
        {"team and listed signing identifier", identity("app.velunor.mac", "T1", none, appExecutable), "T1",
         Mode::signingIdentity, none},
        {"other listed identifier, orvik path",
         identity("app.velunor.orvik", "T1", none, "/x/Contents/MacOS/orvik-mcp"), "T1", Mode::signingIdentity, none},
        {"other team", identity("app.velunor.mac", "T2", "app.velunor.mac", appExecutable), "T1", none,
         Failure::teamIdentifierMismatch},
        {"no team, bundle listed and secure", identity("app.velunor.mac", none, "app.velunor.mac", appExecutable), "T1",
         none, Failure::teamIdentifierMismatch},
        {"empty daemon team is a team", identity("Velunor", none, "app.velunor.mac", appExecutable), "", none,
         Failure::teamIdentifierMismatch},
        {"empty teams match", identity("app.velunor.mac", "", none, appExecutable), "", Mode::signingIdentity, none},
        {"team without signing identifier", identity(none, "T1", "app.velunor.mac", appExecutable), "T1", none,
         Failure::signingIdentifierMismatch},
        {"team, unlisted signing identifier, bundle listed and secure",
         identity("Velunor", "T1", "app.velunor.mac", appExecutable), "T1", none, Failure::signingIdentifierMismatch},
        {"signing identifiers compare case-sensitively", identity("App.Velunor.Mac", "T1", none, appExecutable), "T1",
         none, Failure::signingIdentifierMismatch},
        // 4. no daemon team
        {"listed signing identifier needs no bundle", identity("app.velunor.mac", "T9", none, appExecutable), none,
         Mode::signingIdentity, none, [](FakeFiles& files) { files.items.clear(); }},
        {"ad-hoc bundle without signing identifier", identity(none, none, "app.velunor.mac", appExecutable), none,
         Mode::adHocBundleIdentity, none},
        {"ad-hoc bundle, signing identifier is the executable name",
         identity("Velunor", none, "app.velunor.mac", appExecutable), none, Mode::adHocBundleIdentity, none},
        {"empty signing identifier skips the name comparison", identity("", none, "app.velunor.orvik", appExecutable),
         none, Mode::adHocBundleIdentity, none},
        {"tool in Contents/Resources",
         identity("velunorctl", none, "app.velunor.mac", app + "/Contents/Resources/velunorctl"), none,
         Mode::adHocBundleIdentity, none},
        {"upper-case .APP has no bundle",
         identity(none, none, "app.velunor.mac", "/A/Velunor.APP/Contents/MacOS/Velunor"), none, none,
         Failure::missingBundleIdentifier},
        {"not three levels inside a bundle", identity(none, none, "app.velunor.mac", "/Contents/MacOS/Velunor"), none,
         none, Failure::missingBundleIdentifier},
        {"signing identifier differs from the executable name",
         identity("Other", none, "app.velunor.mac", appExecutable), none, none, Failure::signingIdentifierMismatch},
        {"no bundle identifier", identity(none, none, none, appExecutable), none, none,
         Failure::missingBundleIdentifier},
        {"empty bundle identifier", identity(none, none, "", appExecutable), none, none,
         Failure::missingBundleIdentifier},
        {"unlisted bundle identifier", identity(none, none, "app.velunor.other", appExecutable), none, none,
         Failure::bundleIdentifierMismatch},
        {"bundle identifiers compare case-sensitively", identity(none, none, "App.Velunor.Mac", appExecutable), none,
         none, Failure::bundleIdentifierMismatch},
        {"group-writable Contents", identity(none, none, "app.velunor.mac", appExecutable), none, none,
         Failure::insecureExecutablePath,
         [](FakeFiles& files) { files.items[app + "/Contents"].posixPermissions = 0775; }},
        {"other-writable bundle directory", identity(none, none, "app.velunor.mac", appExecutable), none, none,
         Failure::insecureExecutablePath, [](FakeFiles& files) { files.items[app].posixPermissions = 0757; }},
        {"group-writable executable", identity(none, none, "app.velunor.mac", appExecutable), none, none,
         Failure::insecureExecutablePath, [](FakeFiles& files) { files.items[appExecutable].posixPermissions = 0775; }},
        {"MacOS is a symbolic link", identity(none, none, "app.velunor.mac", appExecutable), none, none,
         Failure::insecureExecutablePath,
         [](FakeFiles& files) {
             // A symbolic link fails even with mode 0755, so the check looks at the item's type as
             // well as its permission bits.
             files.items[app + "/Contents/MacOS"] = {Type::symbolicLink, 0755};
         }},
        {"executable is a directory", identity(none, none, "app.velunor.mac", appExecutable), none, none,
         Failure::insecureExecutablePath, [](FakeFiles& files) { files.items[appExecutable].type = Type::directory; }},
        {"executable missing", identity(none, none, "app.velunor.mac", appExecutable), none, none,
         Failure::insecureExecutablePath, [](FakeFiles& files) { files.items.erase(appExecutable); }},
        {"sticky and setuid bits alone are fine", identity(none, none, "app.velunor.mac", appExecutable), none,
         Mode::adHocBundleIdentity, none, [](FakeFiles& files) { files.items[app].posixPermissions = 01755; }},
    };
    // A fresh FakeFiles for each row keeps one row's file change from reaching the rows after it.
    for (const auto& c : cases) {
        FakeFiles files;
        if (c.alterFiles) c.alterFiles(files);
        const auto assessment = assessClientAuthorization(c.identity, c.helperTeam, files, configuration);
        // The assessment hands back the identity it judged, whatever the outcome.
        EXPECT_EQ(assessment.identity, c.identity) << c.name;
        EXPECT_EQ(assessment.mode, c.mode) << c.name;
        // On a mismatch the message names the failure actually returned, through toString, or says
        // that there was none.
        EXPECT_EQ(assessment.failure, c.failure)
            << c.name << ": got " << (assessment.failure ? toString(*assessment.failure) : "no failure");
        // Mode and failure are exclusive and one is always present: an assessment is either
        // authorized in a mode or refused for a reason.
        EXPECT_NE(assessment.mode.has_value(), assessment.failure.has_value()) << c.name;
        // isAuthorized agrees with whether a mode was given.
        EXPECT_EQ(assessment.isAuthorized(), c.mode.has_value()) << c.name;
    }
}

// Keys in the Info dictionary replace the built-in allowlists instead of adding to them.
// org.example.other at /usr/bin/other passes by signing identifier with no team and no bundle. The
// app's own executable now fails the suffix rule, since its suffix is no longer listed.
TEST(ClientAuthorization, AllowlistsComeFromTheConfiguration) {
    const auto info = platform::InfoDictionary::parse(
        "<plist version=\"1.0\"><dict>"
        "<key>VelunorAuthorizedAppBundleIdentifiers</key><array><string>org.example.other</string></array>"
        "<key>VelunorAuthorizedAppExecutableSuffixes</key><array><string>/bin/other</string></array>"
        "</dict></plist>");
    // ASSERT stops the test before a failed parse is dereferenced below.
    ASSERT_TRUE(info);
    const HelperConfigurationValues configuration{*info};
    FakeFiles files;
    EXPECT_EQ(assessClientAuthorization(identity("org.example.other", none, none, "/usr/bin/other"), none, files,
                                        configuration)
                  .mode,
              Mode::signingIdentity);
    EXPECT_EQ(
        assessClientAuthorization(identity("app.velunor.mac", none, none, appExecutable), none, files, configuration)
            .failure,
        Failure::executablePathMismatch);
}

// make splits a path into the bundle's root, Contents, MacOS and executable. The bundle identifier
// stays nullopt, because it is not taken from the path.
TEST(ClientAuthorization, BundleExecutionContextFromAPath) {
    const auto context = BundleExecutionContext::make(appExecutable);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->appURL, app);
    EXPECT_EQ(context->contentsURL, app + "/Contents");
    EXPECT_EQ(context->macOSURL, app + "/Contents/MacOS");
    EXPECT_EQ(context->executableURL, appExecutable);
    EXPECT_EQ(context->executableName, "Velunor");
    EXPECT_EQ(context->bundleIdentifier, std::nullopt);

    // An executable in Contents/Resources also yields a context, with the root three levels up.
    const auto resources = BundleExecutionContext::make("/X.app/Contents/Resources/velunorctl");
    ASSERT_TRUE(resources);
    EXPECT_EQ(resources->appURL, "/X.app");
    EXPECT_EQ(resources->executableName, "velunorctl");

    // Each of these is rejected: an upper-case .APP, an executable directly in Contents, a bare
    // name, the empty path, a root ending in ".app.bak", and a root that is only ".app" with no
    // name before it.
    for (const char* path : {"/X.APP/Contents/MacOS/Velunor", "/X.app/Contents/Velunor", "Velunor", "",
                             "/a/X.app.bak/Contents/MacOS/Velunor", "/a/.app/Contents/MacOS/Velunor"}) {
        EXPECT_FALSE(BundleExecutionContext::make(path)) << path;
    }
}

// toString gives each enum case its own name exactly, so log lines can be matched against the case
// names.
TEST(ClientAuthorization, CaseNamesForLogLines) {
    EXPECT_EQ(toString(Mode::signingIdentity), "signingIdentity");
    EXPECT_EQ(toString(Mode::adHocBundleIdentity), "adHocBundleIdentity");
    const std::pair<Failure, const char*> names[] = {
        {Failure::missingExecutablePath, "missingExecutablePath"},
        {Failure::executablePathMismatch, "executablePathMismatch"},
        {Failure::teamIdentifierMismatch, "teamIdentifierMismatch"},
        {Failure::signingIdentifierMismatch, "signingIdentifierMismatch"},
        {Failure::missingBundleIdentifier, "missingBundleIdentifier"},
        {Failure::bundleIdentifierMismatch, "bundleIdentifierMismatch"},
        {Failure::insecureExecutablePath, "insecureExecutablePath"},
    };
    // The loop covers all seven failures.
    for (const auto& [failure, name] : names) EXPECT_EQ(toString(failure), name);
}

// The pid is not part of the identity; the peer's path, bundle identifier and signing identifier
// carry over, and the team stays none.
TEST(ClientAuthorization, PeerValuesBecomeTheExecutionIdentity) {
    platform::PeerIdentity peer;
    peer.pid = 42;
    peer.executablePath = appExecutable;
    peer.bundleIdentifier = "app.velunor.mac";
    peer.signingIdentifier = "Velunor";
    EXPECT_EQ(executionIdentity(peer), identity("Velunor", none, "app.velunor.mac", appExecutable));
}

// The helper must have the identifier app.velunor.helper. When the installer has a team, the
// helper's team must equal it, and a helper with no team fails. An installer without a team
// accepts any team or none. An empty CodeIdentity never counts.
TEST(HelperIdentity, SetupTakesOnlyTheDaemonsIdentityWithTheInstallersTeam) {
    using platform::CodeIdentity;
    struct HelperCase {
        const char* name;
        CodeIdentity helper;
        std::optional<std::string> installerTeam;
        bool carries;
    };
    const std::vector<HelperCase> cases{
        {"the daemon's note, no team on either side", {"app.velunor.helper", none}, none, true},
        {"an installer without a team takes any team", {"app.velunor.helper", "TEAMX"}, none, true},
        {"the installer's team", {"app.velunor.helper", "TEAMX"}, "TEAMX", true},
        {"another team", {"app.velunor.helper", "TEAMY"}, "TEAMX", false},
        {"no team where the installer has one", {"app.velunor.helper", none}, "TEAMX", false},
        {"another program", {"app.velunor.mac", "TEAMX"}, "TEAMX", false},
        {"no note that counts", CodeIdentity{}, none, false},
    };
    // The case name is printed with each mismatch so a failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(carriesHelperIdentity(c.helper, c.installerTeam), c.carries) << c.name;
}

}  // namespace
}  // namespace velunor
