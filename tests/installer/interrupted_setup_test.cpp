// Setup killed half-way. The generated install and removal scripts run as root against a stand-in
// host, and each run is killed at one point, for every point in turn, in up to three ways: the
// script's whole process group before one of the commands it runs; the script's shell alone while
// one of the programs it started runs on (that program finishes); and one of those programs itself
// as it starts (the script goes on as it does after that program's failure). Afterwards a daemon must
// be running, the old one or the new one, with its files in place, or nothing be running: an upgrade
// whose job file stays the same (as in a repair) always leaves one running, a removal one or nothing
// (and what the application and velunorctl say of it matches), a first install the daemon or nothing
// installed. Only a job file that changes has a gap, from the bootout to the bootstrap, where a kill
// may leave the files with no daemon. The application says ready only when launchd runs its bundle's
// program by the job it installs, and that the service needs repair while another program or job
// serves. Whatever a kill left, the next run of the same operation puts it right and leaves nothing
// staged behind.
//
// Every kill point costs whole script runs, so each case is cut into slices that run as tests of
// their own, side by side, each on a stand-in host of its own; a slice takes every kSlices-th point.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/model/protection_status.h"
#include "app/service/admin_runner.h"
#include "app/service/helper_scripts.h"
#include "app/service/smjobbless_installer.h"
#include "installer_test_support.h"
#include "platform/build_identity.h"
#include "platform/file_checks.h"
#include "system/launchctl_inspector.h"
#include "tests/support/model_harness.h"
#include "tests/support/patient_process_runner.h"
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

// Who is killed at a kill point.
enum class Whom {
    group,  // the script with everything it started, before one of its commands
    shell,  // the script's shell alone, while one of the programs it started runs on
    child,  // one of those programs, as it starts
};

const char* nameOf(Whom whom) {
    switch (whom) {
        case Whom::group: return "group";
        case Whom::shell: return "shell";
        case Whom::child: return "child";
    }
    return "?";
}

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

// The same place in a script for the other two ways: every program the script starts loads
// kill_on_start.c, which notes it in `trace` and kills at the `killAt`-th (0: none).
std::string killOnStart(Whom whom, const fs::path& trace, const fs::path& orphan, int killAt) {
    return "export LD_PRELOAD=" + shellQuote(VELUNOR_KILL_ON_START) + " VELUNOR_KILL_TRACE=" +
           shellQuote(trace.string()) + " VELUNOR_KILL_AT=" + std::to_string(killAt) +
           " VELUNOR_KILL_WHOM=" + nameOf(whom) + " VELUNOR_KILL_SHELL=$$ VELUNOR_KILL_ORPHAN=" +
           shellQuote(orphan.string()) +
           "\n"
           // A sanitizer build's programs take the preloaded library before the sanitizer's.
           "export ASAN_OPTIONS=verify_asan_link_order=0\n";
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

// Waits until the program that outlived the killed shell has ended, so that what it did is done.
void waitForOrphan(const fs::path& noted) {
    const auto text = readFile(noted);
    if (text.empty()) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(text), 0));
    if (fd < 0) return;  // ended already
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "the program the killed shell left is still running";
    ::close(fd);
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

class InterruptedSetupTest : public ::testing::TestWithParam<std::tuple<Whom, int>> {
protected:
    friend class SyscallSweep;
    friend void sweepEverySystemCall(InterruptedSetupTest&, const char*, int, const std::function<void()>&,
                                     const std::vector<std::string>&);

    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("the setup scripts run as root");
        host_ = root_.path() / "host";
        fs::create_directories(host_);
        const auto started = runProcess(kStandin, {"start", "--host", host_.string(), "--throttle-ms", "50"}, 20.0);
        ASSERT_EQ(started.terminationStatus, 0) << started.stderr;
        hostStarted_ = true;
        // Two builds of the daemon that launchd can run, each carried by an application bundle of its
        // own, told apart by their bytes and by the build identities they report.
        oldDaemon_ = readFile(VELUNOR_INSTALLER_TEST_HELPER);
        newDaemon_ = readFile(VELUNOR_INSTALLER_NEXT_HELPER);
        ASSERT_NE(platform::programBuildIDOfFile(VELUNOR_INSTALLER_TEST_HELPER),
                  platform::programBuildIDOfFile(VELUNOR_INSTALLER_NEXT_HELPER));
        writeFile(oldSource(), oldDaemon_, fs::perms(0755));
        writeFile(newSource(), newDaemon_, fs::perms(0755));
        // The scripts run launchctl through a program that loads kill_on_start.c, which the
        // stand-in's own, linked statically, would not.
        writeFile(launchctlStarter(), "#!/bin/sh\nexec " + shellQuote(launchctl()) + " \"$@\"\n", fs::perms(0755));
    }
    void TearDown() override {
        if (hostStarted_)
            runProcess(kStandin, {"stop", "--host", host_.string()}, velunor::standin::testing::kStandinStopSeconds);
    }

    Whom whom() const { return std::get<0>(GetParam()); }
    int slice() const { return std::get<1>(GetParam()); }
    fs::path oldBundle() const { return root_.path() / "old/Velunor.app"; }
    fs::path newBundle() const { return root_.path() / "new/Velunor.app"; }
    fs::path oldSource() const { return embeddedHelperOf(oldBundle()); }
    fs::path newSource() const { return embeddedHelperOf(newBundle()); }
    Running programOf(const fs::path& bundle) const {
        return bundle == newBundle() ? Running::newDaemon : Running::oldDaemon;
    }
    std::string launchctl() const { return (host_ / "bin/launchctl").string(); }
    std::string launchctlStarter() const { return (root_.path() / "bin/launchctl").string(); }
    HelperInstallIdentity identity() const { return HelperInstallIdentity::current(config_); }
    HelperInstallPlaces places() const { return placesOf(config_, {legacyIdentityUnder(root_.path())}); }
    ScriptTools tools() const { return {launchctlStarter(), {}}; }
    std::string jobFile() const { return makeLaunchdPlist(identity(), identity().installPath); }
    // A job that launchd runs with other arguments, so that which of the two files it read shows. No
    // bundle's application installs it: while launchd runs by it, the application asks for repair.
    std::string changedJobFile() const {
        auto job = jobFile();
        const std::string program = "<string>" + identity().installPath + "</string>\n";
        const auto at = job.find(program);
        EXPECT_NE(at, std::string::npos) << job;
        return job.insert(at + program.size(), "        <string>changed</string>\n");
    }

    std::string installScript(const fs::path& source, const std::string& job) const {
        InstallScriptInputs inputs;
        inputs.sourcePath = source.string();
        inputs.sourceSHA256 = fileSHA256Hex(source);
        inputs.launchdPlist = job;
        inputs.identity = identity();
        inputs.places = places();
        inputs.requestsDirectoryPath = config_.requestsDirectoryURL().string();
        inputs.responsesDirectoryPath = config_.responsesDirectoryURL().string();
        inputs.tools = tools();
        return makeInstallScript(inputs);
    }
    std::string installScript(const fs::path& source) const { return installScript(source, jobFile()); }
    std::string removalScript() const { return makeUninstallScript(identity(), places(), tools()); }

    // Runs a script as root the way the installer does; its status.
    int run(const std::string& script) {
        PkexecAdministratorRunner runner;
        const auto result = runner.runAsAdministrator("setup.sh", script);
        lastError_ = result.standardError;
        return result.status;
    }
    void runToTheEnd(const std::string& script) { ASSERT_EQ(run(script), 0) << lastError_; }

    // The program launchd runs for the label now, as /proc names it; none when it runs none.
    std::optional<fs::path> runningProgram() {
        for (int attempt = 0; attempt < 40; ++attempt) {
            // The limit only guards against a hang: a loaded machine may answer slowly, and a late
            // answer says nothing about whether the job is loaded.
            const auto print = runProcess(launchctl(), {"print", "system/app.velunor.helper"}, kQueryLimit);
            EXPECT_FALSE(print.timedOut) << "launchctl print gave no answer within " << kQueryLimit << " s";
            if (print.terminationStatus != 0) return std::nullopt;
            // A job that is loaded but between two runs of its program gets its next one shortly.
            if (const auto pid = parseLaunchctlPrintPID(print.stdout)) return "/proc/" + std::to_string(*pid) + "/exe";
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    // Which daemon that program is, by its bytes.
    Running runningOf(const std::optional<fs::path>& program) const {
        if (!program) return Running::none;
        const auto bytes = readFile(*program);
        if (bytes == oldDaemon_) return Running::oldDaemon;
        if (bytes == newDaemon_) return Running::newDaemon;
        return Running::other;
    }
    // Which daemon launchd runs for the label now.
    Running running() { return runningOf(runningProgram()); }
    bool loaded() {
        return runProcess(launchctl(), {"print", "system/app.velunor.helper"}, kQueryLimit).terminationStatus == 0;
    }
    // The program arguments of the job launchd has loaded (none when it has none).
    std::vector<std::string> loadedArguments() {
        const auto print = runProcess(launchctl(), {"print", "system/app.velunor.helper"}, kQueryLimit);
        std::vector<std::string> arguments;
        if (print.terminationStatus != 0) return arguments;
        bool inside = false;
        for (const auto& line : linesOf(print.stdout)) {
            if (line == "\targuments = {") {
                inside = true;
            } else if (inside && line.starts_with("\t\t")) {
                arguments.push_back(line.substr(2));
            } else if (inside) {
                break;
            }
        }
        return arguments;
    }
    // Those a job file names.
    static std::vector<std::string> argumentsOf(const std::string& job) {
        const auto from = job.find("<key>ProgramArguments</key>");
        const auto to = from == std::string::npos ? from : job.find("</array>", from);
        if (to == std::string::npos) return {"(no job file)"};
        const auto array = job.substr(from, to - from);
        static const std::regex string("<string>([^<]*)</string>");
        std::vector<std::string> arguments;
        for (std::sregex_iterator it(array.begin(), array.end(), string), end; it != end; ++it)
            arguments.push_back((*it)[1]);
        return arguments;
    }
    // A loaded job is what its file on disk says: launchd reads the file only at a bootstrap, and a
    // later run that finds the file unchanged only restarts the job.
    bool theLoadedJobIsItsFile() {
        const auto arguments = loadedArguments();
        return arguments.empty() || arguments == argumentsOf(readFile(config_.launchdPlistPath));
    }
    void expectTheLoadedJobIsItsFile() {
        EXPECT_TRUE(theLoadedJobIsItsFile())
            << "launchd runs " << ::testing::PrintToString(loadedArguments()) << ", its job file says otherwise";
    }
    bool nothingInstalled() {
        return !fs::exists(config_.helperInstallPath) && !fs::exists(config_.launchdPlistPath) && !loaded();
    }
    // What the application of `bundle` makes of the installation as it is now: its model refreshed
    // through its installer's look at the files and at launchd, with the daemon `program` answering
    // with the build identity of its own image, as the daemon reports it (none answers when no
    // program runs). The tool says "Protection service is not set up." exactly when the daemon's
    // executable is missing.
    ProtectionServiceDiagnostic whatTheApplicationSays(const fs::path& bundle, const std::optional<fs::path>& program) {
        testing::ModelHarness harness;
        harness.client->setReachable(program.has_value());
        harness.client->setProgramBuildID(program ? platform::programBuildIDOfFile(*program) : std::nullopt);
        auto collaborators = harness.collaborators();
        collaborators.installer = std::make_shared<SMJobBlessInstaller>(
            config_, bundle, std::make_shared<PkexecAdministratorRunner>(), testing::patientProcessRunner(),
            ScriptTools{launchctl(), {}}, places());
        collaborators.initialInstallStatus = nullptr;
        auto environment = harness.environment();
        environment.configuration = config_;
        environment.bundlePath = bundle;
        const auto model = VelunorModel::make(std::move(collaborators), std::move(environment));
        EXPECT_TRUE(harness.run(model->refresh()));
        return testing::inside(*model).protectionServiceDiagnostic();
    }
    // The application of the bundle whose setup was killed sees a running daemon as ready only when
    // it is the bundle's program run by the job the application installs, and says it needs repair
    // when another program or job serves; with none running it never says it is ready, and says
    // "not set up" only when launchd holds no job either.
    void expectTheStatusSays(const fs::path& bundle, const std::optional<fs::path>& program) {
        const Running now = runningOf(program);
        const auto diagnostic = whatTheApplicationSays(bundle, program);
        if (now == Running::none) {
            EXPECT_NE(toString(diagnostic), toString(ProtectionServiceDiagnostic::ready));
            if (!platform::isExecutableFile(config_.helperInstallPath)) {
                EXPECT_FALSE(loaded());
            }
            return;
        }
        EXPECT_TRUE(platform::isExecutableFile(config_.helperInstallPath)) << "a daemon runs from a deleted file";
        const auto arguments = loadedArguments();
        const bool bundles = now == programOf(bundle) && arguments == argumentsOf(jobFile());
        EXPECT_EQ(toString(diagnostic),
                  toString(bundles ? ProtectionServiceDiagnostic::ready : ProtectionServiceDiagnostic::updateRequired))
            << nameOf(now) << " runs by " << ::testing::PrintToString(arguments) << " beside the bundle of "
            << nameOf(programOf(bundle));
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
    void expectInstalled(const std::string& daemon, const std::string& job) {
        EXPECT_EQ(readFile(config_.helperInstallPath), daemon);
        EXPECT_EQ(readFile(config_.launchdPlistPath), job);
        EXPECT_EQ(running(), daemon == newDaemon_ ? Running::newDaemon : Running::oldDaemon);
        EXPECT_EQ(loadedArguments(), argumentsOf(job));
        EXPECT_EQ(stagedLeftovers(), std::vector<std::string>{});
    }
    void expectInstalled(const std::string& daemon) { expectInstalled(daemon, jobFile()); }
    void expectRemoved() {
        EXPECT_TRUE(nothingInstalled());
        EXPECT_FALSE(fs::exists(config_.stateDirectoryPath));
        EXPECT_FALSE(fs::exists(config_.logPath));
        EXPECT_EQ(stagedLeftovers(), std::vector<std::string>{});
    }

    struct KillPoints {
        std::vector<std::string> commands;  // the command at which each kill point lies
        // The kill points (from 1) at which a kill may leave no daemon: none, or from `gapFrom` to
        // `gapTo`, both included.
        size_t gapFrom = 0, gapTo = 0;
    };

    // The kill points of `script` run from the state `prepare` makes (or the present one), in this
    // test's way of killing: one at each command, noted by a run to the end. Commands read the same
    // in every way: launchctl by its name, without quotes.
    KillPoints killPointsOf(const std::function<void()>& prepare, const std::string& script) {
        if (prepare) prepare();
        const auto trace = root_.path() / "trace", counter = root_.path() / "counter";
        fs::remove(trace);
        fs::remove(counter);
        const auto trap =
            whom() == Whom::group ? killTrap(trace, counter, 0) : killOnStart(whom(), trace, counter, 0);
        EXPECT_EQ(run(withKillTrap(script, trap)), 0) << lastError_;
        KillPoints points;
        points.commands = linesOf(readFile(trace));
        for (auto& command : points.commands) command = plainCommand(command);
        return points;
    }

    // A command as noted, read the same in every way of killing: launchctl by its name, without
    // quotes, staged files by their name form.
    std::string plainCommand(std::string command) const {
        const std::string starter = "/bin/sh " + launchctlStarter() + " ";
        if (command.starts_with(starter)) command.replace(0, starter.size() - 1, "launchctl");
        // A sanitizer build's launchctl is not linked statically: it notes itself too, as the
        // program the starter becomes.
        if (command.starts_with(launchctl() + " ")) command.replace(0, launchctl().size(), "launchctl");
        std::erase(command, '\'');
        static const std::regex staged(R"((app\.velunor\.helper(\.plist)?)\.[A-Za-z0-9]{6}\b)");
        return std::regex_replace(command, staged, "$1.XXXXXX");
    }

    // The kill points from the first command that starts with `from` to the first after it that
    // starts with `to`.
    static void setGap(KillPoints& points, std::string_view from, std::string_view to) {
        for (size_t k = 1; k <= points.commands.size(); ++k) {
            if (points.gapFrom == 0 && points.commands[k - 1].starts_with(from)) points.gapFrom = k;
            if (points.gapFrom != 0 && points.gapTo == 0 && points.commands[k - 1].starts_with(to)) points.gapTo = k;
        }
        ASSERT_GT(points.gapFrom, 0u) << from;
        ASSERT_GT(points.gapTo, 0u) << to;
        // The gap ends with its last program: a launchctl that notes itself after its starter.
        while (points.gapTo < points.commands.size() && points.commands[points.gapTo] == points.commands[points.gapTo - 1])
            ++points.gapTo;
    }

    // One way of running the script a kill point is taken from: what a kill may leave, and what a
    // run to the end must leave.
    struct Turn {
        std::string script;
        fs::path bundle;  // the application bundle whose setup the script is
        std::function<bool(Running)> acceptable;
        std::function<void()> expectRight;
    };

    // Kills the script at each of this slice's kill points in turn, each time from the state
    // `prepare` makes, taking the turns in rotation; `acceptable` says whether what a kill left is a
    // running daemon or a clean state, and the status is checked to say which. Only a kill in the
    // gap of `points` may leave anything else, and every kill is put right by running the same
    // script again, which `expectRight` checks. Turns whose runs to the end leave what the next one
    // starts from need no `prepare`.
    void killAtEveryPoint(const char* operation, const KillPoints& points, const std::function<void()>& prepare,
                          const std::vector<Turn>& turns) {
        std::map<std::string, int> outcomes;
        size_t killed = 0;
        for (size_t k = 1 + static_cast<size_t>(slice()); k <= points.commands.size(); k += kSlices) {
            const Turn& turn = turns[killed++ % turns.size()];
            SCOPED_TRACE(std::string(operation) + ", " + nameOf(whom()) + " killed at " + std::to_string(k) + ": " +
                         points.commands[k - 1]);
            if (prepare) prepare();
            const auto trace = root_.path() / "trace", counter = root_.path() / "counter";
            const auto orphan = root_.path() / "orphan";
            for (const auto& file : {trace, counter, orphan}) fs::remove(file);
            const int kk = static_cast<int>(k);
            const auto trap = whom() == Whom::group ? killTrap(trace, counter, kk) : killOnStart(whom(), trace, orphan, kk);
            const int status = run(withKillTrap(turn.script, trap));
            // A killed program is a failed command, which the script may take in its stride.
            if (whom() != Whom::child) {
                EXPECT_EQ(status, SIGKILL) << lastError_;
            }
            if (whom() == Whom::shell) waitForOrphan(orphan);
            const auto program = runningProgram();
            const Running now = runningOf(program);
            const bool fine = turn.acceptable(now);
            const bool inGap = points.gapFrom != 0 && k >= points.gapFrom && k <= points.gapTo;
            EXPECT_TRUE(fine || inGap) << "running: " << nameOf(now);
            expectTheStatusSays(turn.bundle, program);
            expectTheLoadedJobIsItsFile();
            ++outcomes[fine ? nameOf(now) : "half-way"];
            const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            const int failuresBefore = result->total_part_count();
            runToTheEnd(turn.script);
            turn.expectRight();
            // Once a run no longer puts things right, every later kill starts from a broken state.
            if (result->total_part_count() != failuresBefore) break;
        }
        std::cout << operation << " (" << nameOf(whom()) << "): " << killed << " of " << points.commands.size()
                  << " kill points;";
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

bool anyOf(const std::vector<std::string>& commands, std::string_view start) {
    return std::any_of(commands.begin(), commands.end(), [&](const auto& c) { return c.starts_with(start); });
}

const auto oldOrNew = [](Running now) { return now == Running::oldDaemon || now == Running::newDaemon; };

// The upgrade runs both ways in turn, old to new and new to old, so that each run to the end leaves
// the running daemon the next kill starts from. Both ways run the same commands. With the job file
// the same, launchd keeps the job loaded all the way: there is no gap.
TEST_P(InterruptedSetupTest, AKilledUpgradeWithTheSameJobFileLeavesTheOldOrTheNewDaemonRunning) {
    const auto toNew = installScript(newSource()), toOld = installScript(oldSource());
    runToTheEnd(toOld);
    ASSERT_EQ(running(), Running::oldDaemon);
    const auto points = killPointsOf({}, toNew);
    auto backAsForth = killPointsOf({}, toOld).commands;
    for (auto& command : backAsForth) {
        if (const auto at = command.find(oldSource().string()); at != std::string::npos)
            command.replace(at, oldSource().string().size(), newSource().string());
    }
    // The two programs of a pipeline start in either order.
    ASSERT_TRUE(std::is_permutation(backAsForth.begin(), backAsForth.end(), points.commands.begin(),
                                    points.commands.end()))
        << ::testing::PrintToString(backAsForth) << "\n" << ::testing::PrintToString(points.commands);
    EXPECT_FALSE(anyOf(points.commands, "launchctl bootout system/app.velunor.helper"));
    EXPECT_TRUE(anyOf(points.commands, "launchctl kickstart -k system/app.velunor.helper"));
    EXPECT_GT(points.commands.size(), 20u);

    killAtEveryPoint("upgrade", points, {},
                     {{toNew, newBundle(), oldOrNew, [&] { expectInstalled(newDaemon_); }},
                      {toOld, oldBundle(), oldOrNew, [&] { expectInstalled(oldDaemon_); }}});
}

// The cases with a gap are killed in the first way only, which keeps CI's time down; a changed job
// file also in its programs, where a bootout that fails must not leave the old job running.
using InterruptedSetupBeforeEachCommandTest = InterruptedSetupTest;
using InterruptedChangedJobFileTest = InterruptedSetupTest;

// A job file that changes is read by launchd only at a bootstrap: from the bootout to there no
// daemon runs, and nothing but the job file's rename lies between them.
TEST_P(InterruptedChangedJobFileTest, AKilledUpgradeWithAChangedJobFileLeavesADaemonRunningOutsideItsGap) {
    const auto toChanged = installScript(newSource(), changedJobFile()), back = installScript(oldSource());
    runToTheEnd(back);
    auto points = killPointsOf({}, toChanged);
    setGap(points, "launchctl bootout system/app.velunor.helper", "launchctl bootstrap system ");
    for (size_t k = points.gapFrom + 1; k < points.gapTo; ++k)
        EXPECT_TRUE(points.commands[k - 1].starts_with("mv -fT ") ||
                    points.commands[k - 1] == points.commands[points.gapFrom - 1] ||
                    points.commands[k - 1] == points.commands[points.gapTo - 1])
            << points.commands[k - 1];
    killAtEveryPoint("upgrade with a changed job file", points, {},
                     {{toChanged, newBundle(), oldOrNew, [&] { expectInstalled(newDaemon_, changedJobFile()); }},
                      {back, oldBundle(), oldOrNew, [&] { expectInstalled(oldDaemon_); }}});
}

TEST_P(InterruptedSetupBeforeEachCommandTest, AKilledFirstInstallLeavesNothingOrTheDaemonRunning) {
    const auto install = installScript(newSource());
    const auto prepare = [&] {
        runToTheEnd(removalScript());
        ASSERT_TRUE(nothingInstalled());
    };
    auto points = killPointsOf(prepare, install);
    // Before the bootstrap there is no job; its files go in place first.
    setGap(points, "mv -fT ", "launchctl bootstrap system ");
    EXPECT_GT(points.commands.size(), 20u);

    killAtEveryPoint(
        "first install", points, prepare,
        {{install, newBundle(), [&](Running now) { return now == Running::newDaemon || (now == Running::none && nothingInstalled()); },
          [&] { expectInstalled(newDaemon_); }}});
}

// Nothing running may still leave files, which the status says and the next removal finishes.
TEST_P(InterruptedSetupTest, AKilledRemovalLeavesTheDaemonRunningOrNothingRunning) {
    const auto removal = removalScript();
    const auto prepare = [&] {
        runToTheEnd(installScript(oldSource()));
        ASSERT_EQ(running(), Running::oldDaemon);
    };
    const auto points = killPointsOf(prepare, removal);
    EXPECT_GT(points.commands.size(), 5u);

    killAtEveryPoint("removal", points, prepare,
                     {{removal, oldBundle(), [&](Running now) { return now == Running::oldDaemon || now == Running::none; },
                       [&] { expectRemoved(); }}});
}

// Not a test of CI's: a sweep that kills the script's shell at every system call it makes, one run
// each, and counts what each kill left. A reference run under strace lists the calls; the kill run
// then has strace deliver SIGKILL at the same call, named by the system call and its number among
// those of its name. What the shell had started goes on, and is waited for (the test process is
// their subreaper) before the daemon is looked at. Run one slice of one operation with
//   test_installer_interrupted_setup_test --gtest_also_run_disabled_tests
//       --gtest_filter='SyscallSweep/SetupSyscallSweep.DISABLED_Upgrade*/3'
using SetupSyscallSweep = InterruptedSetupTest;
constexpr int kSweepSlices = 30;

class SyscallSweep {
public:
    explicit SyscallSweep(InterruptedSetupTest& test) : test_(test) {}

    // The shell's system calls in a run of `script` to the end, each as its name and its number
    // among the calls of that name.
    std::vector<std::pair<std::string, int>> callsOf(const std::string& script) {
        const auto reference = test_.root_.path() / "strace";
        EXPECT_EQ(runTraced(script, {"-o", reference.string()}), 0) << test_.lastError_;
        std::vector<std::pair<std::string, int>> calls;
        std::map<std::string, int> seen;
        for (const auto& line : linesOf(readFile(reference))) {
            const auto open = line.find('(');
            if (line.starts_with("---") || line.starts_with("+++") || open == std::string::npos) continue;
            const auto name = line.substr(0, open);
            calls.emplace_back(name, ++seen[name]);
        }
        return calls;
    }

    // Kills `script` at the call, waits for what it left running and tells what runs; the last
    // program the script had started goes to `lastStarted`.
    Running killAt(const std::string& script, const std::pair<std::string, int>& call, std::string& lastStarted) {
        const auto inject = call.first + ":signal=KILL:when=" + std::to_string(call.second);
        const int status = runTraced(script, {"-o", "/dev/null", "-e", "inject=" + inject});
        EXPECT_NE(status, 0) << "not killed at " << inject;
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {}
        const auto started = linesOf(readFile(test_.root_.path() / "trace"));
        lastStarted = started.empty() ? "(nothing yet)" : test_.plainCommand(started.back());
        return test_.running();
    }

private:
    // The script run as the administrator runner runs it as root, its shell under strace.
    int runTraced(const std::string& script, std::vector<std::string> straceOptions) {
        const auto trace = test_.root_.path() / "trace";
        fs::remove(trace);
        const auto noted = withKillTrap(script, killOnStart(Whom::shell, trace, test_.root_.path() / "orphan", 0));
        ProcessRunRequest request;
        request.executable = "/usr/bin/strace";
        request.arguments = {"-qq"};
        request.arguments.insert(request.arguments.end(), straceOptions.begin(), straceOptions.end());
        request.arguments.insert(request.arguments.end(), {"/usr/bin/zsh", "-f", "-c", noted, "setup.sh"});
        request.timeout = std::chrono::seconds(120);
        request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
        request.ownProcessGroup = true;
        const auto output = runProcess(request);
        test_.lastError_ = output.standardError;
        return output.terminationStatus;
    }

    InterruptedSetupTest& test_;
};

// Kills each turn's script in rotation at every system call of this slice, from the state `prepare`
// makes, and counts what each kill left: a daemon running, nothing running (by the program the
// script had started last), or anything else.
void sweepEverySystemCall(InterruptedSetupTest& test, const char* operation, int slice,
                          const std::function<void()>& prepare, const std::vector<std::string>& turns) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SyscallSweep sweep(test);
    if (prepare) prepare();
    const auto calls = sweep.callsOf(turns.front());
    std::cout << operation << ": " << calls.size() << " system calls" << std::endl;
    std::map<std::string, int> outcomes, nothingAfter;
    size_t killed = 0;
    for (size_t k = static_cast<size_t>(slice); k < calls.size(); k += kSweepSlices) {
        const auto& script = turns[killed++ % turns.size()];
        if (prepare) prepare();
        std::string lastStarted;
        const Running now = sweep.killAt(script, calls[k], lastStarted);
        const bool daemon = now == Running::oldDaemon || now == Running::newDaemon;
        ++outcomes[daemon ? "daemon running" : now == Running::none ? "nothing running" : "other"];
        if (now == Running::none) ++nothingAfter[lastStarted.substr(0, 60)];
        if (test.run(script) != 0 || !test.theLoadedJobIsItsFile()) ++outcomes["not put right by the next run"];
    }
    std::cout << operation << " slice " << slice << ": " << killed << " of " << calls.size() << " system calls;";
    for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
    std::cout << "\n";
    for (const auto& [command, count] : nothingAfter)
        std::cout << "  nothing running, killed after starting: " << command << " x" << count << "\n";
    std::cout << std::flush;
}

TEST_P(SetupSyscallSweep, DISABLED_FirstInstall) {
    sweepEverySystemCall(*this, "first install", slice(), [&] { runToTheEnd(removalScript()); },
                         {installScript(newSource())});
}
TEST_P(SetupSyscallSweep, DISABLED_UpgradeWithTheSameJobFile) {
    runToTheEnd(installScript(oldSource()));
    sweepEverySystemCall(*this, "upgrade, same job file", slice(), {},
                         {installScript(newSource()), installScript(oldSource())});
}
TEST_P(SetupSyscallSweep, DISABLED_UpgradeWithAChangedJobFile) {
    runToTheEnd(installScript(oldSource()));
    sweepEverySystemCall(*this, "upgrade, changed job file", slice(), {},
                         {installScript(newSource(), changedJobFile()), installScript(oldSource())});
}
TEST_P(SetupSyscallSweep, DISABLED_Removal) {
    sweepEverySystemCall(*this, "removal", slice(), [&] { runToTheEnd(installScript(oldSource())); },
                         {removalScript()});
}

INSTANTIATE_TEST_SUITE_P(SyscallSweep, SetupSyscallSweep,
                         ::testing::Combine(::testing::Values(Whom::shell), ::testing::Range(0, kSweepSlices)));

std::string sliceName(const ::testing::TestParamInfo<std::tuple<Whom, int>>& info) {
    return std::string(nameOf(std::get<0>(info.param))) + "_" + std::to_string(std::get<1>(info.param));
}
INSTANTIATE_TEST_SUITE_P(Slices, InterruptedSetupTest,
                         ::testing::Combine(::testing::Values(Whom::group, Whom::shell, Whom::child),
                                            ::testing::Range(0, kSlices)),
                         sliceName);
INSTANTIATE_TEST_SUITE_P(Slices, InterruptedSetupBeforeEachCommandTest,
                         ::testing::Combine(::testing::Values(Whom::group), ::testing::Range(0, kSlices)), sliceName);
INSTANTIATE_TEST_SUITE_P(Slices, InterruptedChangedJobFileTest,
                         ::testing::Combine(::testing::Values(Whom::group, Whom::child), ::testing::Range(0, kSlices)),
                         sliceName);

}  // namespace
}  // namespace velunor
