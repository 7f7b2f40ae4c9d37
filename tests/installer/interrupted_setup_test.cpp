// Setup killed half-way. The generated install and removal scripts run as root against a stand-in
// host, and each run is killed (SIGKILL to its whole process group) before one of the commands it
// runs, for every such command in turn. Afterwards a daemon must be running, the old one or the new
// one, or (removal, first install) nothing be installed at all; only in the short gap between the
// bootout and the bootstrap may a kill leave neither. Whatever a kill left, the next run of the
// same operation puts it right and leaves nothing staged behind.
//
// Every kill point costs whole script runs, so each case is cut into slices that run as tests of
// their own, side by side, each on a stand-in host of its own; a slice takes every kSlices-th point.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "app/service/admin_runner.h"
#include "app/service/helper_scripts.h"
#include "app/service/smjobbless_installer.h"
#include "installer_test_support.h"
#include "system/launchctl_inspector.h"
#include "tests/support/root_requirement.h"
#include "tests/support/standin_stop_limit.h"

namespace velunor {
namespace {

using namespace installer_test;
using namespace std::chrono_literals;

const std::string kStandin = std::string(VELUNOR_BINARY_DIR) + "/standin/velunor-standin";
constexpr int kSlices = 4;
// Long enough that only a hung launchctl reaches it: a query's answer, not its speed, is what is checked.
constexpr double kQueryLimit = 30.0;

// Put into a copy of a script right after its strict-mode line. Before each command the script runs
// as a step of its own (every external command, every launchctl call; not launchctl's own inner
// call), the trap notes the command in `trace` and counts it; at count `killAt` it kills the
// script's process group, the command not yet started. `killAt` 0 only notes.
std::string killTrap(const fs::path& trace, const fs::path& counter, int killAt) {
    return "zmodload -F zsh/stat b:zstat\n"
           "TRAPDEBUG() {\n"
           "    local -a words=(${(z)ZSH_DEBUG_CMD})\n"
           "    local first=${(Q)words[1]-}\n"
           "    [[ ${words[2]-} != '()' && ${funcstack[2]-} != launchctl ]] || return 0\n"
           "    [[ $first == launchctl || $first == /* ||\n"
           "       ( -n ${commands[$first]-} && -z ${functions[$first]-} && -z ${builtins[$first]-} ) ]] || return 0\n"
           "    print -r -- \"${ZSH_DEBUG_CMD//$'\\n'/ }\" >> " +
           shellQuote(trace.string()) +
           "\n"
           "    print -n . >> " +
           shellQuote(counter.string()) +
           "\n"
           "    local -a count\n"
           "    zstat -A count +size -- " +
           shellQuote(counter.string()) +
           "\n"
           "    (( count[1] != " +
           std::to_string(killAt) +
           " )) || kill -KILL 0\n"
           "    return 0\n"
           "}\n";
}

std::string withKillTrap(const std::string& script, const std::string& trap) {
    const std::string head = "#!/bin/zsh\nset -euo pipefail\n";
    EXPECT_TRUE(script.starts_with(head));
    return head + trap + script.substr(head.size());
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

enum class Running { none, oldDaemon, newDaemon, other };

const char* nameOf(Running running) {
    switch (running) {
        case Running::none: return "none";
        case Running::oldDaemon: return "old";
        case Running::newDaemon: return "new";
        case Running::other: return "another program";
    }
    return "?";
}

class InterruptedSetupTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("the setup scripts run as root");
        host_ = root_.path() / "host";
        fs::create_directories(host_);
        const auto started = runProcess(kStandin, {"start", "--host", host_.string(), "--throttle-ms", "50"}, 20.0);
        ASSERT_EQ(started.terminationStatus, 0) << started.stderr;
        hostStarted_ = true;
        // Two builds of the daemon that launchd can run, told apart by their bytes.
        oldDaemon_ = readFile(VELUNOR_INSTALLER_TEST_HELPER);
        newDaemon_ = oldDaemon_ + "\nanother build\n";
        writeFile(oldSource(), oldDaemon_, fs::perms(0755));
        writeFile(newSource(), newDaemon_, fs::perms(0755));
    }
    void TearDown() override {
        if (hostStarted_)
            runProcess(kStandin, {"stop", "--host", host_.string()}, velunor::standin::testing::kStandinStopSeconds);
    }

    fs::path oldSource() const { return root_.path() / "old/VelunorHelper"; }
    fs::path newSource() const { return root_.path() / "new/VelunorHelper"; }
    std::string launchctl() const { return (host_ / "bin/launchctl").string(); }
    HelperInstallIdentity identity() const { return HelperInstallIdentity::current(config_); }
    HelperInstallPlaces places() const { return placesOf(config_, {legacyIdentityUnder(root_.path())}); }
    ScriptTools tools() const { return {launchctl(), {}}; }

    std::string installScript(const fs::path& source) const {
        InstallScriptInputs inputs;
        inputs.sourcePath = source.string();
        inputs.sourceSHA256 = fileSHA256Hex(source);
        inputs.launchdPlist = makeLaunchdPlist(identity(), identity().installPath);
        inputs.identity = identity();
        inputs.places = places();
        inputs.requestsDirectoryPath = config_.requestsDirectoryURL().string();
        inputs.responsesDirectoryPath = config_.responsesDirectoryURL().string();
        inputs.tools = tools();
        return makeInstallScript(inputs);
    }
    std::string removalScript() const { return makeUninstallScript(identity(), places(), tools()); }

    // Runs a script as root the way the installer does; its status.
    int run(const std::string& script) {
        PkexecAdministratorRunner runner;
        const auto result = runner.runAsAdministrator("setup.sh", script);
        lastError_ = result.standardError;
        return result.status;
    }
    void runToTheEnd(const std::string& script) {
        ASSERT_EQ(run(script), 0) << lastError_;
    }

    // Which daemon launchd runs for the label now, by the bytes of the running program.
    Running running() {
        for (int attempt = 0; attempt < 40; ++attempt) {
            // The limit only guards against a hang: a loaded machine may answer slowly, and a late
            // answer says nothing about whether the job is loaded.
            const auto print = runProcess(launchctl(), {"print", "system/app.velunor.helper"}, kQueryLimit);
            EXPECT_FALSE(print.timedOut) << "launchctl print gave no answer within " << kQueryLimit << " s";
            if (print.terminationStatus != 0) return Running::none;
            // A job that is loaded but between two runs of its program gets its next one shortly.
            if (const auto pid = parseLaunchctlPrintPID(print.stdout)) {
                const auto program = readFile("/proc/" + std::to_string(*pid) + "/exe");
                if (program == oldDaemon_) return Running::oldDaemon;
                if (program == newDaemon_) return Running::newDaemon;
                return Running::other;
            }
            std::this_thread::sleep_for(50ms);
        }
        return Running::none;
    }
    bool nothingInstalled() {
        return !fs::exists(config_.helperInstallPath) && !fs::exists(config_.launchdPlistPath) &&
               runProcess(launchctl(), {"print", "system/app.velunor.helper"}, kQueryLimit).terminationStatus != 0;
    }
    // Nothing beside the daemon and its job file but themselves.
    std::vector<std::string> stagedLeftovers() const {
        std::vector<std::string> found;
        for (const auto& dir : {config_.helperInstallPath.parent_path(), config_.launchdPlistPath.parent_path()}) {
            if (!fs::exists(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                const auto name = entry.path().filename().string();
                if (name != "app.velunor.helper" && name != "app.velunor.helper.plist") found.push_back(entry.path());
            }
        }
        return found;
    }
    void expectInstalled(const std::string& daemon) {
        EXPECT_EQ(readFile(config_.helperInstallPath), daemon);
        EXPECT_EQ(readFile(config_.launchdPlistPath), makeLaunchdPlist(identity(), identity().installPath));
        EXPECT_EQ(running(), daemon == newDaemon_ ? Running::newDaemon : Running::oldDaemon);
        EXPECT_EQ(stagedLeftovers(), std::vector<std::string>{});
    }
    void expectRemoved() {
        EXPECT_TRUE(nothingInstalled());
        EXPECT_FALSE(fs::exists(config_.stateDirectoryPath));
        EXPECT_FALSE(fs::exists(config_.logPath));
        EXPECT_EQ(stagedLeftovers(), std::vector<std::string>{});
    }

    struct KillPoints {
        std::vector<std::string> commands;  // the command before which each kill point lies
        size_t firstRename = 0, bootstrap = 0;  // kill points (from 1) before the first rename and the bootstrap
    };

    // The kill points of `script` run from the state `prepare` makes (or the present one): one before
    // each command, noted by a run to the end.
    KillPoints killPointsOf(const std::function<void()>& prepare, const std::string& script) {
        if (prepare) prepare();
        const auto trace = root_.path() / "trace", counter = root_.path() / "counter";
        fs::remove(trace);
        fs::remove(counter);
        EXPECT_EQ(run(withKillTrap(script, killTrap(trace, counter, 0))), 0) << lastError_;
        KillPoints points;
        points.commands = linesOf(readFile(trace));
        for (size_t k = points.commands.size(); k >= 1; --k) {
            if (points.commands[k - 1].starts_with("mv -fT ")) points.firstRename = k;
            if (points.commands[k - 1].starts_with("launchctl bootstrap system ")) points.bootstrap = k;
        }
        return points;
    }

    // One way of running the script a kill point is taken from: what a kill may leave, and what a
    // run to the end must leave.
    struct Turn {
        std::string script;
        std::function<bool(Running)> acceptable;
        std::function<void()> expectRight;
    };

    // Kills the script at each of this slice's kill points in turn, each time from the state
    // `prepare` makes, taking the turns in rotation; `acceptable` says whether what a kill left is a
    // running daemon or a clean state. Only a kill in the gap from the first rename into place to the
    // bootstrap may leave anything else, and every kill is put right by running the same script
    // again, which `expectRight` checks. Turns whose runs to the end leave what the next one starts
    // from need no `prepare`.
    void killAtEveryPoint(const char* operation, const KillPoints& points, const std::function<void()>& prepare,
                          const std::vector<Turn>& turns) {
        std::map<std::string, int> outcomes;
        size_t killed = 0;
        for (size_t k = 1 + static_cast<size_t>(GetParam()); k <= points.commands.size(); k += kSlices) {
            const Turn& turn = turns[killed++ % turns.size()];
            SCOPED_TRACE(std::string(operation) + " killed before " + std::to_string(k) + ": " +
                         points.commands[k - 1]);
            if (prepare) prepare();
            const auto trace = root_.path() / "trace", counter = root_.path() / "counter";
            fs::remove(trace);
            fs::remove(counter);
            EXPECT_EQ(run(withKillTrap(turn.script, killTrap(trace, counter, static_cast<int>(k)))), SIGKILL)
                << lastError_;
            const Running now = running();
            const bool fine = turn.acceptable(now);
            const bool inGap = points.firstRename != 0 && k >= points.firstRename && k <= points.bootstrap;
            EXPECT_TRUE(fine || inGap) << "running: " << nameOf(now);
            ++outcomes[fine ? nameOf(now) : "half-way"];
            const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            const int failuresBefore = result->total_part_count();
            runToTheEnd(turn.script);
            turn.expectRight();
            // Once a run no longer puts things right, every later kill starts from a broken state.
            if (result->total_part_count() != failuresBefore) break;
        }
        std::cout << operation << ": " << killed << " of " << points.commands.size() << " kill points;";
        for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count;
        std::cout << std::endl;
    }

    TempRoot root_;
    fs::path host_;
    bool hostStarted_ = false;
    HelperConfigurationValues config_ = configUnder(root_.path());
    std::string oldDaemon_, newDaemon_;
    std::string lastError_;
};

// The gap in which nothing may run holds nothing but the renames into place and enabling the job.
void expectOnlyRenamesBeforeTheBootstrap(const std::vector<std::string>& commands, size_t firstRename,
                                         size_t bootstrap) {
    ASSERT_GT(firstRename, 0u);
    ASSERT_GT(bootstrap, firstRename);
    for (size_t k = firstRename; k < bootstrap; ++k) {
        const auto& command = commands[k - 1];
        EXPECT_TRUE(command.starts_with("mv -fT ") || command.starts_with("launchctl enable ")) << command;
    }
}

// The upgrade runs both ways in turn, old to new and new to old, so that each run to the end leaves
// the running daemon the next kill starts from. Both ways run the same commands.
TEST_P(InterruptedSetupTest, AKilledUpgradeLeavesTheOldOrTheNewDaemonRunning) {
    const auto toNew = installScript(newSource()), toOld = installScript(oldSource());
    runToTheEnd(toOld);
    ASSERT_EQ(running(), Running::oldDaemon);
    const auto points = killPointsOf({}, toNew);
    const auto back = killPointsOf({}, toOld);
    auto backAsForth = back.commands;
    for (auto& command : backAsForth) {
        if (const auto at = command.find(oldSource().string()); at != std::string::npos)
            command.replace(at, oldSource().string().size(), newSource().string());
    }
    ASSERT_EQ(backAsForth, points.commands);
    expectOnlyRenamesBeforeTheBootstrap(points.commands, points.firstRename, points.bootstrap);
    // The running job goes right before the renames.
    ASSERT_GT(points.firstRename, 1u);
    EXPECT_TRUE(points.commands[points.firstRename - 2].starts_with("launchctl bootout system/'app.velunor.helper'"))
        << points.commands[points.firstRename - 2];
    EXPECT_GT(points.commands.size(), 20u);

    const auto oldOrNew = [](Running now) { return now == Running::oldDaemon || now == Running::newDaemon; };
    killAtEveryPoint("upgrade", points, {},
                     {{toNew, oldOrNew, [&] { expectInstalled(newDaemon_); }},
                      {toOld, oldOrNew, [&] { expectInstalled(oldDaemon_); }}});
}

TEST_P(InterruptedSetupTest, AKilledFirstInstallLeavesNothingOrTheDaemonRunning) {
    const auto install = installScript(newSource());
    const auto prepare = [&] {
        runToTheEnd(removalScript());
        ASSERT_TRUE(nothingInstalled());
    };
    const auto points = killPointsOf(prepare, install);
    expectOnlyRenamesBeforeTheBootstrap(points.commands, points.firstRename, points.bootstrap);
    EXPECT_GT(points.commands.size(), 20u);

    killAtEveryPoint(
        "first install", points, prepare,
        {{install, [&](Running now) { return now == Running::newDaemon || (now == Running::none && nothingInstalled()); },
          [&] { expectInstalled(newDaemon_); }}});
}

TEST_P(InterruptedSetupTest, AKilledRemovalLeavesTheDaemonRunningOrNothingInstalled) {
    const auto removal = removalScript();
    const auto prepare = [&] {
        runToTheEnd(installScript(oldSource()));
        ASSERT_EQ(running(), Running::oldDaemon);
    };
    const auto points = killPointsOf(prepare, removal);
    EXPECT_GT(points.commands.size(), 5u);

    killAtEveryPoint(
        "removal", points, prepare,
        {{removal, [&](Running now) { return now == Running::oldDaemon || (now == Running::none && nothingInstalled()); },
          [&] { expectRemoved(); }}});
}

INSTANTIATE_TEST_SUITE_P(Slices, InterruptedSetupTest, ::testing::Range(0, kSlices));

}  // namespace
}  // namespace velunor
