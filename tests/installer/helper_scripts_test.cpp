/*
 * Checks the text the installer generates for root: the launchd job file, shell quoting, the
 * checks on configured paths and places, and the zsh install, removal and legacy-cleanup scripts.
 * Most tests derive a HelperInstallIdentity from Info.plist entries (configFrom, defaultIdentity)
 * and compare generated text against exact expected fragments. Others run the output with
 * /usr/bin/zsh, so quoting, exit statuses and the root_only check are judged by the real shell.
 * nastyInputs puts quotes, spaces, backticks and $(...) into every value that reaches a script.
 */
#include "app/service/helper_scripts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "app/service/admin_runner.h"
#include "app/service/setup_exit_status.h"

#include "installer_test_support.h"
#include "platform/process_runner.h"

namespace velunor {
namespace {

using namespace installer_test;

// The exact text makeLaunchdPlist must produce for the default identity, byte for byte, ending at
// </plist> with no trailing newline.
constexpr const char* kDefaultJobFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>app.velunor.helper</string>
    <key>MachServices</key>
    <dict>
        <key>app.velunor.helper</key>
        <true/>
    </dict>
    <key>ProgramArguments</key>
    <array>
        <string>/Library/PrivilegedHelperTools/app.velunor.helper</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>StandardOutPath</key>
    <string>/var/log/velunor-helper.log</string>
    <key>StandardErrorPath</key>
    <string>/var/log/velunor-helper.log</string>
</dict>
</plist>)";

// Identity with no configuration entry overriding anything. The InstallPlaces test shows it equals
// the product's current places.
HelperInstallIdentity defaultIdentity() { return HelperInstallIdentity::current(configFrom("")); }

// -f skips zsh's startup files, so the user's shell configuration cannot change any result; each
// run is limited to 10 s.
ProcessRunResult runZsh(const std::string& script) { return runProcess("/usr/bin/zsh", {"-f", "-c", script}, 10.0); }

TEST(LaunchdJobFile, DefaultConfigurationMatchesGolden) {
    const auto identity = defaultIdentity();
    EXPECT_EQ(makeLaunchdPlist(identity, identity.installPath), kDefaultJobFile);
}

TEST(LaunchdJobFile, ValuesAreEscapedAndReadBackUnchanged) {
    auto identity = defaultIdentity();
    // Values carrying XML metacharacters. The raw "<c>" must not appear in the output, and parsing
    // the output must give every value back, so escaping is applied and undone exactly.
    identity.launchdLabel = "a&b<c>\"d'";
    identity.machServiceName = "svc</key><true/>";
    identity.logPath = "/var/log/x&y.log";
    const auto text = makeLaunchdPlist(identity, "/opt/v/<helper>");
    EXPECT_EQ(text.find("<c>"), std::string::npos);

    auto parsed = platform::InfoDictionary::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string("Label"), identity.launchdLabel);
    EXPECT_EQ(parsed->string("StandardErrorPath"), identity.logPath);
    ASSERT_NE(parsed->find("ProgramArguments"), nullptr);
    ASSERT_EQ(parsed->find("ProgramArguments")->array.size(), 1u);
    EXPECT_EQ(parsed->find("ProgramArguments")->array[0].string, "/opt/v/<helper>");
}

TEST(ShellQuoting, ZshTakesEveryValueLiterally) {
    TempRoot root;
    const auto sentinel = root.path() / "expanded";
    // Each value is one that would split, expand, run a command, glob or be read as an option if
    // quoting failed.
    const std::vector<std::string> values{
        "two words",
        "it's",
        "\"double\"",
        "$(touch " + sentinel.string() + ")",
        "`touch " + sentinel.string() + "`",
        "line one\nline two",
        "-n",
        "--",
        "${HOME}*?[a]~",
        "back\\slash",
        "",
    };
    for (const auto& value : values) {
        // print -rn prints the argument raw with no newline, so standard output must equal the
        // value exactly.
        const auto run = runZsh("print -rn -- " + shellQuote(value));
        EXPECT_EQ(run.terminationStatus, 0) << value;
        EXPECT_EQ(run.stdout, value);
        // As a command's operand the word still arrives whole.
        const auto count = runZsh("set -- " + shellQuote(value) + "; print -rn -- $#");
        // $# after set -- counts the words the quoted value became; it must be exactly one.
        EXPECT_EQ(count.stdout, "1") << value;
    }
    // The sentinel exists only if a $(...) or backtick substitution ran.
    EXPECT_FALSE(fs::exists(sentinel));
}

TEST(ConfiguredPaths, UnsafeValuesAreNamed) {
    // Each path is reported by the first rule it breaks. "a/../b" is called not absolute before
    // its "..", and a trailing slash counts as not normalised.
    const std::vector<std::pair<std::string, std::string>> unsafe{
        {"/", "is a system directory"},
        {"/var/run", "is a system directory"},
        {"/Library/LaunchDaemons", "is a system directory"},
        {"/usr", "is a system directory"},
        {"relative", "is not an absolute path"},
        {"a/../b", "is not an absolute path"},
        {"/a/../b", "contains \"..\""},
        {"/a/..", "contains \"..\""},
        {"/a//b", "is not a normalised path"},
        {"/a/./b", "is not a normalised path"},
        {"/var/run/velunor/", "is not a normalised path"},
        {"", "is empty"},
        {"/var/run/velu\nnor", "contains a control character"},
    };
    for (const auto& [path, reason] : unsafe) EXPECT_EQ(unsafePathReason(path), reason) << path;

    // Spaces, quotes and $( ) in a path are accepted, since the scripts quote them. "..hidden" is
    // a name, not a ".." component.
    for (const std::string path : {"/var/run/velunor", "/Library/PrivilegedHelperTools/app.velunor.helper",
                                   "/tmp/a dir/it's $(x)", "/opt/velunor/..hidden"}) {
        EXPECT_EQ(unsafePathReason(path), std::nullopt) << path;
    }
}

TEST(ConfiguredPaths, AnUnsafeIdentityFailsWithAClearError) {
    struct Case {
        std::string entry;
        std::string description;
    };
    // Each entry overrides one configuration key. The error quotes the key and the value and names
    // the rule. Labels and file names have rules of their own: no "/" in a label, and ".." is not
    // a file name.
    const std::vector<Case> cases{
        {plistEntry("VelunorHelperInstallPath", "relative"),
         "Protection service configuration is unsafe: VelunorHelperInstallPath \"relative\" is not an absolute path."},
        {plistEntry("VelunorStateDirectoryPath", "/var/run"),
         "Protection service configuration is unsafe: VelunorStateDirectoryPath \"/var/run\" is a system directory."},
        {plistEntry("VelunorHelperLogPath", "/var/log/../../etc/x"),
         "Protection service configuration is unsafe: VelunorHelperLogPath \"/var/log/../../etc/x\" contains \"..\"."},
        {plistEntry("VelunorHelperLaunchdLabel", "../evil"),
         "Protection service configuration is unsafe: VelunorHelperLaunchdLabel \"../evil\" contains \"/\"."},
        {plistEntry("VelunorEmbeddedHelperExecutableName", ".."),
         "Protection service configuration is unsafe: VelunorEmbeddedHelperExecutableName \"..\" is not a file name."},
    };
    for (const auto& c : cases) {
        try {
            validateInstallIdentity(HelperInstallIdentity::current(configFrom(c.entry)));
            ADD_FAILURE() << c.entry;
        } catch (const BlessInstallerError& error) {
            EXPECT_EQ(error.kind(), BlessInstallerError::Kind::unsafeConfiguration);
            EXPECT_EQ(error.errorDescription(), c.description);
        }
    }
    // The default identity and every legacy identity pass validation.
    EXPECT_NO_THROW(validateInstallIdentity(defaultIdentity()));
    for (const auto& legacy : HelperInstallIdentity::legacyIdentities())
        EXPECT_NO_THROW(validateInstallIdentity(legacy));
}

// Parses an Info.plist from disk and derives the identity it names. A file that fails to parse is
// a test failure and yields the identity of an empty dictionary.
HelperInstallIdentity identityNamedBy(const fs::path& infoPlist) {
    const auto info = platform::InfoDictionary::parse(readFile(infoPlist));
    EXPECT_TRUE(info) << infoPlist;
    return HelperInstallIdentity::current(HelperConfigurationValues(info.value_or(platform::InfoDictionary{})));
}

// The places setup may install to are the ones the shipped Info.plists name, and a test build's
// relocated places the ones its relocated Info.plists name.
TEST(InstallPlaces, AreWhatTheBuildsInfoPlistsName) {
    const auto product = HelperInstallPlaces::product();
    EXPECT_EQ(product.current, defaultIdentity());
    EXPECT_EQ(product.legacy, HelperInstallIdentity::legacyIdentities());
    // The app, helper and command-line Info.plists must each name exactly the places the code
    // holds as the product's current ones.
    for (const char* plist : {"app/Info.plist", "helper/Info.plist", "cli/Info.plist"}) {
        EXPECT_EQ(identityNamedBy(fs::path(VELUNOR_SOURCE_DIR) / plist), product.current) << plist;
    }

    const fs::path e2e = fs::path(VELUNOR_BINARY_DIR) / "tests/e2e";
    // Every relocated path lies under the given root and the label is the one given. Its single
    // legacy identity lies under root/legacy with the legacy label.
    const auto relocated = HelperInstallPlaces::relocated((e2e / "root").string(), "app.velunor.e2e");
    for (const char* plist : {"app-Info.plist", "helper-Info.plist", "cli-Info.plist"}) {
        EXPECT_EQ(identityNamedBy(e2e / plist), relocated.current) << plist;
    }
    ASSERT_EQ(relocated.legacy.size(), 1u);
    EXPECT_EQ(relocated.legacy.front().installPath,
              (e2e / "root/legacy/Library/PrivilegedHelperTools/app.velunor.preview-helper").string());
    EXPECT_EQ(relocated.legacy.front().launchdLabel, "app.velunor.preview-helper");
}

TEST(ConfiguredPaths, OnlyTheExpectedPlacesPass) {
    const auto places = HelperInstallPlaces::product();
    EXPECT_NO_THROW(requireExpectedPlaces(defaultIdentity(), places));
    // Each case moves one key away from its product value. requireExpectedPlaces rejects it and
    // states the value it must have.
    const struct {
        std::string entry;
        std::string description;
    } cases[] = {
        {plistEntry("VelunorHelperLaunchdLabel", "com.apple.screensharing"),
         "VelunorHelperLaunchdLabel \"com.apple.screensharing\" is not this product's own (it must be "
         "\"app.velunor.helper\")."},
        {plistEntry("VelunorHelperInstallPath", "/usr/local/bin/helper"),
         "VelunorHelperInstallPath \"/usr/local/bin/helper\" is not this product's own (it must be "
         "\"/Library/PrivilegedHelperTools/app.velunor.helper\")."},
        {plistEntry("VelunorHelperLaunchdPlistPath", "/Library/LaunchDaemons/other.plist"),
         "VelunorHelperLaunchdPlistPath \"/Library/LaunchDaemons/other.plist\" is not this product's own (it must "
         "be \"/Library/LaunchDaemons/app.velunor.helper.plist\")."},
        {plistEntry("VelunorHelperLogPath", "/etc/shadow"),
         "VelunorHelperLogPath \"/etc/shadow\" is not this product's own (it must be "
         "\"/var/log/velunor-helper.log\")."},
        {plistEntry("VelunorStateDirectoryPath", "/home/someone"),
         "VelunorStateDirectoryPath \"/home/someone\" is not this product's own (it must be \"/var/run/velunor\")."},
    };
    for (const auto& c : cases) {
        try {
            requireExpectedPlaces(HelperInstallIdentity::current(configFrom(c.entry)), places);
            ADD_FAILURE() << c.entry;
        } catch (const BlessInstallerError& error) {
            EXPECT_EQ(error.kind(), BlessInstallerError::Kind::unsafeConfiguration);
            EXPECT_EQ(error.errorDescription(), "Protection service configuration is unsafe: " + c.description);
        }
    }
}

// Label, install path and state directory carry an apostrophe, $(x), a backtick command, spaces
// and double quotes. The tools' launchctl path and host have a space and an apostrophe too. The
// hash is 64 'a's, and the job file is generated from the same identity.
InstallScriptInputs nastyInputs() {
    InstallScriptInputs inputs;
    inputs.identity = defaultIdentity();
    inputs.identity.launchdLabel = "app.velunor.it's $(x)";
    inputs.identity.installPath = "/opt/velunor tools/`id`/helper";
    inputs.identity.stateDirectoryPath = "/var/run/velunor \"state\"";
    inputs.sourcePath = "/home/u/My Apps/Velunor.app/Contents/Library/PrivilegedHelperTools/VelunorHelper";
    inputs.sourceSHA256 = std::string(64, 'a');
    inputs.launchdPlist = makeLaunchdPlist(inputs.identity, inputs.identity.installPath);
    inputs.places = {inputs.identity, HelperInstallIdentity::legacyIdentities()};
    inputs.requestsDirectoryPath = inputs.identity.stateDirectoryPath + "/requests";
    inputs.responsesDirectoryPath = inputs.identity.stateDirectoryPath + "/responses";
    inputs.tools = {"/opt/stand in/bin/launchctl", {{"VELUNOR_STANDIN_HOST", "/opt/stand in/it's"}}};
    return inputs;
}

TEST(GeneratedScripts, ParseAsZshWithAwkwardValues) {
    const auto inputs = nastyInputs();
    for (const auto& script :
         {makeInstallScript(inputs), makeUninstallScript(inputs.identity, inputs.places, inputs.tools)}) {
        // Both scripts start with the shebang and strict options and end without a newline.
        EXPECT_TRUE(script.starts_with("#!/bin/zsh\nset -euo pipefail\n\n"));
        EXPECT_NE(script.back(), '\n');
        // zsh -n parses the whole script without running any of it, so a quoting slip shows as a
        // syntax error.
        const auto check = runProcess("/usr/bin/zsh", {"-n", "-f", "-c", script}, 10.0);
        EXPECT_EQ(check.terminationStatus, 0) << check.stderr << "\n" << script;
    }
}

// Whatever ends a run on purpose ends it with a status of setup's table, which says what is left:
// an exit, a return, or a shell's other ways out, with a number the table lacks or none or a computed
// one, would end a run with a status that nothing describes.
TEST(GeneratedScripts, EveryExitIsOneOfSetupsStatuses) {
    auto plain = nastyInputs();
    plain.identity = defaultIdentity();
    plain.places = HelperInstallPlaces::product();
    plain.tools = {"/bin/launchctl", {}};
    const std::vector<std::pair<std::string, std::string>> scripts{
        {"install", makeInstallScript(nastyInputs())},
        {"install, plain", makeInstallScript(plain)},
        {"removal", makeUninstallScript(plain.identity, plain.places, plain.tools)},
        {"removal, awkward values",
         makeUninstallScript(nastyInputs().identity, nastyInputs().places, nastyInputs().tools)},
        {"root shell", administratorLauncher("/usr/bin/zsh")},
    };
    // Finds exit, return, logout or bye as a whole word not preceded by a word character, '$', '.'
    // or '-', and captures the word after it. Example: "return 0; fi" captures "0", while "exit
    // $status" captures "$status" and fails the literal check below.
    static const std::regex wayOut(R"((?:^|[^\w$.-])(exit|return|logout|bye)(?![\w-])[ \t]*([^ \t\n;&|)}]*))");
    std::set<int> used;
    for (const auto& [name, script] : scripts) {
        SCOPED_TRACE(name);
        for (std::sregex_iterator it(script.begin(), script.end(), wayOut), end; it != end; ++it) {
            const std::string status = (*it)[2];
            // Only a plain decimal counts; an empty capture or any expansion is rejected.
            const bool literal = !status.empty() && status.find_first_not_of("0123456789") == std::string::npos;
            ASSERT_TRUE(literal) << "\"" << it->str() << "\" ends with a status no one described";
            // The number must also be a row of setup's table, so each way out has a description.
            EXPECT_NE(findSetupExitStatus(std::stoi(status)), nullptr) << it->str();
            used.insert(std::stoi(status));
        }
    }
    // Every status of the table is one that a run can end with.
    for (const auto& row : setupExitStatuses()) {
        // Only success may be missing from the statuses the scripts use.
        if (row.exit != SetupExit::success) {
            EXPECT_TRUE(used.contains(row.status())) << row.status();
        }
    }
}

TEST(GeneratedScripts, InstallScriptStagesVerifiesAndPlacesWithOperandsAfterDashes) {
    const auto script = makeInstallScript(nastyInputs());
    // Fragments the awkward install must contain. Every operand follows "--". Single quotes are
    // embedded as '\''. The staged copy is made by mktemp beside its destination, its hash, the
    // text before the first space of staged_sum, is compared with the expected one, and mv -fT
    // then moves it into place. Launchctl output is merged into the captured stream.
    for (const auto& expected : std::vector<std::string>{
             "rm -rf -- '/var/run/velunor \"state\"/requests' '/var/run/velunor \"state\"/responses'\n",
             "chown 0:0 -- '/var/run/velunor \"state\"'\n",
             "staged_helper=$(mktemp -- '/opt/velunor tools/`id`/helper'.XXXXXX)\n",
             "if [[ ${staged_sum%% *} != '" + std::string(64, 'a') + "' ]]; then\n",
             "mv -fT -- \"$staged_helper\" '/opt/velunor tools/`id`/helper'\n",
             "launchctl bootstrap system '/Library/LaunchDaemons/app.velunor.helper.plist' 2>&1",
             "/usr/bin/grep -qF -- '\"app.velunor.it'\\''s $(x)\" => disabled'",
             "launchctl kickstart -k system/'app.velunor.it'\\''s $(x)' 2>&1",
         }) {
        EXPECT_NE(script.find(expected), std::string::npos) << expected;
    }
    // The job file is written by the script, never copied from somewhere else.
    EXPECT_NE(script.find("print -rn -- '<?xml"), std::string::npos);
    // The script's last command is launchctl print for the label, so whether the job is loaded
    // decides the run's final status.
    EXPECT_TRUE(script.ends_with("launchctl print system/'app.velunor.it'\\''s $(x)' >/dev/null 2>&1"));
}

TEST(GeneratedScripts, LegacyBlockSkipsLaunchdOnlyForTheSameLabel) {
    const auto legacy = HelperInstallIdentity::legacyIdentities().front();
    const std::string expected =
        "    if [[ 'app.velunor.preview-helper' != 'app.velunor.helper' ]]; then\n"
        "      launchctl bootout system/'app.velunor.preview-helper' >/dev/null 2>&1 || true\n"
        "      launchctl disable system/'app.velunor.preview-helper' >/dev/null 2>&1 || true\n"
        "    fi\n"
        "    rm -f -- '/Library/LaunchDaemons/app.velunor.preview-helper.plist'\n"
        "    rm -f -- '/Library/PrivilegedHelperTools/app.velunor.preview-helper'\n"
        "    rm -rf -- '/var/run/velunor-preview'\n"
        "    rm -f -- '/var/log/velunor-preview-helper.log'";
    // A legacy block is indented four spaces. Several blocks are joined by newlines, with none
    // after the last.
    EXPECT_EQ(makeLegacyCleanupLines(legacy, "app.velunor.helper"), expected);
    EXPECT_EQ(makeLegacyCleanupScript({legacy, legacy}, "app.velunor.helper"), expected + "\n" + expected);

    // The comparison itself runs in zsh: equal labels skip both launchctl lines.
    // Calls are recorded on descriptor 3, which the quiet redirections leave alone.
    const std::string fakes = "launchctl() { print -ru3 -- launchctl \"$@\"; }; rm() { :; }\nexec 3>&1\n";
    // Equal labels make the [[ ]] test false, so nothing reaches descriptor 3.
    const auto sameLabel = runZsh(fakes + makeLegacyCleanupLines(legacy, "app.velunor.preview-helper"));
    EXPECT_EQ(sameLabel.terminationStatus, 0);
    EXPECT_EQ(sameLabel.stdout, "");
    const auto otherLabel = runZsh(fakes + makeLegacyCleanupLines(legacy, "app.velunor.helper"));
    EXPECT_EQ(otherLabel.stdout,
              "launchctl bootout system/app.velunor.preview-helper\n"
              "launchctl disable system/app.velunor.preview-helper\n");
}

// The check the scripts make before they change a place or run a program. A place whose directories
// do not exist yet (/Library on a fresh machine) is judged by the nearest one that does, up to the
// root directory itself.
TEST(GeneratedScripts, RootOnlyHoldsForRootsOwnPathsUpToTheRootDirectory) {
    TempRoot root;
    const auto open = root.path() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    // Links made by whoever runs the test: they pass only when that is root.
    const bool asRoot = ::geteuid() == 0;
    const auto linkToRoots = root.path() / "to-usr";
    fs::create_directory_symlink("/usr", linkToRoots);
    const auto linkToOpen = root.path() / "to-open";
    fs::create_directory_symlink(open, linkToOpen);
    fs::create_directory_symlink("/usr", open / "to-usr");
    // /tmp passes through its sticky bit although anyone may write there. Paths that are relative,
    // have a doubled slash or a ".." component fail. A link to /usr passes only when root made it,
    // in a directory under /tmp that itself passes.
    const struct {
        std::string path;
        bool passes;
    } cases[] = {
        {"/", true},
        {"/usr", true},
        {"/usr/bin/zsh", true},
        {"/tmp", true},  // sticky
        {(open / "file").string(), false},
        {open.string(), false},
        {(linkToRoots / "bin").string(), asRoot && root.path().string().starts_with("/tmp/")},
        {(linkToOpen / "file").string(), false},  // root's link, but to an open directory
        {(open / "to-usr" / "bin").string(), false},  // a link to root's, in an open directory
        {"usr/bin", false},
        {"/usr//bin", false},
        {"/usr/../usr", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // zstat is loaded from zsh/stat before root_only is defined and run; status 0 means the
        // path passes.
        const auto run = runZsh("zmodload -F zsh/stat b:zstat\n" + rootOnlyFunction() + "root_only " + shellQuote(c.path));
        EXPECT_EQ(run.terminationStatus == 0, c.passes);
    }
}

// The scripts judge a place by the nearest directory above it that exists. On this system, before
// an installation, those are what the setup finds: /Library missing, /var/run a link to /run.
TEST(GeneratedScripts, TheProductsPlacesPassTheChecksOnThisSystem) {
    const auto places = HelperInstallPlaces::product().current;
    for (const auto& place : {places.installPath, places.launchdPlistPath, places.logPath, places.stateDirectoryPath}) {
        SCOPED_TRACE(place);
        fs::path above = fs::path(place).parent_path();
        // Walks up to the nearest ancestor that exists. symlink_status counts a link as existing
        // without following it, and a lookup failure lands in the error code instead of throwing.
        std::error_code missing;
        while (above != "/" && !fs::exists(fs::symlink_status(above, missing))) above = above.parent_path();
        const auto run = runZsh("zmodload -F zsh/stat b:zstat\n" + rootOnlyFunction() + "root_only " + shellQuote(above.string()));
        EXPECT_EQ(run.terminationStatus, 0) << above;
    }
}

TEST(GeneratedScripts, UninstallScriptRestoresThenRemovesEverything) {
    const auto identity = defaultIdentity();
    const auto script = makeUninstallScript(identity, HelperInstallPlaces::product(), {"/bin/launchctl", {}});
    // Removal order. The installed helper, if it is a regular executable in root-only places, is
    // first asked for emergency-restore, with any failure ignored. Then bootout_job accepts
    // bootout status 0 or 113. Otherwise it asks launchctl print, treats 113 there as gone, and
    // else builds a message saying whether the job is still loaded, for the script to print before
    // exit 46. Only then are the job disabled and its files removed.
    const std::string body =
        "if [[ -f '/Library/PrivilegedHelperTools/app.velunor.helper' && -x "
        "'/Library/PrivilegedHelperTools/app.velunor.helper' ]] && root_only "
        "'/Library/PrivilegedHelperTools/app.velunor.helper'; then\n"
        "    '/Library/PrivilegedHelperTools/app.velunor.helper' emergency-restore >/dev/null 2>&1 || true\n"
        "fi\n"
        "bootout_job() {\n"
        "    local out bootout_status=0 print_status=0\n"
        "    out=$(launchctl bootout system/'app.velunor.helper' 2>&1) || bootout_status=$?\n"
        "    if (( bootout_status == 0 || bootout_status == 113 )); then return 0; fi\n"
        "    launchctl print system/'app.velunor.helper' >/dev/null 2>&1 || print_status=$?\n"
        "    if (( print_status == 113 )); then return 0; fi\n"
        "    bootout_failure=\"launchctl bootout system/\"'app.velunor.helper'\" failed ($bootout_status): $out; \"\n"
        "    if (( print_status == 0 )); then\n"
        "        bootout_failure+=\"launchctl print finds \"'app.velunor.helper'\" still loaded\"\n"
        "    else\n"
        "        bootout_failure+=\"launchctl print could not tell whether \"'app.velunor.helper'\" is still loaded "
        "($print_status)\"\n"
        "    fi\n"
        "    return 1\n"
        "}\n"
        "if ! bootout_job; then\n"
        "    print -ru2 -- \"$bootout_failure\"\n"
        "    exit 46\n"
        "fi\n"
        "launchctl disable system/'app.velunor.helper' >/dev/null 2>&1 || true\n"
        "rm -f -- '/Library/LaunchDaemons/app.velunor.helper.plist'\n"
        "rm -f -- '/Library/PrivilegedHelperTools/app.velunor.helper'\n"
        "rm -rf -- '/var/run/velunor'\n"
        "rm -f -- '/var/log/velunor-helper.log'\n";
    // launchctl is a shell function calling the configured path, so every launchctl in the body
    // uses the tools' program.
    EXPECT_NE(script.find("launchctl() { '/bin/launchctl' \"$@\"; }\n"), std::string::npos);
    EXPECT_NE(script.find(body), std::string::npos) << script;
    // The script ends with the cleanup of every legacy identity, skipping launchd for any with the
    // current label.
    EXPECT_TRUE(
        script.ends_with(makeLegacyCleanupScript(HelperInstallIdentity::legacyIdentities(), identity.launchdLabel)));
}

}  // namespace
}  // namespace velunor
