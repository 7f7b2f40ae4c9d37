/*
 * Drives SMJobBlessInstaller with two fakes in place of real processes. FakeLaunchctl is the
 * ProcessRunner that answers launchctl print and print-disabled from plain fields.
 * FakeAdministrator records each privileged script and runs an effect that changes files or
 * launchctl state as the script would. The fixture builds installers from both, using a config
 * under a temporary root and an optional bundle path. Table tests reset files and the fake between
 * cases, run arrange or effect, then compare localInstallStatus or the thrown
 * BlessInstallerError's kind and description; the refusal tests also check that no script reached
 * the administrator.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include <functional>
#include <mutex>

#include "app/service/helper_scripts.h"
#include "app/service/smjobbless_installer.h"
#include "installer_test_support.h"
#include "tests/support/root_requirement.h"

namespace velunor {
namespace {

using namespace installer_test;
using Kind = BlessInstallerError::Kind;

// No file exists at this path. FakeLaunchctl flags any call to another executable, and the
// script-text test expects this exact path inside the generated launchctl wrapper function.
constexpr const char* kLaunchctl = "/fake/bin/launchctl";

// launchctl answers without a process: whether the job is loaded and what print-disabled lists.
class FakeLaunchctl final : public ProcessRunner {
public:
    // Sets print's status: 0 when true, otherwise a nonzero status that the status cases expect to
    // read as not loaded.
    bool loaded = false;
    // An empty disabled block, so by default print-disabled lists nothing as disabled.
    std::string disabledListing = "disabled services = {\n}\n";
    // When set, print-disabled reports timedOut with status -1 but still returns disabledListing
    // as stdout. A caller that used the text anyway would see the job disabled, which the
    // timed-out case expects not to happen.
    bool disabledTimesOut = false;
    // Seconds print takes to answer; a caller that waits less gets a timeout.
    double printTakes = 0;

    // Every argument list in call order; mutable because run is const. Tests compare it with the
    // exact calls they expect, so an extra or repeated query fails them.
    mutable std::vector<std::vector<std::string>> calls;

    // Matches the whole argument list exactly; any other call fails the test and still returns a
    // default-constructed result.
    ProcessRunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                         double timeout) const override {
        EXPECT_EQ(executable, kLaunchctl);
        calls.push_back(arguments);
        ProcessRunResult result;
        if (arguments == std::vector<std::string>{"print", "system/app.velunor.helper"}) {
            // The caller's timeout is compared with printTakes. With printTakes 60, a 30-second
            // wait gets timedOut and leaves terminationStatus unset, while a wait of 60 or more
            // gets the loaded answer.
            result.timedOut = timeout < printTakes;
            if (!result.timedOut) result.terminationStatus = loaded ? 0 : 113;
        } else if (arguments == std::vector<std::string>{"print-disabled", "system"}) {
            // Pins the caller's wait for print-disabled to 1.5 seconds; any other timeout fails
            // the test.
            EXPECT_DOUBLE_EQ(timeout, 1.5);
            result.timedOut = disabledTimesOut;
            result.terminationStatus = disabledTimesOut ? -1 : 0;
            result.stdout = disabledListing;
        } else {
            ADD_FAILURE() << "unexpected launchctl call";
        }
        return result;
    }
};

// The administrator's side: records each script and answers with `result` after `effect`.
class FakeAdministrator final : public AdministratorRunning {
public:
    // The default result counts as a successful run, since the digest test installs with it
    // unchanged. Cases replace it to model a dismissed prompt or a failing script.
    AdministratorRunResult result{0, false, true, ""};
    // Runs after the script is recorded and before the result returns, so it can leave files and
    // launchctl state as the script would, before the installer checks them.
    std::function<void()> effect;
    // Script name and text for each call, in order. An empty list shows a refusal came before any
    // privileged run.
    std::vector<std::pair<std::string, std::string>> runs;

    AdministratorRunResult runAsAdministrator(const std::string& name, const std::string& text) override {
        runs.emplace_back(name, text);
        if (effect) effect();
        return result;
    }
};

class InstallerStatusTest : public ::testing::Test {
public:  // the case tables arrange through a reference to the fixture
    // root_ is declared before config_, so the temporary root exists by the time configUnder reads
    // its path here.
    InstallerStatusTest() : config_(configUnder(root_.path())) {}

    SMJobBlessInstaller installer(std::optional<fs::path> bundle) {
        // The place list comes from a fresh config under the same root, not from config_, so a
        // case that swaps config_ does not change the places passed here.
        return SMJobBlessInstaller(config_, std::move(bundle), administrator_, launchctl_, ScriptTools{kLaunchctl, {}},
                                   placesOf(configUnder(root_.path()), HelperInstallIdentity::legacyIdentities()));
    }
    // Writes a bundle whose embedded daemon holds exactly these bytes; the status cases compare
    // them with the installed copy.
    fs::path bundleWith(const std::string& helper) { return makeBundle(root_.path(), helper); }
    void installHelper(const std::string& contents, fs::perms mode = fs::perms(0755)) {
        writeFile(config_.helperInstallPath, contents, mode);
    }
    // The content is a bare placeholder; the status cases only rely on the file existing for
    // plistInstalled.
    void installJobFile() { writeFile(config_.launchdPlistPath, "<plist/>"); }
    // The daemon with `contents` installed, its job file in place, and launchd running it.
    void installLoaded(const std::string& contents) {
        installHelper(contents);
        installJobFile();
        launchctl_.loaded = true;
    }

    // Throws what the call throws, as its kind and description.
    static std::pair<Kind, std::string> failureOf(const std::function<void()>& call) {
        // Returns the kind and description together, so a case compares both in one EXPECT_EQ.
        try {
            call();
        } catch (const BlessInstallerError& error) {
            return {error.kind(), error.errorDescription()};
        }
        // When nothing is thrown the test fails, and the empty pair returned also fails the
        // caller's comparison.
        ADD_FAILURE() << "no error";
        return {};
    }

    TempRoot root_;
    HelperConfigurationValues config_;
    FakeLaunchctl launchctl_;
    std::shared_ptr<FakeAdministrator> administrator_ = std::make_shared<FakeAdministrator>();
};

TEST_F(InstallerStatusTest, FlagsFollowTheFilesAndLaunchd) {
    struct Case {
        const char* name;
        std::function<std::optional<fs::path>(InstallerStatusTest&)> arrange;
        LocalHelperInstallStatus expected;
    };
    // The flags a loaded, current install sets; sourceBuildID and the remaining fields stay at
    // their defaults.
    const LocalHelperInstallStatus allInPlace{.binaryInstalled = true,
                                              .plistInstalled = true,
                                              .launchdLoaded = true,
                                              .sourceBinaryAvailable = true,
                                              .binaryCurrent = true};
    const std::vector<Case> cases{
        {"fresh system", [](auto& t) { return t.bundleWith("helper v1"); }, {.sourceBinaryAvailable = true}},
        {"installed, identical, loaded",
         [](auto& t) {
             t.installLoaded("helper v1");
             return t.bundleWith("helper v1");
         },
         allInPlace},
        {"loaded, launchctl a minute late to answer",
         [](auto& t) {
             t.installLoaded("helper v1");
             // Print now answers after 60 seconds, yet the case still expects launchdLoaded, so
             // the status must wait on print for at least that long.
             t.launchctl_.printTakes = 60;
             return t.bundleWith("helper v1");
         },
         allInPlace},
        {"installed copy differs from the embedded one",
         [](auto& t) {
             // Same length, different bytes: the copy counts as installed but binaryCurrent stays
             // false.
             t.installHelper("helper v0");
             return t.bundleWith("helper v1");
         },
         {.binaryInstalled = true, .sourceBinaryAvailable = true}},
        {"installed copy is longer",
         [](auto& t) {
             // A matching prefix is not enough; trailing extra bytes also leave binaryCurrent
             // false.
             t.installHelper("helper v1 and more");
             return t.bundleWith("helper v1");
         },
         {.binaryInstalled = true, .sourceBinaryAvailable = true}},
        {"no bundle, daemon installed",
         [](auto& t) {
             // Without a bundle nothing can be compared, yet binaryCurrent is expected true while
             // sourceBinaryAvailable stays false.
             t.installHelper("helper v1");
             return std::optional<fs::path>();
         },
         {.binaryInstalled = true, .binaryCurrent = true}},
        {"no bundle, nothing installed", [](auto&) { return std::optional<fs::path>(); }, {}},
        {"embedded daemon not executable",
         [](auto& t) {
             auto bundle = t.bundleWith("helper v1");
             // Mode 0644 on the embedded daemon makes sourceBinaryAvailable false, the same as
             // having no bundle.
             fs::permissions(HelperConfiguration::embeddedHelperToolsDirectoryURL(bundle) / "VelunorHelper",
                             fs::perms(0644));
             return std::optional<fs::path>(bundle);
         },
         {}},
        {"installed daemon not executable",
         [](auto& t) {
             // A non-executable installed copy counts as not installed, so binaryInstalled and
             // binaryCurrent both stay false.
             t.installHelper("helper v1", fs::perms(0644));
             return t.bundleWith("helper v1");
         },
         {.sourceBinaryAvailable = true}},
        {"relative bundle path", [](auto&) { return std::optional<fs::path>("Velunor.app"); }, {}},
        {"disabled with the label in quotes",
         [](auto& t) {
             // Besides the relative path above, which yields all-default flags, a quoted exact
             // label inside the disabled block sets launchdDisabled.
             t.launchctl_.disabledListing = "disabled services = {\n\t\"app.velunor.helper\" => disabled\n}\n";
             return t.bundleWith("helper v1");
         },
         {.launchdDisabled = true, .sourceBinaryAvailable = true}},
        {"only a longer label is disabled",
         [](auto& t) {
             // Only the exact quoted label counts. The longer quoted name is another job, and the
             // unquoted line is expected not to match either.
             t.launchctl_.disabledListing =
                 "\t\"app.velunor.helper.extra\" => disabled\n\tapp.velunor.helper => disabled\n";
             return t.bundleWith("helper v1");
         },
         {.sourceBinaryAvailable = true}},
        {"print-disabled timed out",
         [](auto& t) {
             // Text that would read as disabled, returned together with a timeout: a timed-out
             // listing is expected to leave launchdDisabled false.
             t.launchctl_.disabledListing = "\"app.velunor.helper\" => disabled";
             t.launchctl_.disabledTimesOut = true;
             return t.bundleWith("helper v1");
         },
         {.sourceBinaryAvailable = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the sys and app trees and with a fresh fake, so no file or
        // launchctl answer leaks into the next case.
        fs::remove_all(root_.path() / "sys");
        fs::remove_all(root_.path() / "app");
        launchctl_ = FakeLaunchctl{};
        // arrange may change the fake or config, so it runs after the reset and before the
        // installer is built.
        auto bundle = c.arrange(*this);
        EXPECT_EQ(installer(bundle).localInstallStatus(), c.expected);
    }
}

// A refresh's look at launchd answers what it can: a job its listing lists is printed with it, one it
// does not list is not loaded, and its disabled block says what is disabled. launchctl is asked only
// what the look has no answer for; a listing that failed is no answer, never "not loaded".
TEST_F(InstallerStatusTest, LaunchdIsReadFromTheLookAndAskedOnlyWhatItLacks) {
    using Calls = std::vector<std::vector<std::string>>;
    // The only two queries the status may fall back to when the look has no answer.
    const std::vector<std::string> printJob{"print", "system/app.velunor.helper"},
        printDisabled{"print-disabled", "system"};
    // Builds a system listing that always holds another job. A pid of nullopt leaves the label
    // unlisted, 0 lists it without a pid (listed but not running), and any other pid lists it as
    // running. A disabled of nullopt leaves the disabled block empty, while true or false adds the
    // label with that value.
    const auto listing = [](std::optional<int64_t> pid, std::optional<bool> disabled) {
        LaunchdDomainListing listed;
        listed.services.emplace("com.apple.other", 7);
        if (pid) listed.services.emplace("app.velunor.helper", *pid == 0 ? std::nullopt : pid);
        listed.disabledServices.emplace();
        if (disabled) listed.disabledServices->emplace("app.velunor.helper", *disabled);
        return listed;
    };
    struct Case {
        const char* name;
        LaunchdSnapshot look;
        bool loadedForLaunchctl;  // what launchctl itself answers when asked
        LocalHelperInstallStatus expected;
        // The exact launchctl calls expected, in order; empty means the look answered everything.
        Calls calls;
    };
    const LocalHelperInstallStatus loaded{.launchdLoaded = true, .sourceBinaryAvailable = true};
    const LocalHelperInstallStatus notLoaded{.sourceBinaryAvailable = true};
    // Adds the job's print as taken with the look: a string is its text, and nullopt is a print
    // that found the job gone.
    const auto withPrint = [](LaunchdSnapshot look, std::optional<std::string> print) {
        look.systemJobPrints.emplace("app.velunor.helper", std::move(print));
        return look;
    };
    const std::vector<Case> cases{
        {"listed and printed with the look", withPrint({.system = listing(412, std::nullopt)}, ""), false, loaded, {}},
        {"listed while it does not run", withPrint({.system = listing(0, std::nullopt)}, ""), false, loaded, {}},
        {"printed with another definition",
         withPrint({.system = listing(412, std::nullopt)}, "\tprogram = /elsewhere\n"),
         false,
         {.launchdLoaded = true, .sourceBinaryAvailable = true, .launchdJobOutdated = true},
         {}},
        {"listed, but gone by its print",
         withPrint({.system = listing(412, std::nullopt)}, std::nullopt),
         true,
         notLoaded,
         {}},
        {"listed, not printed with the look", {.system = listing(412, std::nullopt)}, true, loaded, {printJob}},
        {"not listed", {.system = listing(std::nullopt, std::nullopt)}, true, notLoaded, {}},
        {"disabled in the listing",
         {.system = listing(std::nullopt, true)},
         false,
         {.launchdDisabled = true, .sourceBinaryAvailable = true},
         {}},
        {"listed as enabled", {.system = listing(std::nullopt, false)}, false, notLoaded, {}},
        {"a listing without its disabled block",
         [&] {
             LaunchdSnapshot look{.system = listing(std::nullopt, std::nullopt)};
             // The listing stays but loses its disabled block, so loaded is answered from it and
             // print-disabled is the only call expected.
             look.system->disabledServices.reset();
             return look;
         }(),
         false,
         notLoaded,
         {printDisabled}},
        {"no listing", {}, true, loaded, {printJob, printDisabled}},
        {"no listing, and launchctl knows no such job", {}, false, notLoaded, {printJob, printDisabled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launchctl_ = FakeLaunchctl{};
        // Sets what a fallback print would answer. Cases whose calls leave out printJob show the
        // look wins even when it disagrees: "listed, but gone by its print" has launchctl saying
        // loaded, yet expects notLoaded with no calls.
        launchctl_.loaded = c.loadedForLaunchctl;
        EXPECT_EQ(installer(bundleWith("helper v1")).localInstallStatus(c.look), c.expected);
        EXPECT_EQ(launchctl_.calls, c.calls);
    }
}

// A missing bundle and an unsafe configuration both fail before any script is handed over; the
// last check covers all four calls.
TEST_F(InstallerStatusTest, InstallRefusesBeforeAskingTheAdministrator) {
    auto missing = installer(std::nullopt);
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { missing.install(); }, [&] { missing.uninstall(); }}) {
        EXPECT_EQ(failureOf(call),
                  std::make_pair(Kind::helperBinaryMissing,
                                 std::string("This app copy is missing its embedded protection service.")));
    }

    // Names a system directory as the state directory; installers built after this line use this
    // config_.
    config_ = configUnder(root_.path(), plistEntry("VelunorStateDirectoryPath", "/var/run"));
    auto unsafe = installer(bundleWith("helper"));
    EXPECT_EQ(failureOf([&] { unsafe.install(); }).first, Kind::unsafeConfiguration);
    EXPECT_EQ(
        failureOf([&] { unsafe.uninstall(); }).second,
        "Protection service configuration is unsafe: VelunorStateDirectoryPath \"/var/run\" is a system directory.");
    EXPECT_TRUE(administrator_->runs.empty());
}

TEST_F(InstallerStatusTest, SetupRefusesWhatRootAloneCouldNotHaveChosen) {
    VELUNOR_REQUIRE_ROOT("bundles of root's and of another user's");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Hands a path to nobody's user and group, so someone other than root owns it.
    const auto giveAway = [nobody](const fs::path& path) {
        ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    };
    const fs::path bundle = root_.path() / "app/Velunor.app";
    // Shared tail of the bundle refusal messages; each names the offending path ahead of it.
    const std::string remedy =
        " can be changed by someone other than an administrator, so nothing of this app copy is handed to root. "
        "Place Velunor where only an administrator can change it, then try again.";
    struct Case {
        const char* name;
        std::function<void(InstallerStatusTest&)> arrange;
        std::pair<Kind, std::string> failure;
    };
    // Each case breaks one thing about an otherwise trusted bundle: its owner, its folder's mode,
    // its Info.plist's owner, its daemon's group-write bit or identity, or the configured log
    // path. The two identity cases expect the same message.
    const std::vector<Case> cases{
        {"a bundle a user owns",
         [&](auto&) { giveAway(bundle); },
         {Kind::untrustedBundle, "Protection setup refused this app copy: " + bundle.string() + remedy}},
        {"in a folder a user can write to",
         [&](auto& t) { fs::permissions(t.root_.path() / "app", fs::perms(0777)); },
         {Kind::untrustedBundle,
          "Protection setup refused this app copy: " + (root_.path() / "app").string() + remedy}},
        {"an Info.plist a user owns",
         [&](auto&) {
             // Writes Info.plist with this root's path entries before giving it away, so the
             // expected refusal is about ownership.
             writeFile(bundle / "Contents/Info.plist", infoPlistText(pathEntriesUnder(root_.path())));
             giveAway(bundle / "Contents/Info.plist");
         },
         {Kind::untrustedBundle,
          "Protection setup refused this app copy: " + (bundle / "Contents/Info.plist").string() + remedy}},
        {"a daemon its group can change",
         [&](auto&) { fs::permissions(embeddedHelperOf(bundle), fs::perms(0775)); },
         {Kind::untrustedBundle,
          "Protection setup refused this app copy: " + embeddedHelperOf(bundle).string() + remedy}},
        {"a daemon without the daemon's identity",
         [&](auto& t) { t.bundleWith("#!/bin/sh\nexec sleep 600\n"); },
         {Kind::untrustedBundle, "Protection setup refused this app copy: its protection service " +
                                     embeddedHelperOf(bundle).string() +
                                     " does not carry the identity of Velunor's (app.velunor.helper), so it is not "
                                     "handed to root."}},
        {"a daemon with another identity",
         [&](auto& t) { makeTrustedBundle(t.root_.path(), VELUNOR_INSTALLER_OTHER_HELPER); },
         {Kind::untrustedBundle, "Protection setup refused this app copy: its protection service " +
                                     embeddedHelperOf(bundle).string() +
                                     " does not carry the identity of Velunor's (app.velunor.helper), so it is not "
                                     "handed to root."}},
        {"a configuration that names another place",
         [&](auto& t) { t.config_ = configUnder(t.root_.path(), plistEntry("VelunorHelperLogPath", "/etc/shadow")); },
         {Kind::unsafeConfiguration,
          "Protection service configuration is unsafe: VelunorHelperLogPath \"/etc/shadow\" is not this product's own "
          "(it must be \"" +
              (root_.path() / "sys/log/velunor-helper.log").string() + "\")."}},
    };
    for (const auto& c : cases) {
        // Every case runs for both install and removal, and both must refuse with the same kind
        // and message.
        for (const bool install : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (install ? ", install" : ", removal"));
            // A fresh trusted bundle and default config on each pass keep one case's break out of
            // the next.
            fs::remove_all(root_.path() / "app");
            config_ = configUnder(root_.path());
            makeTrustedBundle(root_.path());
            c.arrange(*this);
            auto subject = installer(bundle);
            EXPECT_EQ(failureOf([&] { install ? subject.install() : subject.uninstall(); }), c.failure);
            // runs is never cleared, so this also covers every earlier pass.
            EXPECT_TRUE(administrator_->runs.empty());
        }
    }
}

TEST_F(InstallerStatusTest, InstallHandsTheScriptWithTheDigestToTheAdministrator) {
    VELUNOR_REQUIRE_ROOT("a bundle that root alone can change");
    auto subject = installer(makeTrustedBundle(root_.path()));
    // The effect leaves a loaded install behind, so the check after the script passes and install
    // returns normally.
    administrator_->effect = [this] { installLoaded("abc"); };
    subject.install();
    ASSERT_EQ(administrator_->runs.size(), 1u);
    const auto& [name, text] = administrator_->runs.front();
    EXPECT_EQ(name, "install-helper.sh");
    // The script must carry the shell-quoted SHA-256 of the test daemon, launchctl as a function
    // calling kLaunchctl, and the XML-escaped install path.
    EXPECT_NE(text.find(shellQuote(fileSHA256Hex(VELUNOR_INSTALLER_TEST_HELPER))), std::string::npos);
    EXPECT_NE(text.find("launchctl() { '/fake/bin/launchctl' \"$@\"; }"), std::string::npos);
    EXPECT_NE(text.find(xmlEscape(config_.helperInstallPath.string())), std::string::npos);
}

TEST_F(InstallerStatusTest, InstallVerifiesWhatTheScriptLeft) {
    VELUNOR_REQUIRE_ROOT("a bundle that root alone can change");
    struct Case {
        const char* name;
        AdministratorRunResult result;
        std::function<void(InstallerStatusTest&)> effect;
        std::pair<Kind, std::string> failure;
    };
    // A zero result that leaves nothing, or an unloaded job, still fails, and the message reports
    // the three flags found. Nonzero results map to authorization or script failures. For example,
    // result 42 with "launchctl bootstrap failed: nope\n" yields that text without its newline,
    // followed by "(42)" and the launchd explanation.
    const std::vector<Case> cases{
        {"script succeeded, nothing there",
         {0, false, true, ""},
         [](auto&) {},
         {Kind::launchctlFailed,
          "Protection setup finished, but the service did not start: binaryInstalled=false plistInstalled=false "
          "launchdLoaded=false"}},
        {"script succeeded, job not loaded",
         {0, false, true, ""},
         [](auto& t) {
             t.installHelper("abc");
             t.installJobFile();
         },
         {Kind::launchctlFailed,
          "Protection setup finished, but the service did not start: binaryInstalled=true plistInstalled=true "
          "launchdLoaded=false"}},
        {"prompt dismissed",
         {126, false, false, ""},
         [](auto&) {},
         {Kind::authorizationFailed, "Protection setup was not authorized: User canceled. (-128)"}},
        {"bootstrap failed",
         {42, false, true, "launchctl bootstrap failed: nope\n"},
         [](auto&) {},
         {Kind::installScriptFailed,
          "Protection setup could not configure the service: launchctl bootstrap failed: nope (42) Launchd did not "
          "load the job: the new daemon and job file are in place, and no daemon of the service runs."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears files a previous case's effect left, so each case sees only its own effect.
        fs::remove_all(root_.path() / "sys");
        launchctl_ = FakeLaunchctl{};
        administrator_->result = c.result;
        // The effect runs during install in this same iteration, while c still refers to the
        // current case.
        administrator_->effect = [this, &c] { c.effect(*this); };
        auto subject = installer(makeTrustedBundle(root_.path()));
        EXPECT_EQ(failureOf([&] { subject.install(); }), c.failure);
    }
}

TEST_F(InstallerStatusTest, UninstallVerifiesThatEverythingIsGone) {
    VELUNOR_REQUIRE_ROOT("a bundle that root alone can change");
    // Starts with the daemon and job file present and launchctl reporting the job loaded.
    installLoaded("abc");
    auto subject = installer(makeTrustedBundle(root_.path()));

    // This removal leaves the job file behind, so uninstall must fail verification and report
    // plistInstalled=true.
    administrator_->effect = [this] {
        fs::remove(config_.helperInstallPath);
        launchctl_.loaded = false;
    };
    EXPECT_EQ(failureOf([&] { subject.uninstall(); }),
              std::make_pair(Kind::uninstallVerificationFailed,
                             std::string("Protection removal could not be verified: binaryInstalled=false "
                                         "plistInstalled=true launchdLoaded=false")));

    // Only the job file remains after the first effect, so removing it leaves nothing and
    // uninstall returns.
    administrator_->effect = [this] { fs::remove(config_.launchdPlistPath); };
    EXPECT_NO_THROW(subject.uninstall());
    ASSERT_EQ(administrator_->runs.size(), 2u);
    EXPECT_EQ(administrator_->runs.back().first, "uninstall-helper.sh");
    // The removal script's text must include the emergency-restore request.
    EXPECT_NE(administrator_->runs.back().second.find("emergency-restore"), std::string::npos);

    // A dismissed prompt on removal gives the same authorization message as on install.
    administrator_->result = {126, false, false, ""};
    EXPECT_EQ(failureOf([&] { subject.uninstall(); }).second,
              "Protection setup was not authorized: User canceled. (-128)");
}

TEST(InstallerFunctions, DigestOfAFile) {
    TempRoot root;
    writeFile(root.path() / "empty", "");
    // A zero-length file must give this fixed hex digest, and a missing path must throw
    // std::system_error.
    EXPECT_EQ(fileSHA256Hex(root.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_THROW(fileSHA256Hex(root.path() / "missing"), std::system_error);
    ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(fileSHA256Hex(root.path() / "fifo"), std::system_error);  // refused, not waited on
}

}  // namespace
}  // namespace velunor
