// The generated scripts run for real as root, against a launchctl that keeps launchd's state in
// files of the test's own directory.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "app/service/helper_scripts.h"
#include "app/service/setup_exit_status.h"
#include "app/service/smjobbless_installer.h"
#include "installer_test_support.h"
#include "tests/support/root_requirement.h"

namespace velunor {
namespace {

using namespace installer_test;

constexpr const char* kFakeLaunchctl = R"(#!/bin/zsh -f
state=${0:h:h}/launchd
mkdir -p $state/loaded $state/disabled
print -r -- "$*" >> $state/calls
case $1 in
  print)
    [[ -e $state/print-error ]] && { cat $state/print-error >&2; exit 3 }
    [[ -e $state/loaded/${2#system/} ]] && { print "pid = 4242"; exit 0 }
    print -u2 "Could not find service"; exit 113 ;;
  print-disabled)
    print "disabled services = {"
    for f in $state/disabled/*(N); do print "\t\"${f:t}\" => disabled"; done
    print "}"; exit 0 ;;
  bootstrap)
    label=$(sed -n '/<key>Label<\/key>/{n;s:.*<string>\(.*\)</string>.*:\1:p;}' $3)
    if [[ -e $state/bootstrap-error ]]; then
      [[ -e $state/bootstrap-loads-anyway ]] && touch $state/loaded/$label
      cat $state/bootstrap-error >&2; exit 5
    fi
    touch $state/loaded/$label; exit 0 ;;
  bootout)
    [[ -e $state/bootout-error ]] && { cat $state/bootout-error >&2; exit 5 }
    rm -f $state/loaded/${2#system/}; exit 0 ;;
  enable) [[ -e $state/stays-disabled ]] || rm -f $state/disabled/${2#system/}; exit 0 ;;
  disable) touch $state/disabled/${2#system/}; exit 0 ;;
  kickstart)
    [[ -e $state/loaded/${3#system/} ]] && exit 0
    print -u2 "Could not find service"; exit 113 ;;
esac
exit 64)";

// Everything under a directory: type, owner, mode, size and contents' time of each entry.
std::map<std::string, std::tuple<unsigned, uid_t, off_t, long>> snapshot(const fs::path& root) {
    // Keyed by path string, so two snapshots compare equal only when the same entries exist with
    // the same type and mode bits, owner, size and modification time. The time is folded into
    // nanoseconds: 2 s and 5 ns give 2'000'000'005.
    std::map<std::string, std::tuple<unsigned, uid_t, off_t, long>> entries;
    // The root itself is not listed, and with the default options symlinked directories are not
    // descended into.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat rather than stat, so a symlink is recorded as the link itself and not as its
        // target.
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        entries[entry.path().string()] = {static_cast<unsigned>(info.st_mode), info.st_uid, info.st_size,
                                          info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1'000'000'000L};
    }
    return entries;
}

class InstallerRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("needs root");
        writeFile(launchctlPath(), kFakeLaunchctl, fs::perms(0755));
        fs::create_directories(root_.path() / "launchd");
        fs::create_directories(tmp());
        // An empty saved value stands for an unset TMPDIR, so TearDown unsets it rather than
        // restoring an empty value.
        savedTmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", tmp().c_str(), 1);
        // Each test gets a freshly made bundle under its own root. The tests take the embedded
        // helper and its build ID from it.
        bundle_ = makeTrustedBundle(root_.path());
    }
    void TearDown() override {
        if (savedTmpdir_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", savedTmpdir_.c_str(), 1);
    }

    fs::path launchctlPath() const { return root_.path() / "bin/launchctl"; }
    fs::path tmp() const { return root_.path() / "tmp"; }
    fs::path state(const std::string& name) const { return root_.path() / "launchd" / name; }
    // Lines are matched with a trailing newline in the tests, so "kickstart -k system/x\n" matches
    // a whole call and not a prefix of a longer one.
    std::string calls() const { return readFile(state("calls")); }
    // Where the installed daemon notes an emergency restore.
    fs::path restoredMarker() const { return root_.path() / "sys/restored"; }
    ScriptTools tools() const { return {launchctlPath().string(), {}}; }

    // A new installer on each call, all sharing the fixture's configuration and bundle. The legacy
    // identity is among the allowed places, so the scripts may remove its files.
    SMJobBlessInstaller installer() {
        return SMJobBlessInstaller(config_, bundle_, std::make_shared<PkexecAdministratorRunner>(),
                                   systemProcessRunner(), tools(), placesOf(config_, {legacy_}));
    }
    // Gives the earlier installation's install, job and log paths plus a state file. The tests
    // then check root_/legacy is empty, so all of them lie there.
    void plantLegacyInstallation() {
        for (const auto& path : {legacy_.installPath, legacy_.launchdPlistPath, legacy_.logPath})
            writeFile(path, "old");
        writeFile(fs::path(legacy_.stateDirectoryPath) / "hold-state.json", "{}");
    }
    // Only BlessInstallerError is turned into its user text. A normal return gives "no error", and
    // any other exception escapes to fail the test.
    std::string failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const BlessInstallerError& error) {
            return error.errorDescription();
        }
        return "no error";
    }
    // Nothing of the call stays behind: no temporary directory, no staged copy beside a target.
    void expectNoLeftovers() {
        EXPECT_TRUE(fs::is_empty(tmp()));
        for (const auto& dir : {config_.helperInstallPath.parent_path(), config_.launchdPlistPath.parent_path()}) {
            if (!fs::exists(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                const auto name = entry.path().filename().string();
                EXPECT_TRUE(name == "app.velunor.helper" || name == "app.velunor.helper.plist") << entry.path();
            }
        }
    }

    // Declared first because config_ and legacy_ are initialised from its path, and members
    // initialise in declaration order.
    TempRoot root_;
    HelperConfigurationValues config_ = configUnder(root_.path());
    HelperInstallIdentity legacy_ = legacyIdentityUnder(root_.path());
    fs::path bundle_;
    std::string savedTmpdir_;
};

// Install over a planted earlier installation, then a repair install, then a removal, each checked
// for what it leaves.
TEST_F(InstallerRunTest, InstallThenUninstall) {
    auto subject = installer();
    plantLegacyInstallation();
    // Installing also clears the earlier installation planted just before.
    subject.install();
    EXPECT_TRUE(fs::is_empty(root_.path() / "legacy"));

    EXPECT_EQ(subject.localInstallStatus(), (LocalHelperInstallStatus{.binaryInstalled = true,
                                                                      .plistInstalled = true,
                                                                      .launchdLoaded = true,
                                                                      .sourceBinaryAvailable = true,
                                                                      .binaryCurrent = true,
                                                                      .sourceBuildID = embeddedBuildID(bundle_)}));
    // The daemon, its job file and the state directory must be root-owned with exactly these
    // modes; the log is checked for mode only.
    const auto daemon = ownershipOf(config_.helperInstallPath);
    EXPECT_EQ(std::make_tuple(daemon.uid, daemon.gid, daemon.mode), std::make_tuple(0u, 0u, 0755u));
    const auto job = ownershipOf(config_.launchdPlistPath);
    EXPECT_EQ(std::make_tuple(job.uid, job.gid, job.mode), std::make_tuple(0u, 0u, 0644u));
    const auto stateDir = ownershipOf(config_.stateDirectoryPath);
    EXPECT_EQ(std::make_tuple(stateDir.uid, stateDir.gid, stateDir.mode), std::make_tuple(0u, 0u, 0755u));
    EXPECT_EQ(ownershipOf(config_.logPath).mode, 0644u);
    const auto identity = HelperInstallIdentity::current(config_);
    // The job file must match byte for byte what makeLaunchdPlist produces for the current
    // identity.
    EXPECT_EQ(readFile(config_.launchdPlistPath), makeLaunchdPlist(identity, identity.installPath));
    const auto log = calls();
    const auto at = [&](const std::string& call) { return log.find(call + "\n"); };
    // launchd must enable the job before bootstrapping it and restart it only after; the earliest
    // occurrence of each call is compared.
    EXPECT_LT(at("enable system/app.velunor.helper"), at("bootstrap system " + config_.launchdPlistPath.string()));
    EXPECT_LT(at("bootstrap system " + config_.launchdPlistPath.string()),
              at("kickstart -k system/app.velunor.helper"));
    expectNoLeftovers();

    // A repair replaces the daemon under the running job, which keeps its unchanged job file and is
    // only restarted.
    fs::remove(state("calls"));
    subject.install();
    EXPECT_EQ(calls().find("bootout system/app.velunor.helper\n"), std::string::npos) << calls();
    EXPECT_NE(calls().find("kickstart -k system/app.velunor.helper\n"), std::string::npos) << calls();
    expectNoLeftovers();

    // Planted again because the removal must clear the earlier installation too, not only the
    // install.
    plantLegacyInstallation();
    subject.uninstall();
    EXPECT_TRUE(fs::is_empty(root_.path() / "legacy"));
    EXPECT_TRUE(fs::exists(restoredMarker()));
    EXPECT_EQ(subject.localInstallStatus(),
              (LocalHelperInstallStatus{
                  .launchdDisabled = true, .sourceBinaryAvailable = true, .sourceBuildID = embeddedBuildID(bundle_)}));
    EXPECT_FALSE(fs::exists(config_.stateDirectoryPath));
    EXPECT_FALSE(fs::exists(config_.logPath));
    expectNoLeftovers();
}

// A job file, state and log exist but no installed daemon. No restore is noted, and the rest is
// still removed.
TEST_F(InstallerRunTest, UninstallWithoutADaemonStillRemovesTheRest) {
    writeFile(config_.launchdPlistPath, "<plist/>");
    writeFile(config_.stateDirectoryPath / "hold-state.json", "{}");
    writeFile(config_.logPath, "log");
    installer().uninstall();
    EXPECT_FALSE(fs::exists(restoredMarker()));
    for (const auto& path : {config_.launchdPlistPath, config_.stateDirectoryPath, config_.logPath}) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
}

// What setup leaves at an exit of its own, as setup_exit_status.h tells it.
std::string leaves(SetupExit exit) { return " " + std::string(setupExitStatus(exit).meaning); }

// Each case plants marker files so launchctl fails at a chosen step. The whole user text is
// compared, parenthesised status included.
TEST_F(InstallerRunTest, ScriptFailuresReachTheUserText) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> launchdFiles;
        std::string description;
    };
    // In the second case bootstrap fails without loading, so the script goes on to kickstart. That
    // call fails in turn, and its failure is the one reported.
    const std::vector<Case> cases{
        {"bootstrap fails",
         {{"bootstrap-error", "Bootstrap failed: 17: File exists"}},
         "Protection setup could not configure the service: launchctl bootstrap failed: Bootstrap failed: 17: File "
         "exists (42)" +
             leaves(SetupExit::bootstrapFailed)},
        {"input/output error, job does not come up",
         {{"bootstrap-error", "Bootstrap failed: 5: Input/output error"}},
         "Protection setup could not configure the service: launchctl kickstart failed: Could not find service (43)" +
             leaves(SetupExit::kickstartFailed)},
        {"bootout leaves the old job loaded",
         {{"loaded/app.velunor.helper", ""}, {"bootout-error", "Boot-out failed: 5: Input/output error"}},
         "Protection setup could not configure the service: launchctl bootout system/app.velunor.helper failed (5): "
         "Boot-out failed: 5: Input/output error; launchctl print finds app.velunor.helper still loaded (47) The "
         "daemon file was already replaced by the new one, but launchd may still hold the old job: the daemon it "
         "runs is the old program until it restarts, then the new file under the old job definition, and the new "
         "job file was not put in place."},
        {"bootout fails and launchd cannot say whether the old job is loaded",
         {{"loaded/app.velunor.helper", ""},
          {"bootout-error", "Boot-out failed: 5: Input/output error"},
          {"print-error", "Could not reach launchd"}},
         "Protection setup could not configure the service: launchctl bootout system/app.velunor.helper failed (5): "
         "Boot-out failed: 5: Input/output error; launchctl print could not tell whether app.velunor.helper is still "
         "loaded (3) (47)" +
             leaves(SetupExit::upgradeKeptTheOldJob)},
        {"job stays disabled",
         {{"stays-disabled", ""}, {"disabled/app.velunor.helper", ""}},
         "Protection setup could not configure the service: launchd service app.velunor.helper remained disabled "
         "after install (1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty launchd state, so markers from an earlier case cannot
        // carry over.
        fs::remove_all(root_.path() / "launchd");
        for (const auto& [name, contents] : c.launchdFiles) writeFile(state(name), contents);
        // An earlier setup's job file, which this one changes.
        writeFile(config_.launchdPlistPath, "<plist/>");
        // A fresh installer per case; the throw must carry exactly the expected text.
        EXPECT_EQ(failureOf([&] { installer().install(); }), c.description);
        expectNoLeftovers();
    }
}

// A print that fails says nothing of whether launchd holds a job: removal boots out the service's job
// and the earlier installation's all the same, and while launchd may still hold the service's, it
// removes nothing and says what it tried.
TEST_F(InstallerRunTest, RemovalBootsOutWhatAFailingPrintCannotTellOf) {
    // Each case is run after a successful install, with markers placed before the removal.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> launchdFiles;
        std::string description;  // empty: removed
    };
    const std::string bootoutFailed =
        "Protection setup could not configure the service: launchctl bootout system/app.velunor.helper failed (5): "
        "Boot-out failed: 5: Input/output error; ";
    const std::vector<Case> cases{
        {"print fails", {{"print-error", "Could not reach launchd"}}, ""},
        {"print and bootout fail",
         {{"print-error", "Could not reach launchd"}, {"bootout-error", "Boot-out failed: 5: Input/output error"}},
         bootoutFailed + "launchctl print could not tell whether app.velunor.helper is still loaded (3) (46)" +
             leaves(SetupExit::removalKeptTheJob)},
        {"bootout fails",
         {{"bootout-error", "Boot-out failed: 5: Input/output error"}},
         bootoutFailed + "launchctl print finds app.velunor.helper still loaded (46) Launchd may still hold the job, "
                         "so the service was not removed: its daemon, job file and log were kept, and a daemon that "
                         "runs goes on from them."},
    };
    // Every pass installs anew, then plants the earlier installation and a loaded job under the
    // earlier label. The removal thus has both to boot out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.path() / "launchd");
        installer().install();
        plantLegacyInstallation();
        writeFile(state("loaded/app.velunor.preview-helper"), "");
        for (const auto& [name, contents] : c.launchdFiles) writeFile(state(name), contents);

        // An empty description means the removal must succeed.
        EXPECT_EQ(failureOf([&] { installer().uninstall(); }), c.description.empty() ? "no error" : c.description);
        const bool removed = c.description.empty();
        // exists differs from removed: the job, daemon and job file are gone exactly when the
        // removal succeeded, and are all kept when it failed.
        EXPECT_NE(fs::exists(state("loaded/app.velunor.helper")), removed);
        EXPECT_NE(fs::exists(config_.helperInstallPath), removed);
        EXPECT_NE(fs::exists(config_.launchdPlistPath), removed);
        if (removed) {
            // The earlier installation's job is checked only on success, since a failed removal
            // stops before touching it.
            EXPECT_FALSE(fs::exists(state("loaded/app.velunor.preview-helper")));
        }
        // The bootout is attempted in every case, even when print could not say whether the job is
        // loaded.
        EXPECT_NE(calls().find("bootout system/app.velunor.helper\n"), std::string::npos) << calls();
        expectNoLeftovers();
    }
}

// bootstrap reports an error yet loads the job, as launchd does for a job already bootstrapped.
// The install must go on to restart it.
TEST_F(InstallerRunTest, AnAlreadyLoadedJobIsRestartedInsteadOfFailing) {
    writeFile(state("bootstrap-error"), "Service is ALREADY BOOTSTRAPPED");
    writeFile(state("bootstrap-loads-anyway"), "");
    auto subject = installer();
    EXPECT_NO_THROW(subject.install());
    EXPECT_NE(calls().find("kickstart -k system/app.velunor.helper\n"), std::string::npos);
    EXPECT_TRUE(subject.localInstallStatus().launchdLoaded);
}

// The install script is built by hand so its checksum can belong to another file than the one it
// copies. Status 44 and the exact message are expected, both on a fresh system and over an
// installation.
TEST_F(InstallerRunTest, AStagedCopyThatDiffersFromTheDigestIsNeverInstalled) {
    const auto identity = HelperInstallIdentity::current(config_);
    InstallScriptInputs inputs;
    inputs.sourcePath = embeddedHelperOf(bundle_).string();
    // What the app read differs from what is copied.
    writeFile(root_.path() / "what-the-app-read", "another helper");
    inputs.sourceSHA256 = fileSHA256Hex(root_.path() / "what-the-app-read");
    inputs.launchdPlist = makeLaunchdPlist(identity, identity.installPath);
    inputs.identity = identity;
    inputs.places = placesOf(config_, {legacy_});
    inputs.requestsDirectoryPath = config_.requestsDirectoryURL().string();
    inputs.responsesDirectoryPath = config_.responsesDirectoryURL().string();
    inputs.tools = tools();
    PkexecAdministratorRunner runner;
    // The fresh pass runs first, so the second pass installs over nothing left by the first.
    for (const bool installedBefore : {false, true}) {
        SCOPED_TRACE(installedBefore ? "over a running installation" : "on a fresh system");
        if (installedBefore) {
            installer().install();
            fs::remove(state("calls"));
        }
        // The daemon and its job file, as they are before.
        const auto placed = [&] {
            // On a fresh system the directories may not exist, and iterating them would throw, so
            // empty snapshots stand in.
            if (!installedBefore) return std::make_pair(decltype(snapshot({})){}, decltype(snapshot({})){});
            return std::make_pair(snapshot(config_.helperInstallPath.parent_path()),
                                  snapshot(config_.launchdPlistPath.parent_path()));
        };
        const auto before = placed();
        // The script runs directly through the administrator runner, bypassing the installer's own
        // checks.
        const auto result = runner.runAsAdministrator("install-helper.sh", makeInstallScript(inputs));
        EXPECT_EQ(result.status, 44);
        EXPECT_EQ(result.standardError,
                  "staged helper executable does not match the checksum of the embedded helper\n");
        if (installedBefore) {
            // The installation that was there goes on running, untouched.
            EXPECT_EQ(placed(), before);
            EXPECT_TRUE(fs::exists(state("loaded/app.velunor.helper")));
            EXPECT_EQ(calls().find("bootout system/app.velunor.helper"), std::string::npos) << calls();
        } else {
            EXPECT_FALSE(fs::exists(config_.helperInstallPath));
            EXPECT_FALSE(fs::exists(config_.launchdPlistPath));
        }
        expectNoLeftovers();
    }
}

// Staged leftovers are root-owned regular files whose names are the target plus a dot and six
// letters or digits. Shorter, longer, hyphenated or other suffixes are kept, as are a link and a
// file owned by someone else.
TEST_F(InstallerRunTest, InstallAndRemovalDeleteOnlyWhatAKilledRunLeftStaged) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string helper = config_.helperInstallPath.string(), job = config_.launchdPlistPath.string();
    // What a killed run leaves: root's files of the staged name form beside the daemon and the job file.
    const std::vector<std::string> staged{helper + ".Ab3xZ9", job + ".q0Q0q0"};
    // What is not: other names, and the staged form as a link or as another user's file.
    const std::vector<std::string> kept{helper + ".Ab3xZ", helper + ".Ab3xZ99", helper + ".Ab-xZ9", helper + ".old"};
    const std::string link = job + ".link00", theirs = job + ".nobody";
    // Install runs first, then removal, each over a freshly planted set.
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "removal" : "install");
        for (const auto& path : staged) writeFile(path, "staged");
        for (const auto& path : kept) writeFile(path, "kept");
        // The link is removed first because create_symlink fails when the name already exists.
        fs::remove(link);
        fs::create_symlink(helper + ".old", link);
        writeFile(theirs, "theirs");
        // Owned by nobody, so ownership alone sets this file apart from the staged ones.
        ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        if (removal)
            installer().uninstall();
        else
            installer().install();
        for (const auto& path : staged) EXPECT_FALSE(fs::exists(path)) << path;
        for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::exists(theirs));
    }
}

// The removal script alone must clear the earlier installation's files and boot out and disable
// its job.
TEST_F(InstallerRunTest, LegacyInstallationIsRemoved) {
    plantLegacyInstallation();
    writeFile(state("loaded/app.velunor.preview-helper"), "");
    const auto identity = HelperInstallIdentity::current(config_);
    PkexecAdministratorRunner runner;
    const auto result = runner.runAsAdministrator("uninstall-helper.sh",
                                                  makeUninstallScript(identity, placesOf(config_, {legacy_}), tools()));
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_TRUE(fs::is_empty(root_.path() / "legacy"));
    EXPECT_FALSE(fs::exists(state("loaded/app.velunor.preview-helper")));
    EXPECT_TRUE(fs::exists(state("disabled/app.velunor.preview-helper")));
}

// Each case builds a script pointing at a place or tool that is not root's alone or not this
// product's own. The script must exit 45 with the exact refusal, and nothing under the root may
// change.
TEST_F(InstallerRunTest, ScriptsRefuseBeforeTheyChangeAnything) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // A root-only file and another user's directory, which no configuration may reach.
    writeFile(root_.path() / "secret", "root only", fs::perms(0600));
    writeFile(root_.path() / "home/other/notes", "theirs");
    // A directory of the user's own, with a launchctl that notes whoever runs it.
    const auto own = root_.path() / "user";
    // A launchctl that would record the uid it ran as, so any run of it leaves ran-as behind.
    writeFile(own / "bin/launchctl", "#!/bin/sh\nid -u > '" + (root_.path() / "ran-as").string() + "'\n",
              fs::perms(0755));
    fs::copy_file(embeddedHelperOf(bundle_), own / "VelunorHelper");
    // lchown changes links themselves. The iterator skips own, so it is handed over separately
    // just after.
    for (const auto& entry : fs::recursive_directory_iterator(own))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    const auto identity = HelperInstallIdentity::current(config_);
    const auto places = placesOf(config_, {legacy_});
    // change edits per-case copies of the identity, allowed places, tools and the helper's source
    // path.
    struct Case {
        const char* name;
        bool install;
        std::function<void(HelperInstallIdentity&, HelperInstallPlaces&, ScriptTools&, std::string& source)> change;
        std::string refusal;
    };
    const std::string secret = (root_.path() / "secret").string();
    const std::string other = (root_.path() / "home/other").string();
    const std::vector<Case> cases{
        {"a log path outside the expected places", true, [&](auto& id, auto&, auto&, auto&) { id.logPath = secret; },
         "Refusing to change " + secret + ": it is not one of this product's own places."},
        {"a state directory outside them, on removal", false,
         [&](auto& id, auto&, auto&, auto&) { id.stateDirectoryPath = other; },
         "Refusing to change " + other + ": it is not one of this product's own places."},
        {"a job of the system's", false,
         [](auto& id, auto&, auto&, auto&) { id.launchdLabel = "com.apple.screensharing"; },
         "Refusing to act on the launchd job com.apple.screensharing: it is not one of this product's own."},
        {"expected places inside a directory a user can change", true,
         [&](auto& id, auto& allowed, auto&, auto&) {
             // The allowed places are moved along with the log path, so the refusal comes from who
             // can change the directory and not from the path being foreign.
             id.logPath = (own / "velunor-helper.log").string();
             allowed.current.logPath = id.logPath;
         },
         "Refusing to change " + (own / "velunor-helper.log").string() + ": " + own.string() +
             " can be changed by someone other than root."},
        {"a launchctl a user can replace", false,
         [&](auto&, auto&, auto& tools, auto&) { tools.launchctlPath = (own / "bin/launchctl").string(); },
         "Refusing to run: " + (own / "bin/launchctl").string() + " can be changed by someone other than root."},
        {"a stand-in host of a user's for the tools", false,
         [&](auto&, auto&, auto& tools, auto&) {
             tools.environment = {{"VELUNOR_STANDIN_HOST", own.string()}};
         },
         "Refusing to run: " + own.string() + " can be changed by someone other than root."},
        {"a daemon from a copy a user can change", true,
         [&](auto&, auto&, auto&, auto& source) { source = (own / "VelunorHelper").string(); },
         "Refusing to run: " + (own / "VelunorHelper").string() + " can be changed by someone other than root."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies, so one case's change never reaches the next.
        auto scriptIdentity = identity;
        auto allowed = places;
        auto scriptTools = tools();
        std::string source = embeddedHelperOf(bundle_).string();
        c.change(scriptIdentity, allowed, scriptTools, source);
        std::string script;
        if (c.install) {
            InstallScriptInputs inputs;
            inputs.sourcePath = source;
            // The digest is taken from the very file given as source, so the checksum test passes
            // and only the refusal can stop the script.
            inputs.sourceSHA256 = fileSHA256Hex(source);
            inputs.launchdPlist = makeLaunchdPlist(scriptIdentity, scriptIdentity.installPath);
            inputs.identity = scriptIdentity;
            inputs.places = allowed;
            inputs.requestsDirectoryPath = scriptIdentity.stateDirectoryPath + "/requests";
            inputs.responsesDirectoryPath = scriptIdentity.stateDirectoryPath + "/responses";
            inputs.tools = scriptTools;
            script = makeInstallScript(inputs);
        } else {
            script = makeUninstallScript(scriptIdentity, allowed, scriptTools);
        }
        // Planted before the snapshot so a removal reaching the earlier installation would show as
        // a change.
        plantLegacyInstallation();
        const auto before = snapshot(root_.path());
        PkexecAdministratorRunner runner;
        const auto result = runner.runAsAdministrator(c.install ? "install-helper.sh" : "uninstall-helper.sh", script);
        EXPECT_EQ(result.status, 45);
        EXPECT_EQ(result.standardError, c.refusal + "\n");
        // The snapshot covers the whole root, including launchd state and the planted files.
        EXPECT_EQ(snapshot(root_.path()), before);
        EXPECT_FALSE(fs::exists(state("calls")));
        EXPECT_FALSE(fs::exists(root_.path() / "ran-as"));
    }
}

}  // namespace
}  // namespace velunor
