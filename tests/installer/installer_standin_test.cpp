// Install and removal against a running stand-in host: its launchd really starts, restarts and
// stops the installed job. A small program with the daemon's identity that stays running and answers
// "emergency-restore" is the daemon here; installer_daemon_test installs the daemon itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "app/service/helper_scripts.h"
#include "app/service/smjobbless_installer.h"
#include "installer_test_support.h"
#include "platform/process_handle.h"
#include "system/launchctl_inspector.h"
#include "tests/support/patient_process_runner.h"
#include "tests/support/root_requirement.h"
#include "tests/support/standin_stop_limit.h"

namespace velunor {
namespace {

using namespace installer_test;
using namespace std::chrono_literals;

const std::string kStandin = std::string(VELUNOR_BINARY_DIR) + "/standin/velunor-standin";

class InstallerStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("installing the daemon needs root");
        host_ = root_.path() / "host";
        fs::create_directories(host_);
        const auto started = runProcess(kStandin, {"start", "--host", host_.string(), "--throttle-ms", "50"}, 20.0);
        ASSERT_EQ(started.terminationStatus, 0) << started.stderr;
        hostStarted_ = true;
        fs::create_directories(tmp());
        savedTmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", tmp().c_str(), 1);
        bundle_ = makeTrustedBundle(root_.path());
    }
    void TearDown() override {
        if (hostStarted_)
            runProcess(kStandin, {"stop", "--host", host_.string()}, velunor::standin::testing::kStandinStopSeconds);
        if (savedTmpdir_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", savedTmpdir_.c_str(), 1);
    }

    fs::path tmp() const { return root_.path() / "tmp"; }
    fs::path restoredMarker() const { return root_.path() / "sys/restored"; }
    std::string launchctl() const { return (host_ / "bin/launchctl").string(); }

    SMJobBlessInstaller installer(const std::string& launchctlPath) { return installerFor(config_, launchctlPath); }
    SMJobBlessInstaller installerFor(const HelperConfigurationValues& config, const std::string& launchctlPath) {
        return SMJobBlessInstaller(config, bundle_, std::make_shared<PkexecAdministratorRunner>(),
                                   testing::patientProcessRunner(), ScriptTools{launchctlPath, {}},
                                   placesOf(config, {legacyIdentityUnder(root_.path())}));
    }
    // The output paths of the job launchd has loaded.
    std::optional<std::string> loadedLogPath() {
        const auto run = runProcess(launchctl(), {"print", "system/app.velunor.helper"}, 30.0);
        const auto job = run.terminationStatus == 0 ? parseLaunchctlPrintJob(run.stdout) : std::nullopt;
        if (!job) return std::nullopt;
        EXPECT_EQ(job->standardOutPath, job->standardErrorPath);
        return job->standardOutPath;
    }

    // The daemon's pid once launchd reports one (bounded wait).
    std::optional<int64_t> runningPID() {
        for (int i = 0; i < 100; ++i) {
            const auto run = runProcess(launchctl(), {"print", "system/app.velunor.helper"}, 2.0);
            if (run.terminationStatus == 0) {
                if (auto pid = parseLaunchctlPrintPID(run.stdout)) return pid;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    static bool gone(int64_t pid) {
        for (int i = 0; i < 100; ++i) {
            if (!platform::ProcessHandle::open(static_cast<pid_t>(pid))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    TempRoot root_;
    fs::path host_;
    bool hostStarted_ = false;
    HelperConfigurationValues config_ = configUnder(root_.path());
    fs::path bundle_;
    std::string savedTmpdir_;
};

TEST_F(InstallerStandinTest, InstallRunsTheDaemonAndUninstallRemovesIt) {
    auto subject = installer(launchctl());
    subject.install();

    EXPECT_EQ(subject.localInstallStatus(), (LocalHelperInstallStatus{.binaryInstalled = true,
                                                                      .plistInstalled = true,
                                                                      .launchdLoaded = true,
                                                                      .sourceBinaryAvailable = true,
                                                                      .binaryCurrent = true,
                                                                      .sourceBuildID = embeddedBuildID(bundle_)}));
    const auto pid = runningPID();
    ASSERT_TRUE(pid);
    // The job launchd started is ours.
    EXPECT_NE(readFile("/proc/" + std::to_string(*pid) + "/environ").find("XPC_SERVICE_NAME=app.velunor.helper"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp()));

    subject.uninstall();
    EXPECT_TRUE(fs::exists(restoredMarker()));
    const auto status = subject.localInstallStatus();
    EXPECT_FALSE(status.binaryInstalled);
    EXPECT_FALSE(status.plistInstalled);
    EXPECT_FALSE(status.launchdLoaded);
    EXPECT_FALSE(status.binaryCurrent);
    EXPECT_TRUE(gone(*pid));
    EXPECT_FALSE(fs::exists(config_.stateDirectoryPath));
    EXPECT_FALSE(fs::exists(config_.logPath));
    EXPECT_TRUE(fs::is_empty(tmp()));

    // A second install after the removal enables the job again.
    subject.install();
    EXPECT_EQ(subject.localInstallStatus(), (LocalHelperInstallStatus{.binaryInstalled = true,
                                                                      .plistInstalled = true,
                                                                      .launchdLoaded = true,
                                                                      .sourceBinaryAvailable = true,
                                                                      .binaryCurrent = true,
                                                                      .sourceBuildID = embeddedBuildID(bundle_)}));
    subject.uninstall();
}

// launchd reads a job file only at a bootstrap, so an upgrade that put the new job file in place but
// left the earlier job loaded leaves launchd running the earlier definition. Here the bootout fails and
// so does the look that follows it: the script takes the job for gone, its bootstrap finds it loaded
// and it restarts it. The status says so, and the next setup loads the job from its file.
TEST_F(InstallerStandinTest, AJobLaunchdStillRunsByAnEarlierDefinitionIsOutdatedAndTheNextSetupReloadsIt) {
    const auto earlier = configUnder(root_.path(), plistEntry("VelunorHelperLogPath", (root_.path() / "earlier.log").string()));
    installerFor(earlier, launchctl()).install();
    ASSERT_EQ(loadedLogPath(), (root_.path() / "earlier.log").string());

    // The new job file in place while launchd keeps the earlier definition: what a setup whose bootout
    // failed unnoticed left behind before such a failure stopped it, or a job file changed by hand.
    auto subject = installer(launchctl());
    const auto identity = HelperInstallIdentity::current(config_);
    writeFile(config_.launchdPlistPath, makeLaunchdPlist(identity, identity.installPath), fs::perms(0644));
    EXPECT_EQ(loadedLogPath(), (root_.path() / "earlier.log").string());
    auto status = subject.localInstallStatus();
    EXPECT_TRUE(status.launchdLoaded);
    EXPECT_TRUE(status.launchdJobOutdated);

    subject.install();
    EXPECT_EQ(loadedLogPath(), config_.logPath.string());
    status = subject.localInstallStatus();
    EXPECT_TRUE(status.launchdLoaded);
    EXPECT_FALSE(status.launchdJobOutdated);
}

// One look at the host's launchd (its system listing, and the job's print while it lists the job)
// tells the installer what asking launchd piece by piece tells it.
TEST_F(InstallerStandinTest, OneLookAtLaunchdGivesTheStatusThatAskingPieceByPieceGives) {
    const platform::ProcessToolPaths tools{launchctl(), "", "", ""};
    LaunchctlInspectorCache cache(platform::systemMonotonicClock());
    const LaunchctlInspector inspector(testing::patientProcessRunner(), platform::systemMonotonicClock(), tools, cache);
    auto subject = installer(launchctl());
    const auto compare = [&](const char* state, bool loaded, bool disabled) {
        SCOPED_TRACE(state);
        const auto look = inspector.snapshot({config_.launchdLabel}, false);
        ASSERT_TRUE(look.system);
        EXPECT_EQ(look.systemJobPrints.contains(config_.launchdLabel), loaded);
        const auto status = subject.localInstallStatus(look);
        EXPECT_EQ(status, subject.localInstallStatus());
        EXPECT_EQ(status.launchdLoaded, loaded);
        EXPECT_EQ(status.launchdDisabled, disabled);
        EXPECT_FALSE(status.launchdJobOutdated);
    };
    const std::string target = "system/" + config_.launchdLabel;

    subject.install();
    compare("installed", true, false);
    ASSERT_EQ(runProcess(launchctl(), {"disable", target}, 30.0).terminationStatus, 0);
    compare("disabled while it runs", true, true);
    ASSERT_EQ(runProcess(launchctl(), {"enable", target}, 30.0).terminationStatus, 0);
    subject.uninstall();
    compare("removed, which disables it", false, true);
}

TEST_F(InstallerStandinTest, AForcedBootstrapFailureIsAScriptFailure) {
    // launchctl of the host, except that bootstrap is refused.
    const auto wrapper = root_.path() / "bin/launchctl";
    writeFile(wrapper,
              "#!/bin/zsh -f\n"
              "if [[ $1 == bootstrap ]]; then print -u2 'Bootstrap failed: 125: Domain does not support specified "
              "action'; exit 125; fi\n"
              "exec " +
                  launchctl() + " \"$@\"\n",
              fs::perms(0755));
    auto subject = installer(wrapper.string());
    try {
        subject.install();
        ADD_FAILURE() << "install succeeded";
    } catch (const BlessInstallerError& error) {
        EXPECT_EQ(error.kind(), BlessInstallerError::Kind::installScriptFailed);
        EXPECT_EQ(error.errorDescription(),
                  "Protection setup could not configure the service: launchctl bootstrap failed: Bootstrap failed: "
                  "125: Domain does not support specified action (42) Launchd did not load the job: the new daemon "
                  "and job file are in place, and no daemon of the service runs.");
    }
    EXPECT_FALSE(subject.localInstallStatus().launchdLoaded);
    EXPECT_TRUE(fs::is_empty(tmp()));
}

}  // namespace
}  // namespace velunor
