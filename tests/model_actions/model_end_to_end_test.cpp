// End to end, as root: the model with the real client, staged as the application inside a bundle,
// against the test build of the daemon started by a stand-in launchd. Turning camera privacy on stops
// the camera daemon (no frame can be captured), muting mutes the device table, and the restore at
// quit gives both back within 3 s. After an upgrade that stopped half-way, with an earlier release's
// daemon still running, the application says the service needs repair, and the repair it offers
// ends with this bundle's program and job running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/service/helper_scripts.h"
#include "app/service/smjobbless_installer.h"
#include "platform/build_identity.h"
#include "platform/process_handle.h"
#include "system/launchctl_inspector.h"
#include "tests/daemon/daemon_test_support.h"
#include "tests/support/patient_process_runner.h"
#include "tests/support/root_requirement.h"

namespace {

using namespace velunor::daemontest;
using nlohmann::json;

// Every line the daemon writes to its log begins with this prefix, so the waits for "helper
// started pid=" and the count of "controlling app gone" lines match only the daemon's own lines.
const std::string logPrefix = "[VelunorHelper] ";

// The application process: commands on its standard input, one JSON line per answer on its output.
class AppProcess {
public:
    // Builds two close-on-exec pipes and spawns the program with their child ends duplicated onto
    // descriptors 0 and 1, which the duplication leaves open across exec, while standard error is
    // appended to `log` so a failing assertion can print it. The child-end UniqueFds close in this
    // process when the constructor returns, so the app only sees end of input once `stdin_` is
    // reset, and a read here only returns 0 once the app has closed its output.
    AppProcess(const fs::path& program, const std::vector<std::string>& arguments, const std::vector<std::string>& env,
               const fs::path& log) {
        int input[2];
        int output[2];
        // If a pipe cannot be made, the constructor returns with `pid_` still -1, so the
        // destructor kills nothing.
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        velunor::platform::UniqueFd childInput(input[0]);
        stdin_.reset(input[1]);
        if (::pipe2(output, O_CLOEXEC) != 0) return;
        stdout_.reset(output[0]);
        velunor::platform::UniqueFd childOutput(output[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        // The char pointers point into `argv`'s strings, which live until the constructor returns
        // and so outlive the posix_spawn call.
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        // Copied because `env` is const and execution needs mutable `char*` entries; the child
        // gets only these variables, not this process's environment.
        std::vector<std::string> environment = env;
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // posix_spawn takes `args[0]` as a path with no PATH search, so `program` must name the
        // file itself; a failed spawn leaves `pid_` at -1.
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Closes both pipe ends first, so a live app sees the end of its input; unless waitForExit
    // already reaped it, the app is then killed and reaped, so no stray app outlives the test.
    ~AppProcess() {
        stdin_.reset();
        stdout_.reset();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // ASSERT_EQ in a void function only returns from `send`; a short or failed write marks the
    // test failed while the caller goes on.
    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(::write(stdin_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    void closeInput() { stdin_.reset(); }

    // The next JSON line, or null when none came within `timeout`.
    json readJSON(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                const std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return json::parse(line, nullptr, false);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The deadline is fixed once, so repeated polls share one timeout instead of each
            // getting the full amount.
            if (left.count() <= 0) return nullptr;
            pollfd fd{stdout_.get(), POLLIN, 0};
            // A poll that times out or is interrupted loops back to the deadline check instead of
            // reading.
            if (::poll(&fd, 1, static_cast<int>(left.count())) != 1) continue;
            char chunk[4096];
            const ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
            // A read of 0 means the app closed its output, so no further line can come.
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Polls with WNOHANG through `eventually`; the result stays empty when the child was not
    // reaped within `timeout`. A signal death is reported as 128 plus the signal number, so
    // SIGKILL gives 137.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        std::optional<int> status;
        eventually(
            [&] {
                int raw = 0;
                if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                // Marks the pid as reaped so the destructor does not signal a pid that may already
                // be reused.
                exited_ = true;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            },
            timeout);
        return status;
    }

private:
    pid_t pid_ = -1;
    velunor::platform::UniqueFd stdin_;
    velunor::platform::UniqueFd stdout_;
    bool exited_ = false;
    std::string buffer_;
};

// The scheduling state letter of /proc/<pid>/stat ('T' while stopped), or 0 when it cannot be read.
char processState(int64_t pid) {
    const auto stat = velunor::platform::readProcessStat(static_cast<pid_t>(pid));
    return stat ? stat->state : 0;
}

class ModelEndToEnd : public ::testing::Test {
protected:
    // The root check comes first so an unprivileged run is skipped before anything is created. The
    // bundle's Info.plist names the staged daemon as the install path and `job_` as the job, so
    // the status-only installer finds the daemon installed without any install taking place.
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("the daemon and the stand-in host run as root");
        turn_.emplace();
        bundle_.emplace(temp_.path());
        job_ = temp_.path() / (machService + ".plist");
        log_ = temp_.path() / "helper.log";
        // The application's configuration: the staged daemon counts as the installed one, and the job
        // that runs it as the one the bundle installs.
        std::ofstream(bundle_->app / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>app.velunor.mac</string>"
               "<key>VelunorHelperInstallPath</key><string>"
            << bundle_->daemon().string()
            << "</string>"
               "<key>VelunorHelperLaunchdPlistPath</key><string>"
            << job_.string()
            << "</string>"
               "<key>VelunorHelperLogPath</key><string>"
            << log_.string()
            << "</string>"
               "</dict></plist>";
        host_.emplace(temp_.path() / "host");
        const auto started = host_->start();
        ASSERT_EQ(started.status, 0) << started.out << started.err;
        // Set only after the host started, so TearDown never stops a host that failed to start.
        hostStarted_ = true;
    }

    void TearDown() override {
        if (!hostStarted_) return;
        // The bootout's result is not checked, because a test that failed early may never have
        // loaded the job.
        host_->launchctl({"bootout", "system/" + machService}, std::chrono::seconds(60));
        const auto stopped = host_->stop();
        EXPECT_EQ(stopped.status, 0) << stopped.err;
    }

    // Writes the job that runs the staged daemon into `job_`, loads it into the system domain, and
    // waits for the daemon's start line, so the app's first refresh finds it already serving.
    void bootstrapDaemon() {
        std::ofstream(job_) << daemonJob(bundle_->daemon(), log_);
        const auto loaded = host_->launchctl({"bootstrap", "system", job_.string()});
        ASSERT_EQ(loaded.status, 0) << loaded.err;
        ASSERT_TRUE(waitForLine(log_, logPrefix + "helper started pid=")) << readText(log_);
    }

    std::vector<std::string> appEnvironment() const {
        return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + temp_.path().string(),
                "XDG_CONFIG_HOME=" + (temp_.path() / "config").string(),
                "VELUNOR_STANDIN_HOST=" + host_->layout().root.string()};
    }

    std::optional<RuntimeTurn> turn_;
    TempDirectory temp_;
    std::optional<StagedBundle> bundle_;
    std::optional<StandinHost> host_;
    bool hostStarted_ = false;
    fs::path job_;
    fs::path log_;
};

TEST_F(ModelEndToEnd, CameraPrivacyAndMuteThenRestoreOnQuitWithinThreeSeconds) {
    bootstrapDaemon();
    // Checked before the app starts, so the later changes in capture and mute can only come from
    // the app's commands.
    ASSERT_TRUE(host_->capturesFrames());
    ASSERT_TRUE(host_->inputsMuted(false));

    const fs::path appLog = temp_.path() / "app.log";
    // Without --install the app uses the status-only installer, which throws on install and
    // uninstall.
    AppProcess app(bundle_->client(), {"--transport-dir", transportDirectory().string()}, appEnvironment(), appLog);
    const json ready = app.readJSON(30s);
    ASSERT_TRUE(ready.is_object()) << readText(appLog);
    EXPECT_EQ(ready["presentationState"], "ready") << ready.dump();
    EXPECT_EQ(ready["reachable"], true);

    app.send("camera-on");
    const json on = app.readJSON(60s);
    ASSERT_TRUE(on.is_object()) << readText(appLog);
    EXPECT_EQ(on["finished"], true);
    EXPECT_EQ(on["holding"], true) << on.dump() << readText(log_);
    EXPECT_EQ(on["message"], "Camera on.");
    EXPECT_FALSE(host_->capturesFrames());
    ASSERT_TRUE(on["held"].contains("com.apple.appleh13camerad")) << on.dump();
    // `held` maps a job label to the pid of that held daemon; its state letter shows whether the
    // process is stopped.
    EXPECT_EQ(processState(on["held"]["com.apple.appleh13camerad"].get<int64_t>()), 'T');

    app.send("mute");
    const json muted = app.readJSON(60s);
    ASSERT_TRUE(muted.is_object()) << readText(appLog);
    EXPECT_EQ(muted["micMuted"], true) << muted.dump();
    EXPECT_EQ(muted["holding"], true);
    EXPECT_EQ(muted["message"], "Microphone muted.");
    EXPECT_TRUE(host_->inputsMuted(true));

    app.send("quit-restore");
    const json quit = app.readJSON(10s);
    ASSERT_TRUE(quit.is_object()) << readText(appLog);
    EXPECT_EQ(quit["finished"], true);
    // The quit waits at most 3 s for the restore (that it finished shows in the mode); the rest is
    // what a loaded machine adds.
    EXPECT_LT(quit["milliseconds"].get<int64_t>(), 3000 + 2000);
    EXPECT_EQ(quit["mode"], "idle");

    // Given back by the restore itself while the application is still present, not by the daemon
    // noticing later that it has gone.
    EXPECT_TRUE(eventually([&] { return host_->capturesFrames(); }, 2s));
    EXPECT_TRUE(host_->inputsMuted(false));
    // No "controlling app gone" line shows the daemon gave access back because of the restore
    // command, not because it lost the app.
    EXPECT_EQ(countLines(log_, logPrefix + "controlling app gone"), 0) << readText(log_);
    // Closing the input ends the app's read loop, after which it exits with 0.
    app.closeInput();
    EXPECT_EQ(app.waitForExit(10s), 0);
}

struct HalfDoneUpgradeCase {
    const char* name;
    // The launchctl subcommand that fails during the upgrade, as a killed launchctl does, and the
    // status the setup then ends with.
    const char* failing;
    int status;
    // The earlier release wrote its log elsewhere, so its job differs from this bundle's.
    bool changedJob;
};

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const HalfDoneUpgradeCase& upgrade, std::ostream* out) { *out << upgrade.name; }

// This bundle (the model's own) and an earlier release's, both set up in the same places.
class HalfDoneUpgrade : public ModelEndToEnd, public ::testing::WithParamInterface<HalfDoneUpgradeCase> {
protected:
    // Returns early when the base setup skipped or failed fatally, since `bundle_` and `host_` may
    // then be unset. Both bundles name the same install and job paths under `sys()`; only a
    // changed job gives the earlier bundle a different log.
    void SetUp() override {
        ModelEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        earlier_.emplace(temp_.path() / "earlier");
        copyExecutable(VELUNOR_EARLIER_TEST_DAEMON, earlier_->daemon());
        // Replaces the Info.plist the base SetUp wrote for `bundle_`, moving its install, job and
        // log paths under `sys()`.
        writeInfo(*bundle_, log());
        writeInfo(*earlier_, GetParam().changedJob ? temp_.path() / "sys/log/earlier.log" : log());
    }

    fs::path sys() const { return temp_.path() / "sys"; }
    fs::path log() const { return sys() / "log/velunor-helper.log"; }
    fs::path launchctlTool() const { return host_->layout().bin() / "launchctl"; }

    void writeInfo(const StagedBundle& bundle, const fs::path& logPath) const {
        const auto entry = [](const std::string& key, const fs::path& value) {
            return "<key>" + key + "</key><string>" + value.string() + "</string>";
        };
        std::ofstream(bundle.app / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>app.velunor.mac</string>" +
                   entry("VelunorHelperInstallPath", sys() / "PrivilegedHelperTools" / machService) +
                   entry("VelunorHelperLaunchdPlistPath", sys() / "LaunchDaemons" / (machService + ".plist")) +
                   entry("VelunorHelperLogPath", logPath) + entry("VelunorStateDirectoryPath", stateDirectory()) +
                   "</dict></plist>";
    }

    // A plist that does not parse yields the values of an empty dictionary rather than an error.
    static velunor::HelperConfigurationValues configurationOf(const StagedBundle& bundle) {
        const auto info = velunor::platform::InfoDictionary::parse(readText(bundle.app / "Contents" / "Info.plist"));
        return velunor::HelperConfigurationValues(info.value_or(velunor::platform::InfoDictionary{}));
    }

    // The setup of `bundle` as the application runs it, with `launchctl` as launchd's tool.
    static void install(const StagedBundle& bundle, const fs::path& launchctl, const fs::path& host) {
        const auto configuration = configurationOf(bundle);
        velunor::SMJobBlessInstaller installer(
            configuration, bundle.app, std::make_shared<velunor::PkexecAdministratorRunner>(),
            velunor::testing::patientProcessRunner(),
            velunor::ScriptTools{launchctl.string(), {{velunor::platform::standinHostVariable, host.string()}}},
            velunor::HelperInstallPlaces{velunor::HelperInstallIdentity::current(configuration), {}});
        installer.install();
    }

    // The pid of the daemon launchd runs, once it serves.
    std::optional<pid_t> servingDaemon(const fs::path& logPath) {
        std::optional<pid_t> pid;
        eventually(
            [&] {
                pid = host_->pidOf(jobTarget);
                return pid && waitForLine(logPath, logPrefix + "helper started pid=" + std::to_string(*pid) + " ", 0ms);
            },
            20s);
        return pid;
    }

    std::optional<std::string> runningBuildID() {
        const auto pid = servingDaemon(log());
        if (!pid) return std::nullopt;
        // Reads the build ID of the file the running process was executed from, not of whatever
        // now sits at the install path.
        return velunor::platform::programBuildIDOfFile("/proc/" + std::to_string(*pid) + "/exe");
    }

    // Empty when launchctl print fails, as it does when no job is loaded under that target.
    std::optional<velunor::LaunchdJobDefinition> loadedJob() {
        const auto printed = host_->launchctl({"print", jobTarget});
        if (printed.status != 0) return std::nullopt;
        return velunor::parseLaunchctlPrintJob(printed.out);
    }

    std::optional<StagedBundle> earlier_;
};

TEST_P(HalfDoneUpgrade, NeedsRepairAndTheOfferedRepairRunsThisBundlesProgramAndJob) {
    const auto& upgrade = GetParam();
    const auto earlierLog = configurationOf(*earlier_).logPath;
    // The earlier release is set up first and must be serving before the upgrade is attempted.
    install(*earlier_, launchctlTool(), host_->layout().root);
    ASSERT_TRUE(servingDaemon(earlierLog)) << readText(earlierLog);

    // This bundle's setup renames its daemon into place; then launchctl fails, as one that is killed does.
    const fs::path failing = temp_.path() / "bin/launchctl";
    fs::create_directories(failing.parent_path());
    std::ofstream(failing) << "#!/bin/zsh -f\nif [[ $1 == " << upgrade.failing << " ]]; then exit 1; fi\nexec "
                           << launchctlTool().string() << " \"$@\"\n";
    fs::permissions(failing, fs::perms(0755));
    try {
        install(*bundle_, failing, host_->layout().root);
        ADD_FAILURE() << "the upgrade succeeded";
    } catch (const velunor::BlessInstallerError& error) {
        EXPECT_EQ(error.kind(), velunor::BlessInstallerError::Kind::installScriptFailed);
        // The error text carries the setup's exit status in parentheses, for example "(43)" in the
        // kickstart case.
        EXPECT_NE(error.errorDescription().find("(" + std::to_string(upgrade.status) + ")"), std::string::npos)
            << error.errorDescription();
    }
    const auto thisBundles = velunor::platform::programBuildIDOfFile(bundle_->daemon());
    ASSERT_TRUE(thisBundles);
    // The upgrade got as far as replacing the installed program with this bundle's, while the next
    // check shows the earlier build is still the one running.
    EXPECT_EQ(readText(configurationOf(*bundle_).helperInstallPath), readText(bundle_->daemon()));
    ASSERT_EQ(velunor::platform::programBuildIDOfFile("/proc/" + std::to_string(*servingDaemon(earlierLog)) + "/exe"),
              velunor::platform::programBuildIDOfFile(earlier_->daemon()));

    const fs::path appLog = temp_.path() / "app.log";
    // With --install the app has the real installer, so the repair the menu offers can set up the
    // daemon.
    AppProcess app(bundle_->client(), {"--transport-dir", transportDirectory().string(), "--install"},
                   appEnvironment(), appLog);
    const json ready = app.readJSON(30s);
    ASSERT_TRUE(ready.is_object()) << readText(appLog);
    EXPECT_EQ(ready["reachable"], true) << ready.dump();
    // The running daemon is the earlier build, so the first refresh reports an update as required.
    EXPECT_EQ(ready["presentationState"], "degraded") << ready.dump();
    EXPECT_EQ(ready["diagnostic"], "updateRequired");
    EXPECT_EQ(ready["detail"], "Protection is outdated. Run Repair Protection to update.");
    EXPECT_EQ(ready["menuAction"], "Repair Protection");

    // The person presses what the menu offers.
    app.send("primary");
    const json repaired = app.readJSON(120s);
    ASSERT_TRUE(repaired.is_object()) << readText(appLog);
    EXPECT_EQ(repaired["finished"], true) << repaired.dump();
    EXPECT_EQ(repaired["message"], "Reinstalled and verified.") << repaired.dump();
    EXPECT_EQ(repaired["presentationState"], "ready") << repaired.dump();
    EXPECT_EQ(runningBuildID(), thisBundles);
    const auto identity = velunor::HelperInstallIdentity::current(configurationOf(*bundle_));
    // The job file on disk must equal the one generated for this bundle's identity, which in the
    // changed-job case replaces the earlier release's log paths.
    EXPECT_EQ(readText(identity.launchdPlistPath), velunor::makeLaunchdPlist(identity, identity.installPath));
    const auto job = loadedJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->arguments, std::vector<std::string>{identity.installPath});
    // Both output paths of the loaded job must be this bundle's log, so a job that still names the
    // earlier log fails here.
    EXPECT_EQ(job->standardOutPath, log().string());
    EXPECT_EQ(job->standardErrorPath, log().string());
    app.closeInput();
    EXPECT_EQ(app.waitForExit(10s), 0);
}

// The name generator uses each case's `name`, so the tests are reported as sameJobKickstartFailed
// and changedJobBootoutFailed.
INSTANTIATE_TEST_SUITE_P(
    Upgrades, HalfDoneUpgrade,
    ::testing::Values(HalfDoneUpgradeCase{"sameJobKickstartFailed", "kickstart", 43, false},
                      HalfDoneUpgradeCase{"changedJobBootoutFailed", "bootout", 47, true}),
    [](const ::testing::TestParamInfo<HalfDoneUpgradeCase>& info) { return std::string(info.param.name); });

}  // namespace
