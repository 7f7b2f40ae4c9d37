// A whole stand-in host per test, driven through its own commands, as root.

#include "platform/audio_device_table.h"
#include "standin/host_layout.h"
#include "standin_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <future>

#include "tests/support/root_requirement.h"

namespace velunor::standin {
namespace {

using namespace std::chrono_literals;
using namespace velunor::standin::testing;
using namespace velunor::platform;
using ::testing::HasSubstr;
using ::testing::Not;

// Computed once, before any test runs. Every test expects each of these labels to be loaded and
// running in the system domain right after SetUp starts the host.
const std::vector<std::string> kCameraLabels = defaultCameraLabels();

// Each test gets a fresh host in its own temporary directory. SetUp starts it with the default
// arguments, and TearDown stops it, deletes the directory and waits until every child process has
// been reaped.
class StandinHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELUNOR_REQUIRE_ROOT("the stand-in host runs as root");
        // launchd outlives the start command; as its subreaper this test reaps it instead of an init
        // that may not.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/velunor-standin-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // host_ is set only after mkdtemp succeeds, so TearDown can use an empty host_ to tell
        // that no host was ever created.
        host_ = pattern;
        // Built after host_ is known, so every path the layout gives points inside this test's
        // directory.
        layout_ = HostLayout{host_};
        startHost({});
    }

    void TearDown() override {
        // SetUp returned early, before the directory existed, so there is nothing to stop or
        // remove.
        if (host_.empty()) return;
        auto stopped = stopStandinHost(host_);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        std::filesystem::remove_all(host_);
        // The test is the subreaper, so the host's orphaned processes are reparented to it. Each
        // pass reaps every zombie. waitpid returns 0 while a child is still running, which makes
        // the predicate false and makes eventually retry for up to 5 s. The check passes only once
        // ECHILD shows that no child is left.
        EXPECT_TRUE(eventually([] {
            int status = 0;
            pid_t reaped;
            while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {}
            return reaped < 0 && errno == ECHILD;
        })) << "every process the host started has ended";
    }

    void startHost(const std::vector<std::string>& extra) {
        // Every start passes --throttle-ms 100. Extra arguments go after it, for example
        // {"--user-uid", "501"}.
        std::vector<std::string> args = {"start", "--host", host_.string(), "--throttle-ms", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto started = standin(args);
        ASSERT_EQ(started.status, 0) << started.out << started.err;
    }

    // args is taken by value, so inserting the tool path in front does not change the caller's
    // vector.
    CommandResult standin(std::vector<std::string> args) {
        args.insert(args.begin(), toolPath("velunor-standin").string());
        return runCommand(args);
    }

    CommandResult launchctl(std::vector<std::string> args) {
        // Runs the launchctl inside the host's own bin directory, so it talks to this test's host
        // and not to any launchctl on the system.
        args.insert(args.begin(), (layout_.bin() / "launchctl").string());
        return runCommand(args);
    }

    // The same command as the unprivileged user nobody.
    CommandResult launchctlAsNobody(std::vector<std::string> args) {
        // setpriv sets the real and effective uid and gid to 65534 and drops the supplementary
        // groups, then execs launchctl. launchctl therefore stays a direct child of the test
        // process.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         (layout_.bin() / "launchctl").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    }

    // Returns nullopt in two cases: print fails (for example status 113 for an unknown service),
    // or the output has no pid line because the service has no running process.
    std::optional<pid_t> pidOf(const std::string& target) {
        auto printed = launchctl({"print", target});
        if (printed.status != 0) return std::nullopt;
        return pidLine(printed.out);
    }

    // Waits for the target to run under a pid other than `old`.
    std::optional<pid_t> newPidOf(const std::string& target, pid_t old) {
        std::optional<pid_t> pid;
        eventually([&] {
            pid = pidOf(target);
            return pid && *pid != old;
        });
        // The predicate is tested again here because the result of eventually is ignored. If the
        // wait times out while the service still runs as `old`, the caller gets nullopt and not
        // the old pid.
        return pid && *pid != old ? pid : std::nullopt;
    }

    CommandResult probe(int timeoutMs = 1000) {
        // Defaults to 1000 ms. Tests that expect the probe to fail pass 300 ms so the failure
        // comes sooner.
        return standin({"probe", "--host", host_.string(), "--timeout-ms", std::to_string(timeoutMs)});
    }

    std::filesystem::path writeJob(const std::string& name, const std::string& label, const std::string& script,
                                   const std::string& extraKeys = {}) {
        // The script and extraKeys go into the XML exactly as given. A shell '&' must be written
        // as &amp;, and extraKeys must be well-formed dict entries. RunAtLoad is true, so
        // bootstrap starts the job at once.
        auto file = host_ / (name + ".plist");
        std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            << "<key>Label</key><string>" << label << "</string>"
                            << "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>"
                            << script << "</string></array><key>RunAtLoad</key><true/>" << extraKeys
                            << "</dict></plist>";
        return file;
    }

    std::filesystem::path host_;
    HostLayout layout_;
};

std::string environOf(pid_t pid) {
    std::string env = readText("/proc/" + std::to_string(pid) + "/environ");
    // /proc environ separates entries with NUL bytes. After the swap, a search for
    // "\nNAME=value\n" matches a whole entry, but it can never match the first entry, which has no
    // newline before it.
    std::replace(env.begin(), env.end(), '\0', '\n');
    return env;
}

TEST_F(StandinHostTest, CameraJobsRunUnderTheNamesTheProductLooksFor) {
    auto listed = launchctl({"print", "system"});
    ASSERT_EQ(listed.status, 0);
    for (const auto& label : kCameraLabels) {
        EXPECT_THAT(listed.out, HasSubstr(label));
        auto pid = pidOf("system/" + label);
        ASSERT_TRUE(pid) << label;
        // The kernel cuts comm down to kMaxCommLength, so the expected name is cut the same way
        // before it is compared with /proc/pid/comm. That file ends with a newline.
        const std::string comm = cameraProcessName(label).substr(0, kMaxCommLength);
        EXPECT_EQ(readText("/proc/" + std::to_string(*pid) + "/comm"), comm + "\n");
        // -x needs an exact match on the cut-down name and -U 0 keeps only processes with real uid
        // 0. pgrep prints one pid per line, hence the trailing newline in the match.
        auto found = runCommand({"/usr/bin/pgrep", "-x", "-U", "0", comm});
        EXPECT_THAT(found.out, HasSubstr(std::to_string(*pid) + "\n")) << label;
        const std::string env = environOf(*pid);
        EXPECT_THAT(env, HasSubstr("\nXPC_SERVICE_NAME=" + label + "\n"));
        EXPECT_THAT(env, HasSubstr("\nVELUNOR_STANDIN_HOST=" + host_.string() + "\n"));
        // The host's bin directory must come first in PATH, so a job that runs launchctl or
        // console-user by name gets the host's copies.
        EXPECT_THAT(env, HasSubstr("PATH=" + layout_.bin().string() + ":"));
    }
}

TEST_F(StandinHostTest, KilledCameraDaemonRespawnsWithANewPid) {
    const std::string target = "system/com.apple.appleh13camerad";
    auto before = pidOf(target);
    ASSERT_TRUE(before);
    ASSERT_EQ(::kill(*before, SIGKILL), 0);
    auto after = newPidOf(target, *before);
    ASSERT_TRUE(after);
    EXPECT_FALSE(processGone(*after));
    // Shows that the respawn followed the SIGKILL and that print reports why the previous process
    // ended.
    EXPECT_THAT(launchctl({"print", target}).out, HasSubstr("last terminating signal = Killed: 9"));
}

TEST_F(StandinHostTest, KickstartStartsAgainOnlyWithKill) {
    const std::string target = "system/com.apple.cameracaptured";
    auto before = pidOf(target);
    ASSERT_TRUE(before);
    // Without -k, kickstart on a service that is already running succeeds and leaves the same
    // process in place.
    EXPECT_EQ(launchctl({"kickstart", target}).status, 0);
    EXPECT_EQ(pidOf(target), before);

    // SIGKILL ends a stopped process as well, so -k must not wait for the daemon to react. With
    // -p, kickstart prints the new pid followed by a newline.
    ASSERT_EQ(::kill(*before, SIGSTOP), 0);  // a stopped daemon is replaced too
    auto kicked = launchctl({"kickstart", "-k", "-p", target});
    ASSERT_EQ(kicked.status, 0) << kicked.err;
    auto after = pidOf(target);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(kicked.out, std::to_string(*after) + "\n");
    EXPECT_TRUE(processGone(*before));

    auto unknown = launchctl({"kickstart", "-k", "system/com.apple.nothing"});
    // Status 113 is what print and bootout also return for an unknown service in these tests.
    EXPECT_EQ(unknown.status, 113);
    EXPECT_THAT(unknown.err, HasSubstr("Could not find service \"com.apple.nothing\""));
}

TEST_F(StandinHostTest, DisabledStateIsShownAndOutlivesARestart) {
    const std::string label = "com.apple.cameracaptured";
    ASSERT_EQ(launchctl({"disable", "system/" + label}).status, 0);
    EXPECT_THAT(launchctl({"print-disabled", "system"}).out, HasSubstr("\t\"" + label + "\" => disabled\n"));
    // The domain's listing says it too, in a block of its own after the services.
    EXPECT_THAT(launchctl({"print", "system"}).out,
                HasSubstr("\t}\n\n\tdisabled services = {\n\t\t\"" + label + "\" => disabled\n\t}\n}\n"));
    // disable only records the state. The process stays up until something unloads it.
    EXPECT_TRUE(pidOf("system/" + label)) << "disabling leaves a loaded job running";

    auto stopped = stopStandinHost(host_);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    startHost({});
    EXPECT_THAT(launchctl({"print-disabled", "system"}).out, HasSubstr("\"" + label + "\" => disabled"));
    // After a restart the disabled state still applies, and it keeps the daemon from loading at
    // start.
    EXPECT_EQ(launchctl({"print", "system/" + label}).status, 113) << "a disabled daemon is not loaded at start";
    // While the label is disabled, a bootstrap from its job file is refused with status 119.
    EXPECT_EQ(launchctl({"bootstrap", "system", (layout_.launchDaemons() / (label + ".plist")).string()}).status, 119);

    ASSERT_EQ(launchctl({"enable", "system/" + label}).status, 0);
    EXPECT_THAT(launchctl({"print-disabled", "system"}).out, HasSubstr("\"" + label + "\" => enabled"));
    EXPECT_THAT(launchctl({"print", "system"}).out, HasSubstr("\t\t\"" + label + "\" => enabled\n"));
    // Once the label is enabled again, the same bootstrap succeeds. The job then starts
    // asynchronously, hence the eventually on the next line.
    EXPECT_EQ(launchctl({"bootstrap", "system", (layout_.launchDaemons() / (label + ".plist")).string()}).status, 0);
    EXPECT_TRUE(eventually([&] { return pidOf("system/" + label).has_value(); }));
}

TEST_F(StandinHostTest, BootstrappedJobGetsItsLabelAndHostAndBootoutStopsIt) {
    const std::string label = "app.velunor.test-job";
    auto out = host_ / "job.out";
    // The job echoes the two variables the host sets plus one from the plist's
    // EnvironmentVariables, then execs sleep so the process stays alive until bootout. The
    // expected output is "label|host|x\n".
    auto job = writeJob("job", label, "echo \"$XPC_SERVICE_NAME|$VELUNOR_STANDIN_HOST|$EXTRA\"; exec sleep 60",
                        "<key>StandardOutPath</key><string>" + out.string() +
                            "</string>"
                            "<key>EnvironmentVariables</key><dict><key>EXTRA</key><string>x</string></dict>");
    auto loaded = launchctl({"bootstrap", "system", job.string()});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    auto pid = pidOf("system/" + label);
    ASSERT_TRUE(pid);
    // readText returns an empty string until the file exists, so the predicate is simply false
    // until the job has written its line.
    EXPECT_TRUE(eventually([&] { return readText(out) == label + "|" + host_.string() + "|x\n"; })) << readText(out);

    auto again = launchctl({"bootstrap", "system", job.string()});
    // Bootstrapping a label that is already loaded fails with status 5 and an Input/output error
    // message.
    EXPECT_EQ(again.status, 5);
    EXPECT_THAT(again.err, HasSubstr("Bootstrap failed: 5: Input/output error"));

    ASSERT_EQ(launchctl({"bootout", "system/" + label}).status, 0);
    EXPECT_TRUE(eventually([&] { return processGone(*pid); }));
    auto printed = launchctl({"print", "system/" + label});
    EXPECT_EQ(printed.status, 113);
    EXPECT_THAT(printed.err, HasSubstr("Could not find service \"" + label + "\" in domain for system"));
    // A second bootout of the same target finds nothing and returns 113.
    EXPECT_EQ(launchctl({"bootout", "system/" + label}).status, 113);

    // bootout by job file
    ASSERT_EQ(launchctl({"bootstrap", "system", job.string()}).status, 0);
    // bootout also accepts a domain plus a job file path and unloads the label named inside that
    // file.
    EXPECT_EQ(launchctl({"bootout", "system", job.string()}).status, 0);
    EXPECT_EQ(launchctl({"print", "system/" + label}).status, 113);
}

TEST_F(StandinHostTest, BootoutWaitsForTheJobWhileLaunchdGoesOnServing) {
    // The job takes its time over SIGTERM, as a daemon does that gives things back first, and may need
    // launchd meanwhile.
    const std::string label = "app.velunor.slow-stop";
    const auto stopping = host_ / "stopping";
    const auto release = host_ / "release";
    // On TERM the trap creates `stopping`, then polls every 50 ms until the test creates
    // `release`. This keeps the job shutting down for as long as the test wants.
    auto job = writeJob("slow", label,
                        "trap 'touch " + stopping.string() + "; while [ ! -e " + release.string() +
                            " ]; do sleep 0.05; done; exit 0' TERM; while :; do sleep 1; done");
    ASSERT_EQ(launchctl({"bootstrap", "system", job.string()}).status, 0);
    const auto pid = pidOf("system/" + label);
    ASSERT_TRUE(pid);

    // Runs on its own thread so the test can check what launchd does while bootout is blocked.
    // std::async's future waits for the thread in its destructor, even if an ASSERT returns early.
    auto bootout = std::async(std::launch::async, [&] { return launchctl({"bootout", "system/" + label}); });
    // `stopping` exists only after the job's TERM trap has run, so from here on bootout is waiting
    // on the job.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stopping); }));
    const auto printed = launchctl({"print", "system/" + label});
    EXPECT_EQ(printed.status, 0) << printed.err;
    // While the job is still shutting down, print still shows the service and its original pid.
    EXPECT_EQ(pidLine(printed.out), pid) << "still there while it stops";
    const std::string camera = "system/" + kCameraLabels[0];
    const auto cameraPid = pidOf(camera);
    ASSERT_TRUE(cameraPid);
    ASSERT_EQ(::kill(*cameraPid, SIGKILL), 0);
    // A KeepAlive camera daemon killed during the bootout still respawns, which shows launchd
    // keeps handling its other jobs while bootout waits.
    EXPECT_TRUE(newPidOf(camera, *cameraPid)) << "KeepAlive jobs come back meanwhile";
    // A zero-length wait that reports timeout means bootout has not returned yet.
    EXPECT_EQ(bootout.wait_for(0s), std::future_status::timeout);

    std::ofstream(release) << "\n";
    const auto result = bootout.get();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(processGone(*pid));
    EXPECT_EQ(launchctl({"print", "system/" + label}).status, 113);
    // The job exited by itself after `release`, so launchd must not have logged killing it.
    EXPECT_THAT(readText(layout_.logDirectory() / "launchd.log"), Not(HasSubstr("killing system/" + label)));
}

TEST_F(StandinHostTest, JobThatIgnoresSigtermIsKilledOnceItsExitTimeOutHasPassed) {
    const std::string label = "app.velunor.stubborn";
    const auto ready = host_ / "ready";
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
    // SIGTERM too. The `ready` file shows the trap was set before bootout is sent.
    auto job = writeJob("stubborn", label, "trap '' TERM; touch " + ready.string() + "; exec sleep 60",
                        "<key>ExitTimeOut</key><integer>1</integer>");
    ASSERT_EQ(launchctl({"bootstrap", "system", job.string()}).status, 0);
    const auto pid = pidOf("system/" + label);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));

    const auto began = std::chrono::steady_clock::now();
    const auto result = launchctl({"bootout", "system/" + label});
    EXPECT_EQ(result.status, 0) << result.err;
    // With ExitTimeOut 1, launchd must wait at least 1 s after SIGTERM before it sends SIGKILL.
    // The log line reports that wait as 1000 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s) << "no SIGKILL before its exit timeout";
    EXPECT_TRUE(processGone(*pid));
    EXPECT_THAT(readText(layout_.logDirectory() / "launchd.log"),
                HasSubstr("killing system/" + label + " pid=" + std::to_string(*pid) + " after 1000 ms"));
}

TEST_F(StandinHostTest, ServiceWithoutProcessHasNoPidLine) {
    const std::string label = "app.velunor.once";
    // The job exits with status 3 at once and has no KeepAlive key, so it stays loaded but has no
    // process.
    auto job = writeJob("once", label, "exit 3");
    ASSERT_EQ(launchctl({"bootstrap", "system", job.string()}).status, 0);
    ASSERT_TRUE(eventually([&] {
        auto printed = launchctl({"print", "system/" + label});
        // The exit code appears only after the process has ended, so the test polls until print
        // shows it.
        return printed.status == 0 && printed.out.find("last exit code = 3") != std::string::npos;
    }));
    auto printed = launchctl({"print", "system/" + label});
    // With no process, print must not contain any line that pidLine would accept.
    EXPECT_FALSE(pidLine(printed.out));
    EXPECT_THAT(printed.out, HasSubstr("state = not running"));
}

TEST_F(StandinHostTest, JobFileTextCannotForgeAPidLine) {
    const std::string label = "app.velunor.sneaky";
    auto job = writeJob("sneaky", label, "exec sleep 60",
                        "<key>EnvironmentVariables</key><dict><key>X</key><string>a\n\tpid = 1\n</string></dict>");
    ASSERT_EQ(launchctl({"bootstrap", "system", job.string()}).status, 0);
    auto pid = pidOf("system/" + label);
    ASSERT_TRUE(pid);
    EXPECT_NE(*pid, 1);
    EXPECT_THAT(launchctl({"print", "system/" + label}).out, Not(HasSubstr("\n\tpid = 1\n")));
}

TEST_F(StandinHostTest, BadRequestsGetTheirLaunchctlStatus) {
    std::ofstream(host_ / "broken.plist") << "not a property list";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Each case gives the arguments, the expected exit status and a substring of stderr. Status 64
    // covers targets, subcommands and options that are not recognised, and bootout or enable with
    // a bare domain and no job.
    const std::vector<Case> cases = {
        {{"bootstrap", "system", (host_ / "broken.plist").string()}, 22, "Bootstrap failed: 22: Invalid argument"},
        {{"bootstrap", "system", (host_ / "missing.plist").string()}, 2, "Bootstrap failed: 2: No such file"},
        {{"print", "system/com.apple.nothing"}, 113, "Could not find service"},
        {{"print", "nowhere/x"}, 64, "Unrecognized target specifier."},
        {{"print", "gui/abc/x"}, 64, "Unrecognized target specifier."},
        {{"frobnicate", "system"}, 64, "Unrecognized subcommand: frobnicate"},
        {{"kickstart", "-z", "system/com.apple.cameracaptured"}, 64, "Unrecognized option: -z"},
        {{"bootout", "system"}, 64, "Usage: launchctl"},
        {{"enable", "system"}, 64, "Usage: launchctl"},
    };
    for (const auto& c : cases) {
        auto result = launchctl(c.args);
        EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.args[1];
        EXPECT_THAT(result.err, HasSubstr(c.err)) << c.args[0] << " " << c.args[1];
    }
}

TEST_F(StandinHostTest, OtherUsersMayLookButNotChangeTheSystemDomain) {
    const std::string target = "system/com.apple.appleh13camerad";
    auto before = pidOf(target);
    ASSERT_TRUE(before);
    // User 65534 may read the system domain, and sees the same pid that root sees.
    auto looked = launchctlAsNobody({"print", target});
    EXPECT_EQ(looked.status, 0) << looked.err;
    EXPECT_EQ(pidLine(looked.out), before);
    EXPECT_EQ(launchctlAsNobody({"print-disabled", "system"}).status, 0);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"kickstart", "-k", target}, {"disable", target}, {"bootout", target}}) {
        auto refused = launchctlAsNobody(args);
        EXPECT_EQ(refused.status, 1) << args[0];
        EXPECT_THAT(refused.err, HasSubstr("Operation not permitted"));
    }
    EXPECT_EQ(pidOf(target), before);
    EXPECT_THAT(launchctl({"print-disabled", "system"}).out, Not(HasSubstr("appleh13camerad")));
}

TEST_F(StandinHostTest, GuiDomainJobsRunAsThatUser) {
    auto job = writeJob("agent", "app.velunor.agent", "exec sleep 60");
    ASSERT_EQ(launchctl({"bootstrap", "gui/65534", job.string()}).status, 0);
    auto pid = pidOf("gui/65534/app.velunor.agent");
    ASSERT_TRUE(pid);
    // The Uid line in /proc status lists the real, effective, saved and filesystem uids. All four
    // must be 65534.
    EXPECT_THAT(readText("/proc/" + std::to_string(*pid) + "/status"),
                HasSubstr("\nUid:\t65534\t65534\t65534\t65534\n"));
    EXPECT_THAT(launchctl({"print", "gui/65534"}).out, HasSubstr("app.velunor.agent"));
    // A job bootstrapped into gui/65534 is visible only in that domain, not in the system domain.
    EXPECT_EQ(launchctl({"print", "system/app.velunor.agent"}).status, 113);
    // The user may manage their own domain.
    EXPECT_EQ(launchctlAsNobody({"kickstart", "-k", "gui/65534/app.velunor.agent"}).status, 0);
}

TEST_F(StandinHostTest, ProbeCapturesOnlyWhileEveryCameraDaemonRuns) {
    // The camera daemons come up after the start command has returned.
    CommandResult ok;
    EXPECT_TRUE(eventually([&] {
        // Retried until it succeeds, because the camera daemons may not be serving yet even though
        // start has returned.
        ok = probe();
        return ok.status == 0;
    })) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("frame captured"));

    auto pid = pidOf("system/com.apple.appleh13camerad");
    ASSERT_TRUE(pid);
    // A stopped daemon is still running as far as launchd is concerned, but it cannot serve a
    // frame. The probe fails with status 1 and names that daemon.
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    auto stopped = probe(300);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_THAT(stopped.out, HasSubstr("no frame: com.apple.appleh13camerad"));

    ASSERT_EQ(::kill(*pid, SIGCONT), 0);
    EXPECT_EQ(probe().status, 0);

    auto other = pidOf("system/com.apple.cmio.uvcassistantextension");
    ASSERT_TRUE(other);
    ASSERT_EQ(::kill(*other, SIGKILL), 0);
    // After the SIGKILL the daemon needs time to respawn, so short probes are retried until one
    // captures a frame.
    EXPECT_TRUE(eventually([&] { return probe(300).status == 0; })) << "the respawned daemon serves frames";
}

TEST_F(StandinHostTest, ConsoleUserIsConfigurable) {
    auto answer = runCommand({(layout_.bin() / "console-user").string()});
    EXPECT_EQ(answer.status, 0);
    // With no --user-uid, console-user prints the uid of whoever ran it. This test runs as root,
    // so that is 0.
    EXPECT_EQ(answer.out, std::to_string(::getuid()) + "\n");

    auto stopped = stopStandinHost(host_);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    startHost({"--user-uid", "501"});
    EXPECT_EQ(runCommand({(layout_.bin() / "console-user").string()}).out, "501\n");

    stopped = stopStandinHost(host_);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    // With "none", console-user exits with status 1 and prints nothing.
    startHost({"--user-uid", "none"});
    answer = runCommand({(layout_.bin() / "console-user").string()});
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.out, "");
}

// launchd logs each run of the tools the product runs with the process that ran it and its user:
// what the session scenarios count.
TEST_F(StandinHostTest, LaunchdLogsEachToolRunWithTheProcessThatRanIt) {
    ASSERT_EQ(launchctl({"print", "system"}).status, 0);
    ASSERT_EQ(launchctlAsNobody({"print", "system/com.apple.cameracaptured"}).status, 0);
    ASSERT_EQ(runCommand({(layout_.bin() / "console-user").string()}).status, 0);
    // The logged pid is the test process itself, because runCommand spawns each tool directly and
    // setpriv execs launchctl in place.
    const std::string by = " [launchd] tool run by pid=" + std::to_string(::getpid());
    const auto log = readText(layout_.logDirectory() / "launchd.log");
    EXPECT_THAT(log, HasSubstr(by + " uid=0: launchctl print system\n"));
    EXPECT_THAT(log, HasSubstr(by + " uid=65534: launchctl print system/com.apple.cameracaptured\n"));
    EXPECT_THAT(log, HasSubstr(by + " uid=0: console-user\n"));
}

TEST_F(StandinHostTest, StopLeavesNoProcessBehind) {
    // &amp; is the XML escape for the shell's '&'. The shell forks the background sleep 60, then
    // execs sleep 61 under the job's own pid, so sleep 60 is a child of that pid.
    auto job = writeJob("sleeper", "app.velunor.sleeper", "sleep 60 &amp; exec sleep 61");
    ASSERT_EQ(launchctl({"bootstrap", "system", job.string()}).status, 0);
    std::vector<pid_t> pids;
    for (const auto& label : kCameraLabels) pids.push_back(pidOf("system/" + label).value_or(0));
    pids.push_back(pidOf("system/app.velunor.sleeper").value_or(0));
    // The pid file gives launchd's pid, which must also be gone after the stop.
    auto launchd = std::stoi(readText(layout_.pidFile()));
    pids.push_back(launchd);
    // The job's shell starts its background sleep after bootstrap has answered.
    CommandResult grandchild;
    ASSERT_TRUE(eventually([&] {
        // pids[3] is taken to be the sleeper job's pid, which holds while kCameraLabels has three
        // entries. -P keeps only children of that pid, and -x matches the name sleep exactly.
        grandchild = runCommand({"/usr/bin/pgrep", "-x", "-P", std::to_string(pids[3]), "sleep"});
        return !grandchild.out.empty();
    })) << "the job's background sleep";
    pids.push_back(std::stoi(grandchild.out));

    auto stopped = stopStandinHost(host_);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    for (pid_t pid : pids) {
        // A 0 here comes from a value_or(0) above, meaning that process was never found, so the
        // test stops at that point.
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(eventually([&] { return processGone(pid); }, 3s)) << pid;
    }
    EXPECT_FALSE(std::filesystem::exists(layout_.controlSocket()));
    // After the stop the control socket is gone and launchctl fails with status 3.
    EXPECT_EQ(launchctl({"print", "system"}).status, 3);
    EXPECT_EQ(stopStandinHost(host_).status, 0) << "stopping twice is fine";
}

TEST_F(StandinHostTest, JobsDieWithAKilledLaunchd) {
    auto camera = pidOf("system/com.apple.cameracaptured");
    ASSERT_TRUE(camera);
    // launchd is killed directly, with no stop command, and the jobs it started must end anyway.
    ASSERT_EQ(::kill(std::stoi(readText(layout_.pidFile())), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return processGone(*camera); }));
}

TEST_F(StandinHostTest, StartRefusesARunningHostAndForeignDirectories) {
    // Refused with status 1 while the host in this directory is running.
    auto twice = standin({"start", "--host", host_.string()});
    EXPECT_EQ(twice.status, 1);
    EXPECT_THAT(twice.err, HasSubstr("already running"));

    auto foreign = host_ / "foreign";
    std::filesystem::create_directories(foreign);
    std::ofstream(foreign / "precious.txt") << "keep";
    auto refused = standin({"start", "--host", foreign.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("neither empty nor a stand-in host"));
    EXPECT_EQ(readText(foreign / "precious.txt"), "keep");
    // Status 64 for a --host path that is not absolute.
    EXPECT_EQ(standin({"start", "--host", "relative/dir"}).status, 64);
}

TEST_F(StandinHostTest, AudioCommandsChangeTheRootOwnedTable) {
    auto listed = standin({"audio", "list", "--host", host_.string()});
    ASSERT_EQ(listed.status, 0);
    EXPECT_THAT(listed.out, HasSubstr("Built-in Microphone"));
    EXPECT_THAT(listed.out, HasSubstr("USB Microphone"));

    EXPECT_EQ(standin({"audio", "set-muted", "--host", host_.string(), "2", "on"}).status, 0);
    auto added =
        standin({"audio", "add", "--host", host_.string(), "--name", "Line In", "--inputs", "2", "--not-settable"});
    ASSERT_EQ(added.status, 0) << added.err;
    // The new device gets id 4 even though ids 1 to 3 exist, and the remove that follows leaves a
    // gap at 3.
    EXPECT_EQ(added.out, "added device 4\n");
    EXPECT_EQ(standin({"audio", "remove", "--host", host_.string(), "3"}).status, 0);

    std::string error;
    auto table = readAudioDeviceTable(layout_.audioTable(), error);
    ASSERT_TRUE(table) << error;
    EXPECT_EQ(*table, (AudioDeviceTable{{{1, "Built-in Microphone", 1, 0, true, true, false},
                                         {2, "USB Microphone", 2, 0, true, true, true},
                                         {4, "Line In", 2, 0, true, false, false}}}));
    struct stat st {};
    ASSERT_EQ(::stat(layout_.audioTable().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // Masking with 07777 drops the file-type bits, leaving only the permission bits and the
    // setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const std::string before = readText(layout_.audioTable());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"set-muted", "9", "on"}, {"remove", "9"}, {"set-muted", "1", "maybe"}}) {
        std::vector<std::string> full = {"audio", args[0], "--host", host_.string()};
        full.insert(full.end(), args.begin() + 1, args.end());
        EXPECT_NE(standin(full).status, 0) << args[0];
    }
    EXPECT_EQ(readText(layout_.audioTable()), before);
    EXPECT_EQ(standin({"audio", "set-muted", "--host", host_.string(), "2", "off"}).status, 0);
    // Turning mute back off is visible in the table read back from disk.
    EXPECT_FALSE(readAudioDeviceTable(layout_.audioTable(), error)->find(2)->muted);
}

}  // namespace
}  // namespace velunor::standin
