// The application's administrator runner and installer as a desktop user meets them: run as the
// unprivileged user nobody, through the real setuid pkexec, with a system bus and polkitd of the
// test's own (tests/support/private_polkit.sh) whose one rule decides.
#include <gtest/gtest.h>
#include <pwd.h>

#include <optional>

#include "installer_test_support.h"
#include "platform/process_runner.h"
#include "tests/support/root_requirement.h"
#include "tests/support/standin_stop_limit.h"

namespace velunor {
namespace {

using namespace installer_test;

const std::string kPrivatePolkit = std::string(VELUNOR_SOURCE_DIR) + "/tests/support/private_polkit.sh";
const std::string kStandin = std::string(VELUNOR_BINARY_DIR) + "/standin/velunor-standin";

// Run by bash in a mount namespace of its own: /run becomes a fresh, empty tmpfs, then the arguments run.
constexpr const char* kBareRun = "mount -t tmpfs bare-run /run && exec /bin/bash \"$@\"";

constexpr const char* kRefused =
    "Protection setup was not authorized: The administrator user name or password was incorrect. (-60005)";

class PolkitAdministratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("pkexec here needs a system bus and polkitd of the test's own");
        const passwd* account = ::getpwnam("nobody");
        ASSERT_NE(account, nullptr);
        uid_ = account->pw_uid;
        gid_ = account->pw_gid;
        // The unprivileged user reaches what lies below, whatever the checkout's path.
        fs::permissions(root_.path(), fs::perms(0755));
        fs::create_directories(bin());
        fs::copy_file(VELUNOR_ADMINISTRATOR_PROBE, bin() / "velunor_administrator_probe");
    }

    fs::path bin() const { return root_.path() / "bin"; }
    fs::path host() const { return root_.path() / "host"; }

    // Runs `command` (a program in bin() and its arguments) as nobody, detached from any terminal, in
    // a private polkit environment with `rule` (the script's options before "--"), with `standinHost`
    // (host() by default) in its environment. `bareRun`: on a machine whose /run has no dbus
    // directory to mount over.
    ProcessRunOutput runAsUser(const std::vector<std::string>& rule, std::vector<std::string> command,
                               const std::string& input = "", bool bareRun = false,
                               std::optional<fs::path> standinHost = std::nullopt) {
        ProcessRunRequest request;
        request.executable = "/bin/bash";
        if (bareRun) {
            request.executable = "/usr/bin/unshare";
            request.arguments = {"--mount", "--propagation", "private", "/bin/bash", "-c", kBareRun, "bare-run"};
        }
        request.arguments.push_back(kPrivatePolkit);
        request.arguments.insert(request.arguments.end(), rule.begin(), rule.end());
        request.arguments.insert(
            request.arguments.end(),
            {"--", "setsid", "-w", "setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
             "--clear-groups", "env", "-i", "PATH=/usr/bin:/bin",
             "VELUNOR_STANDIN_HOST=" + standinHost.value_or(host()).string()});
        command[0] = (bin() / command[0]).string();
        request.arguments.insert(request.arguments.end(), command.begin(), command.end());
        request.standardInput = input;
        request.timeout = std::chrono::seconds(60);
        return runProcess(request);
    }

    TempRoot root_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(PolkitAdministratorTest, OnlyARuleForTheUserLetsTheScriptRunAsRoot) {
    struct Case {
        std::vector<std::string> rule;
        std::string script;
        std::string result;
        bool bareRun = false;
    };
    // pkexec alone names its caller in PKEXEC_UID; nothing of the caller's environment reaches the
    // script (what it needs, a generated script carries and checks itself).
    const std::string report =
        "print -ru2 -- \"uid=$(id -u) caller=${PKEXEC_UID:-none} host=${VELUNOR_STANDIN_HOST:-none}\"; exit 3";
    const std::vector<Case> cases{
        {{"--allow", "nobody"}, "exit 0", "ok"},
        {{"--allow", "nobody"},
         report,
         "Protection setup could not configure the service: uid=0 caller=" + std::to_string(uid_) + " host=none (3)"},
        {{"--deny", "nobody"}, report, kRefused},
        // polkit's default asks for an administrator, and no agent is there to ask.
        {{"--no-rule"}, report, kRefused},
        {{"--allow", "root"}, report, kRefused},
        {{"--allow", "nobody"}, "exit 0", "ok", true},
    };
    for (const auto& c : cases) {
        const std::string name =
            c.rule.front() + (c.rule.size() > 1 ? " " + c.rule.back() : "") + (c.bareRun ? " without /run/dbus" : "");
        const auto run = runAsUser(c.rule, {"velunor_administrator_probe", "install-helper.sh"}, c.script, c.bareRun);
        ASSERT_FALSE(run.timedOut) << name;
        EXPECT_EQ(run.terminationStatus, 0) << name << ": " << run.standardError;
        EXPECT_EQ(run.standardOutput, c.result + "\n") << name << ": " << c.script;
    }
}

TEST_F(PolkitAdministratorTest, InstallAndRemovalThroughPkexecReachTheStandinHost) {
    fs::create_directory(host());
    fs::permissions(host(), fs::perms(0755));
    const auto started = runProcess(kStandin, {"start", "--host", host().string(), "--throttle-ms", "50"}, 20.0);
    ASSERT_EQ(started.terminationStatus, 0) << started.stderr;
    struct HostStop {
        fs::path host;
        ~HostStop() {
            runProcess(kStandin, {"stop", "--host", host.string()}, velunor::standin::testing::kStandinStopSeconds);
        }
    } stop{host()};

    // A daemon that stays up under launchd, and on "emergency-restore" notes which host it was given.
    const auto bundle = makeTrustedBundle(root_.path());
    writeFile(bundle / "Contents/Info.plist", infoPlistText(pathEntriesUnder(root_.path())));
    const std::string legacy = (root_.path() / "legacy").string();

    const auto install = runAsUser({"--allow", "nobody"}, {"velunor_administrator_probe", "install", "--bundle",
                                                           bundle.string(), "--legacy-root", legacy});
    ASSERT_EQ(install.terminationStatus, 0) << install.standardError;
    EXPECT_TRUE(install.standardOutput.starts_with("binaryInstalled=1 plistInstalled=1 launchdLoaded=1"))
        << install.standardOutput;
    EXPECT_EQ(ownershipOf(root_.path() / "sys/PrivilegedHelperTools/app.velunor.helper").uid, 0u);

    const auto removal = runAsUser({"--allow", "nobody"}, {"velunor_administrator_probe", "uninstall", "--bundle",
                                                           bundle.string(), "--legacy-root", legacy});
    ASSERT_EQ(removal.terminationStatus, 0) << removal.standardError;
    EXPECT_TRUE(removal.standardOutput.starts_with("binaryInstalled=0 plistInstalled=0 launchdLoaded=0"))
        << removal.standardOutput;
    EXPECT_EQ(readFile(root_.path() / "sys/restored"), host().string());
}

TEST_F(PolkitAdministratorTest, AStandinHostOfTheUsersChangesNothingRootRuns) {
    // The user's own "host", whose launchctl notes who runs it.
    const auto own = root_.path() / "own";
    const auto ranAs = own / "ran-as";
    writeFile(own / "bin/launchctl", "#!/bin/sh\nid -u >> '" + ranAs.string() + "'\nexit 0\n", fs::perms(0755));
    for (const auto& path : {own, own / "bin", own / "bin/launchctl"}) ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
    const auto bundle = makeTrustedBundle(root_.path());
    writeFile(bundle / "Contents/Info.plist", infoPlistText(pathEntriesUnder(root_.path())));

    // What the application would hand to root: the system's launchctl, no variable of the user's.
    const auto tools = runAsUser({"--allow", "nobody"}, {"velunor_administrator_probe", "tools"}, "", false, own);
    ASSERT_EQ(tools.terminationStatus, 0) << tools.standardError;
    EXPECT_EQ(tools.standardOutput, "/bin/launchctl\n");

    // Set up through pkexec with the administrator's approval: root never runs the user's program.
    for (const std::string command : {"install", "uninstall"}) {
        const auto run = runAsUser({"--allow", "nobody"},
                                   {"velunor_administrator_probe", command, "--bundle", bundle.string(),
                                    "--legacy-root", (root_.path() / "legacy").string()},
                                   "", false, own);
        ASSERT_EQ(run.terminationStatus, 0) << run.standardError;
        EXPECT_EQ(run.standardOutput,
                  "Protection setup could not configure the service: Refusing to run: /bin/launchctl does not "
                  "exist. (45) Nothing was changed.\n");
    }
    EXPECT_FALSE(fs::exists(ranAs)) << readFile(ranAs);
    EXPECT_FALSE(fs::exists(root_.path() / "sys"));
}

}  // namespace
}  // namespace velunor
