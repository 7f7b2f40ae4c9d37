// How the stand-in launchd reaps and stops its jobs' processes: the order of group kill and reap, with
// a recording double and with real processes, and the SIGTERM-to-SIGKILL schedule on a given clock.

#include "standin/job_processes.h"
#include "standin/job_plist.h"
#include "standin/process_spawn.h"
#include "standin_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <set>

namespace velunor::standin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Children that exit in a given order. A pid that was reaped is free for anyone, so any signal sent to
// it afterwards may reach a stranger: those are collected apart.
class RecordingChildren : public ChildProcesses {
public:
    // Pids that have exited but not yet been reaped, in the order exitedChild reports them.
    std::deque<pid_t> exited;
    bool groupsAnswer = true;  // false: the group is gone, as when its leader left it
    // Every call in order, as "group <pid> <sig>", "process <pid> <sig>" or "reap <pid>".
    std::vector<std::string> calls;
    std::vector<std::string> signalsToReapedPids;

    // Reports the oldest unreaped exit, or nothing. The same pid comes back until reap removes it,
    // so the caller must reap it to move on.
    std::optional<pid_t> exitedChild() override {
        if (exited.empty()) return std::nullopt;
        return exited.front();
    }
    int reap(pid_t pid) override {
        calls.push_back("reap " + std::to_string(pid));
        reaped_.insert(pid);
        exited.erase(std::find(exited.begin(), exited.end(), pid));
        // Every reaped child gets status 9, which the tests expect to be passed through to the
        // callback.
        return 9;
    }
    bool signalGroup(pid_t group, int sig) override {
        note("group", group, sig);
        return groupsAnswer;
    }
    bool signalProcess(pid_t pid, int sig) override {
        note("process", pid, sig);
        return true;
    }

private:
    void note(const std::string& kind, pid_t pid, int sig) {
        const std::string call = kind + " " + std::to_string(pid) + " " + std::to_string(sig);
        calls.push_back(call);
        // A signal counts as misdirected only once its pid has been reaped; before that, the pid
        // still belongs to the exited child.
        if (reaped_.contains(pid)) signalsToReapedPids.push_back(call);
    }
    // Pids already reaped, kept so note can flag any later signal sent to them.
    std::set<pid_t> reaped_;
};

TEST(ReapExitedChildren, KillsAJobsGroupBeforeItsLeaderIsReapedAndNothingAfter) {
    const std::string kill = std::to_string(SIGKILL);
    struct Case {
        const char* name;
        bool groupsAnswer;
        std::vector<std::string> calls;
    };
    // Both cases expect the same calls. The group kill goes out before the leader is reaped,
    // whether or not the group still answers. Pid 77 is reaped with no signal, and no signal
    // follows any reap.
    const std::vector<Case> cases = {
        {"group still there", true, {"group 41 " + kill, "reap 41", "reap 77"}},
        {"group already gone", false, {"group 41 " + kill, "reap 41", "reap 77"}},
    };
    for (const auto& c : cases) {
        RecordingChildren children;
        children.exited = {41, 77};  // 77 is no job's leader
        children.groupsAnswer = c.groupsAnswer;
        std::vector<std::pair<pid_t, int>> seen;
        reapExitedChildren(
            children, [](pid_t pid) { return pid == 41; },
            [&](pid_t pid, int status) { seen.emplace_back(pid, status); });
        EXPECT_THAT(children.calls, ElementsAreArray(c.calls)) << c.name;
        EXPECT_THAT(children.signalsToReapedPids, IsEmpty()) << c.name;
        // Each reaped pid reaches the callback together with the status reap returned.
        EXPECT_THAT(seen, ElementsAre(std::pair{41, 9}, std::pair{77, 9})) << c.name;
    }
}

TEST(ReapExitedChildren, WhatALeaderLeftInItsGroupDiesWithIt) {
    char pattern[] = "/tmp/velunor-reap-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto pidFile = dir / "left-behind";
    SpawnSpec spec;
    spec.program = "/bin/sh";
    // The shell starts sleep in the background, writes its pid to the file and exits. The test
    // relies on that sleep staying in the leader's group after the leader is gone.
    spec.arguments = {"/bin/sh", "-c", "sleep 60 & echo $! > '" + pidFile.string() + "'; exit 0"};
    std::string error;
    const pid_t leader = spawnProcess(spec, error);
    ASSERT_GT(leader, 0) << error;
    // Waits until the leader has exited but is still unreaped, so its pid and group are still held
    // when reapExitedChildren runs.
    ASSERT_TRUE(testing::eventually([&] { return systemChildProcesses().exitedChild() == leader; }));
    const pid_t leftBehind = std::stoi(testing::readText(pidFile));
    // The sleep must still be alive before reaping, or the final check would prove nothing.
    ASSERT_FALSE(testing::processGone(leftBehind));

    std::vector<pid_t> seen;
    reapExitedChildren(
        systemChildProcesses(), [&](pid_t pid) { return pid == leader; }, [&](pid_t pid, int) { seen.push_back(pid); });
    EXPECT_THAT(seen, ElementsAre(leader));
    // The group kill may take effect a little later, so the test waits for the process to go
    // rather than expecting it at once.
    EXPECT_TRUE(testing::eventually([&] { return testing::processGone(leftBehind); }));
    std::filesystem::remove_all(dir);
}

TEST(SignalJob, FallsBackToTheLeaderOnlyWhenItLeadsNoGroup) {
    for (bool groupsAnswer : {true, false}) {
        RecordingChildren children;
        children.groupsAnswer = groupsAnswer;
        // With groupsAnswer false, the group call fails and the leader alone is then signalled;
        // pid 1 produces no call in either case.
        signalJob(children, 41, SIGTERM);
        signalJob(children, 1, SIGTERM);  // never init, never a pid below it
        const std::string term = std::to_string(SIGTERM);
        if (groupsAnswer) {
            EXPECT_THAT(children.calls, ElementsAre("group 41 " + term));
        } else {
            EXPECT_THAT(children.calls, ElementsAre("group 41 " + term, "process 41 " + term));
        }
    }
}

TEST(JobStop, KillsOnceTheExitTimeoutHasPassedThenGivesUpAfterTheGrace) {
    using Step = JobStop::Step;
    // A default-constructed time point serves as the moment SIGTERM was sent, and every check is
    // an offset from it, so no real clock is read.
    const JobStop::Clock::time_point begun{};
    struct Case {
        std::chrono::milliseconds exitTimeout;
        std::vector<std::pair<std::chrono::milliseconds, Step>> steps;  // time since the SIGTERM, what is due
    };
    // Default case: kill is due at the 20000 ms timeout and abandon one second later, at 21000 ms;
    // after that only wait. In the 3000 ms case the check comes late, at 3500 ms, and abandon
    // follows at 4500 ms. So the grace is one second counted from when kill was returned, not from
    // the deadline.
    const std::vector<Case> cases = {
        {std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultExitTimeout),
         {{0ms, Step::wait},
          {19999ms, Step::wait},
          {20000ms, Step::kill},
          {20000ms, Step::wait},
          {20999ms, Step::wait},
          {21000ms, Step::abandon},
          {99000ms, Step::wait}}},
        {3000ms, {{2999ms, Step::wait}, {3500ms, Step::kill}, {4499ms, Step::wait}, {4500ms, Step::abandon}}},
    };
    for (const auto& c : cases) {
        JobStop stop(begun, c.exitTimeout, kKillGrace);
        // Before any call to due, the next deadline is the exit timeout counted from the SIGTERM.
        EXPECT_EQ(stop.nextDeadline(), begun + c.exitTimeout);
        for (const auto& [after, step] : c.steps) {
            // Steps must be checked in order because due advances the stop: a second call at 20000
            // ms gives wait, not kill again.
            EXPECT_EQ(stop.due(begun + after), step) << c.exitTimeout.count() << " ms, at " << after.count();
        }
        EXPECT_TRUE(stop.abandoned());
        // Once abandoned, no deadline remains, so nothing further is scheduled for this job.
        EXPECT_EQ(stop.nextDeadline(), std::nullopt);
    }
}

}  // namespace
}  // namespace velunor::standin
