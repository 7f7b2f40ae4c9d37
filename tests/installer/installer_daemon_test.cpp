// The installer with the daemon itself (its test build, whose state and endpoint live in the build
// directory): installed from a staged bundle into a stand-in host, where launchd starts it and it
// serves; the removal gives back what it held.
#include <gtest/gtest.h>

#include "app/service/smjobbless_installer.h"
#include "platform/standin_host.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/installer/installer_test_support.h"
#include "tests/support/patient_process_runner.h"
#include "tests/support/root_requirement.h"

namespace velunor {
namespace {

using namespace daemontest;

class InstallerWithDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("installing the daemon needs root");
        turn_.emplace();
        bundle_.emplace(temp_.path());
        host_.emplace(temp_.path() / "host");
        const auto started = host_->start();
        ASSERT_EQ(started.status, 0) << started.out << started.err;
        hostStarted_ = true;
    }
    void TearDown() override {
        if (!hostStarted_) return;
        host_->launchctl({"bootout", "system/" + machService}, std::chrono::seconds(60));
        host_->stop();
    }

    HelperConfigurationValues configuration() const {
        const auto sys = temp_.path() / "sys";
        const auto entry = [](const std::string& key, const fs::path& value) {
            return "<key>" + key + "</key><string>" + value.string() + "</string>";
        };
        const auto info = platform::InfoDictionary::parse(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" +
            entry("VelunorHelperInstallPath", sys / "PrivilegedHelperTools/app.velunor.helper") +
            entry("VelunorHelperLaunchdPlistPath", sys / "LaunchDaemons/app.velunor.helper.plist") +
            entry("VelunorHelperLogPath", sys / "log/velunor-helper.log") +
            entry("VelunorStateDirectoryPath", stateDirectory()) + "</dict></plist>");
        return HelperConfigurationValues(info.value_or(platform::InfoDictionary{}));
    }

    std::optional<RuntimeTurn> turn_;
    TempDirectory temp_;
    std::optional<StagedBundle> bundle_;
    std::optional<StandinHost> host_;
    bool hostStarted_ = false;
};

TEST_F(InstallerWithDaemon, InstalledDaemonServesAndRemovalRestores) {
    const auto config = configuration();
    // The removal's emergency restore reaches the host through what the script hands its tools.
    SMJobBlessInstaller installer(
        config, bundle_->app, std::make_shared<PkexecAdministratorRunner>(), testing::patientProcessRunner(),
        ScriptTools{(host_->layout().bin() / "launchctl").string(),
                    {{platform::standinHostVariable, host_->layout().root.string()}}},
        installer_test::placesOf(config, {installer_test::legacyIdentityUnder(temp_.path())}));
    installer.install();
    // The install restarts the job it loaded, so the daemon that answers is the one launchd runs now:
    // an earlier start's line may already be in the log.
    ASSERT_TRUE(eventually(
        [&] {
            const auto pid = host_->pidOf("system/" + machService);
            return pid && waitForLine(config.logPath, "[VelunorHelper] helper started pid=" + std::to_string(*pid) + " ",
                                      std::chrono::milliseconds(0));
        },
        std::chrono::seconds(20)))
        << readText(config.logPath);
    EXPECT_EQ(installer.localInstallStatus(),
              (LocalHelperInstallStatus{.binaryInstalled = true,
                                        .plistInstalled = true,
                                        .launchdLoaded = true,
                                        .sourceBinaryAvailable = true,
                                        .binaryCurrent = true,
                                        .sourceBuildID = installer_test::embeddedBuildID(bundle_->app)}));

    const auto muted = decodedReply<OperationResult>(bundle_->client(), HelperMessage::muteMic);
    ASSERT_TRUE(muted.success) << muted.message;
    EXPECT_TRUE(host_->inputsMuted(true));

    installer.uninstall();
    EXPECT_TRUE(host_->inputsMuted(false));
    const auto status = installer.localInstallStatus();
    EXPECT_FALSE(status.binaryInstalled || status.plistInstalled || status.launchdLoaded || status.binaryCurrent);
    EXPECT_FALSE(host_->pidOf("system/" + machService));
    EXPECT_FALSE(fs::exists(stateDirectory()));
}

}  // namespace
}  // namespace velunor
