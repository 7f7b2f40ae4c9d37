/*
 * Tests how the outcome of a privileged run becomes an installer error, and how
 * PkexecAdministratorRunner really runs a script. administratorRunFailure turns an
 * AdministratorRunResult (status, whether the limit ended it, whether the script started, standard
 * error) into an optional BlessInstallerError. classifyAdministratorFailureMessage sorts a bare
 * message by how the prompt worded it. The fixture builds real runners from Options. One kind is
 * told it already runs as root and so runs the script itself; the other is pointed at a /bin/sh
 * script in a temporary directory that plays pkexec. Runs go through runAsAdministrator, which
 * returns the result, or runPrivilegedScript, which throws the mapped error.
 */
#include "app/service/admin_runner.h"

#include "platform/process_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include "installer_test_support.h"

namespace velunor {
namespace {

using namespace installer_test;
using namespace std::chrono_literals;
using Kind = BlessInstallerError::Kind;

// One table row: the run's result in the order status, timedOut, scriptStarted, standard error;
// the expected error kind, or nullopt for success; and the exact description expected.
struct MappingCase {
    const char* name;
    AdministratorRunResult result;
    std::optional<Kind> kind;
    std::string description;
};

TEST(AdministratorRunResults, MapOntoInstallerErrors) {
    // The same status reads differently by scriptStarted. 126 or 127 with it false is the prompt's
    // answer, while with it true it is the script's own exit, reported with its trimmed standard
    // error and the status in parentheses. A timeout wins even after the script started. Standard
    // error of only whitespace becomes the unknown-error wording. Status 0 succeeds even with text
    // on standard error. Statuses 42 and 45 append a further sentence about what was left.
    const std::vector<MappingCase> cases{
        {"success", {0, false, true, "launchctl enable warning: x"}, std::nullopt, ""},
        {"prompt dismissed",
         {126, false, false, "Error executing command as another user: Request dismissed"},
         Kind::authorizationFailed,
         "Protection setup was not authorized: User canceled. (-128)"},
        {"authentication refused",
         {127, false, false, "Error executing command as another user: Not authorized"},
         Kind::authorizationFailed,
         "Protection setup was not authorized: The administrator user name or password was incorrect. (-60005)"},
        {"script exits 126",
         {126, false, true, "zsh:1: permission denied: /x"},
         Kind::installScriptFailed,
         "Protection setup could not configure the service: zsh:1: permission denied: /x (126)"},
        {"script exits 127",
         {127, false, true, "zsh:2: command not found: nosuch\n"},
         Kind::installScriptFailed,
         "Protection setup could not configure the service: zsh:2: command not found: nosuch (127)"},
        {"bootstrap failure",
         {42, false, true, "  launchctl bootstrap failed: Bootstrap failed: 17: File exists\n"},
         Kind::installScriptFailed,
         "Protection setup could not configure the service: launchctl bootstrap failed: Bootstrap failed: 17: File "
         "exists (42) Launchd did not load the job: the new daemon and job file are in place, and no daemon of the "
         "service runs."},
        {"refused with nothing said",
         {45, false, true, ""},
         Kind::installScriptFailed,
         "Protection setup could not configure the service: Unknown script error. Nothing was changed."},
        {"disabled",
         {1, false, true, "launchd service app.velunor.helper remained disabled after install"},
         Kind::installScriptFailed,
         "Protection setup could not configure the service: launchd service app.velunor.helper remained disabled "
         "after install (1)"},
        {"nothing on standard error",
         {1, false, true, " \n\t"},
         Kind::installScriptFailed,
         "Protection setup could not configure the service: Unknown script error."},
        {"pkexec's own failure",
         {1, false, false, ""},
         Kind::installScriptFailed,
         "Protection setup could not configure the service: Unknown script error."},
        {"time limit",
         {-1, true, false, ""},
         Kind::authorizationTimedOut,
         "Protection setup timed out while waiting for administrator approval."},
        {"time limit after the script started",
         {-1, true, true, "partial"},
         Kind::authorizationTimedOut,
         "Protection setup timed out while waiting for administrator approval."},
    };
    for (const auto& c : cases) {
        const auto failure = administratorRunFailure(c.result);
        // ASSERT ends the test at the first row whose success or failure is wrong, so the
        // dereference of c.kind below never meets an empty optional.
        ASSERT_EQ(failure.has_value(), c.kind.has_value()) << c.name;
        if (!failure) continue;
        EXPECT_EQ(failure->kind(), *c.kind) << c.name;
        EXPECT_EQ(failure->errorDescription(), c.description) << c.name;
    }
}

TEST(AdministratorRunResults, MessagesAreClassifiedLikeThePromptReportsThem) {
    // Matching ignores case, so "USER CANCELLED" counts, and it looks for the parenthesised codes:
    // "-128 without parentheses" is not a refusal and falls to installScriptFailed.
    const std::vector<std::pair<std::string, Kind>> cases{
        {"execution error: User canceled. (-128)", Kind::authorizationFailed},
        {"USER CANCELLED", Kind::authorizationFailed},
        {"(-60005)", Kind::authorizationFailed},
        {"error (-60007)", Kind::authorizationFailed},
        {"error (-60008)", Kind::authorizationFailed},
        {"The Administrator User Name Or Password was incorrect.", Kind::authorizationFailed},
        {"-128 without parentheses", Kind::installScriptFailed},
        {"launchctl bootstrap failed: 5 (42)", Kind::installScriptFailed},
    };
    for (const auto& [message, kind] : cases) {
        const auto error = classifyAdministratorFailureMessage(message);
        EXPECT_EQ(error.kind(), kind) << message;
        // The prefix differs by kind, so only the tail is checked: ": " followed by the message
        // exactly as given.
        EXPECT_TRUE(error.errorDescription().ends_with(": " + message)) << message;
    }
}

// The real runner, run as the current user: "already root" skips pkexec, or a stand-in pkexec
// decides what the prompt answers.
class PkexecRunnerTest : public ::testing::Test {
protected:
    // The runningAsRoot hook answers true, so the runner runs the script itself with no pkexec.
    // The default limit of 20 s is far beyond what these scripts need.
    PkexecAdministratorRunner direct(std::chrono::milliseconds limit = 20s) {
        PkexecAdministratorRunner::Options options;
        options.timeLimit = limit;
        options.terminateGrace = 200ms;
        options.runningAsRoot = [] { return true; };
        return PkexecAdministratorRunner(options);
    }
    // Writes body into a mode-0755 /bin/sh script named pkexec under the temporary root and makes
    // the runner use it. Because runningAsRoot answers false, every run goes through that script.
    // The body decides the run: "exit 126" and "exit 127" stand for the prompt's answers, and exec
    // "$@" runs what the runner passes on.
    PkexecAdministratorRunner withPkexec(const std::string& body) {
        const auto fake = root_.path() / "pkexec";
        writeFile(fake, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
        PkexecAdministratorRunner::Options options;
        options.pkexecPath = fake.string();
        options.timeLimit = 20s;
        options.runningAsRoot = [] { return false; };
        return PkexecAdministratorRunner(options);
    }
    // Fresh temporary directory per test, holding the fake pkexec and any files a test writes.
    TempRoot root_;
};

TEST_F(PkexecRunnerTest, RunsTheTextUnderItsNameWithoutStandardInput) {
    auto runner = direct();
    // The script prints its $0 to standard error, then tries to read a line. With no standard
    // input the read fails, so "got" never appears and only the name line is captured. Exit 42
    // comes back as the status, and scriptStarted is true although no pkexec ran.
    const auto result = runner.runAsAdministrator(
        "install-helper.sh",
        "#!/bin/zsh\nset -euo pipefail\n\nprint -ru2 -- \"name=$0\"\nif read -r line; then print -u2 got; fi\nexit 42");
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.scriptStarted);
    EXPECT_EQ(result.status, 42);
    EXPECT_EQ(result.standardError, "name=install-helper.sh\n");
}

// Sets environment variables for the life of a scope and puts the earlier values back.
class ScopedEnvironment {
public:
    // For each pair, records the value before overwriting it, or nullopt when the variable was
    // unset, so the destructor can tell a value to restore from a variable to remove.
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* previous = std::getenv(name.c_str());
            saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Puts back a saved value, and unsets a variable that had none before the scope.
    ~ScopedEnvironment() {
        for (const auto& [name, previous] : saved_) {
            if (previous)
                ::setenv(name.c_str(), previous->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Each variable's name with its value before the scope, or nullopt when it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PkexecRunnerTest, NothingOfTheCallersEnvironmentReachesRoot) {
    // A stand-in host of root's and a value of the caller's own, in the caller's environment.
    ScopedEnvironment callers({{"VELUNOR_STANDIN_HOST", root_.path().string()},
                               {"VELUNOR_CALLER_MARK", "from the caller"},
                               {"PATH", root_.path().string() + ":/usr/bin:/bin"},
                               {"LD_PRELOAD", (root_.path() / "inject.so").string()}});
    // A pkexec that clears nothing: it notes the environment it was started with and runs its arguments.
    const auto record = root_.path() / "pkexec-environment";
    auto throughPkexec = withPkexec("/bin/cat /proc/$$/environ > '" + record.string() + "'\nexec \"$@\"");
    auto direct = this->direct();
    const std::string report =
        "print -ru2 -- \"host=${VELUNOR_STANDIN_HOST:-none} mark=${VELUNOR_CALLER_MARK:-none} "
        "preload=${LD_PRELOAD:-none} PATH=$PATH LANG=${LANG:-none}\"; exit 3";
    // A ":-none" default marks a variable as absent. The caller's PATH, with the temporary root
    // first, and its LD_PRELOAD must both be replaced or dropped on either path.
    const std::string expected =
        "host=none mark=none preload=none PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C\n";
    for (auto* runner : {&throughPkexec, &direct}) {
        const auto result = runner->runAsAdministrator("install-helper.sh", report);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.standardError, expected);
    }
    // /proc/<pid>/environ ends every entry with a NUL, so exactly two entries, PATH then LANG,
    // must be there, each followed by '\0'.
    EXPECT_EQ(readFile(record), std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0' + "LANG=C" + '\0');
}

TEST_F(PkexecRunnerTest, LargeScriptsAndLargeOutputDoNotStall) {
    auto runner = direct();
    // Beyond a pipe buffer, within what one argument may carry.
    const std::string padding(100 * 1024, '#');
    // The padding is a single comment line of '#'. 20000 lines of standard error pass 64 KiB. If
    // standard error were read only after the script exits, the script would block on a full pipe.
    // Getting the final "end" line and status 3 shows the run was drained to its end.
    const auto result = runner.runAsAdministrator(
        "x.sh", padding + "\nfor i in {1..20000}; do print -u2 'line of error output'; done\nprint -u2 end\nexit 3");
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(result.standardError.ends_with("end\n"));
    EXPECT_GT(result.standardError.size(), 64u * 1024u);
}

TEST_F(PkexecRunnerTest, AScriptStatusOf126Or127IsTheScripts) {
    auto runner = direct();
    // Under set -e the missing command makes zsh exit 127 after the script started. That is the
    // script's failure, not the 127 that means a refused prompt.
    const auto result = runner.runAsAdministrator("x.sh", "set -e\nno-such-command-anywhere");
    EXPECT_EQ(result.status, 127);
    EXPECT_TRUE(result.scriptStarted);
    ASSERT_TRUE(administratorRunFailure(result));
    EXPECT_EQ(administratorRunFailure(result)->kind(), Kind::installScriptFailed);
}

TEST_F(PkexecRunnerTest, PkexecAnswersAreTheirPromptResults) {
    // Each body stands in for pkexec's answer. runPrivilegedScript must throw for all three, so
    // ADD_FAILURE flags a body that returned. In the approved case the script is "nosuch", and
    // zsh's own message and 127 end up in the description.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"exit 126", "Protection setup was not authorized: User canceled. (-128)"},
        {"exit 127",
         "Protection setup was not authorized: The administrator user name or password was incorrect. (-60005)"},
        // Approved: pkexec runs the program, whose own 127 is a script failure.
        {"exec \"$@\"", "Protection setup could not configure the service: zsh:1: command not found: nosuch (127)"},
    };
    for (const auto& [body, description] : cases) {
        auto runner = withPkexec(body);
        try {
            runPrivilegedScript(runner, "install-helper.sh", "nosuch");
            ADD_FAILURE() << body;
        } catch (const BlessInstallerError& error) {
            EXPECT_EQ(error.errorDescription(), description) << body;
        }
    }
    auto approved = withPkexec("exec \"$@\"");
    // Passing straight through to a script that exits 0 throws nothing.
    EXPECT_NO_THROW(runPrivilegedScript(approved, "install-helper.sh", "exit 0"));
}

TEST_F(PkexecRunnerTest, TimeLimitEndsTheRunAndItsChildren) {
    const auto pidFile = root_.path() / "child.pid";
    // The runner's clock stands still until the script has started its child and told its pid,
    // then runs with the real one: the limit cannot end the script before it gets that far,
    // however slowly a loaded machine starts it.
    using Clock = std::chrono::steady_clock;
    const auto frozen = Clock::now();
    std::optional<Clock::time_point> upAt;
    auto options = PkexecAdministratorRunner::Options{};
    options.timeLimit = 300ms;
    options.terminateGrace = 200ms;
    options.runningAsRoot = [] { return true; };
    // Until the pid file holds a complete line, the clock returns the fixed start, so no time
    // counts against the limit. Once the newline appears, upAt is set and the clock advances from
    // frozen by real time since then. Example: 100 ms after the pid line the runner sees frozen +
    // 100 ms, so the 300 ms limit is reached about 300 ms after the line, whatever came before.
    options.clock = [&] {
        if (!upAt && readFile(pidFile).ends_with('\n')) upAt = Clock::now();
        return upAt ? frozen + (Clock::now() - *upAt) : frozen;
    };
    PkexecAdministratorRunner runner(options);
    // The script backgrounds a 30 s sleep, writes its pid and waits for it, so only the limit can
    // end the run well before 30 s.
    const auto result =
        runner.runAsAdministrator("x.sh", "sleep 30 &\nprint -r -- $! > " + pidFile.string() + "\nwait");
    ASSERT_TRUE(upAt);
    // Ended by the limit, not by the child's own end.
    EXPECT_LT(Clock::now() - *upAt, 3s);
    EXPECT_TRUE(result.timedOut);
    // A run ended by the limit reports status -1 together with timedOut.
    EXPECT_EQ(result.status, -1);
    ASSERT_TRUE(administratorRunFailure(result));
    EXPECT_EQ(administratorRunFailure(result)->kind(), Kind::authorizationTimedOut);
    // stoi stops at the trailing newline the script's print wrote.
    const auto pid = std::stoi(readFile(pidFile));
    ASSERT_GT(pid, 1);
    // The background child was in the run's process group and went with it.
    bool gone = false;
    // Polls up to 200 times at 10 ms, about 2 s in all, and counts the sleep as gone once
    // ProcessHandle::open(pid) yields nothing.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !platform::ProcessHandle::open(pid);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

// With pkexecPath naming a file that does not exist, runAsAdministrator throws std::system_error
// carrying ENOENT instead of returning a result.
TEST_F(PkexecRunnerTest, AnUnstartableRunnerIsThePlatformsError) {
    PkexecAdministratorRunner::Options options;
    options.pkexecPath = (root_.path() / "missing-pkexec").string();
    options.runningAsRoot = [] { return false; };
    PkexecAdministratorRunner runner(options);
    try {
        runner.runAsAdministrator("x.sh", "exit 0");
        ADD_FAILURE();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

}  // namespace
}  // namespace velunor
