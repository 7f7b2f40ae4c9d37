// The test build of VelunorHelper under a stand-in launchd against a local user who speaks the raw
// protocol through a client the daemon admits: a user over its share of the connections, a
// connection handed to another process before an exec, a hold naming made-up daemons with a restore
// queued behind it, and a flood of refused connections.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "daemon_test_support.h"
#include "platform/transport.h"

namespace velunor::daemontest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostileUser : public DaemonUnderLaunchd {
protected:
    // Log lines written since `from` lines were there.
    std::vector<std::string> linesAfter(std::size_t from) {
        auto lines = logLines(log_);
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
        return lines;
    }
};

// The daemon admits the test client by its identity, so a user can run it to take connections.
constexpr uid_t hostileUser = 65534;
constexpr uid_t desktopUser = 65533;

TEST_F(HostileUser, UserOverItsShareLocksOutNeitherRootNorAnotherUsersPresence) {
    bootstrapDaemon();
    StdinChild hostile({bundle_->client().string(), "--dir", handedDirectory(), "connections"}, asUser(hostileUser));
    ASSERT_TRUE(hostile.waitForLine("first connection")) << hostile.output() << readText(log_);
    // It has taken all it can once the daemon starts refusing it.
    ASSERT_TRUE(hostile.waitForLine("first refusal", 30s)) << hostile.output();

    EXPECT_EQ(state().mode, "idle");
    EXPECT_EQ(ask<OperationResult>(HelperMessage::restoreAll).message, "Restore issued.");
    EXPECT_TRUE(ask<OperationResult>(HelperMessage::unmuteMic).success);
    PresenceClient presence(bundle_->client(), asUser(desktopUser));
    EXPECT_TRUE(presence.waitUntilPresent()) << readText(log_);

    hostile.end();
    const auto& report = hostile.output();
    const auto at = report.find("opened ");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_GE(std::stoi(report.substr(at + 7)), 18) << "its share and its two presence connections";
    // Every refusal is logged, but only a burst of them per window of the log's limit.
    const int refusals = countLines(log_, logPrefix + "refused connection uid=" + std::to_string(hostileUser));
    EXPECT_GE(refusals, 1);
    EXPECT_LE(refusals, 20);
}

// Connect, hand the socket to a child, exec the admitted client: whether the daemon reads the
// identity before or after the exec, the child is never served.
TEST_F(HostileUser, ConnectionHandedToAChildBeforeAnExecIsNeverServed) {
    bootstrapDaemon();
    // Through the directory handed to the child: a socket address holds only a short path.
    const auto socket = handedDirectory() + "/" + machService;
    int served = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const fs::path report = temp_.path() / ("handoff-" + std::to_string(attempt));
        StdinChild handoff({VELUNOR_HANDOFF_CLIENT, socket, report.string(), bundle_->client().string(), "--dir",
                            transportDirectory().string(), "presence"});
        ASSERT_TRUE(eventually([&] { return fs::exists(report) && !readText(report).empty(); }, 30s))
            << "attempt " << attempt;
        const std::string verdict = readText(report);
        ASSERT_THAT(verdict, testing::AnyOf("served", "refused")) << "attempt " << attempt;
        served += verdict == "served" ? 1 : 0;
    }
    EXPECT_EQ(served, 0) << readText(log_);
}

TEST_F(HostileUser, HoldNamingMadeUpDaemonsEndsSoonAndARestoreQueuedBehindItAnswersInTime) {
    bootstrapDaemon();
    HoldRequest request = builtInHoldRequest();
    request.captureWasActiveAtRequestTime = true;  // the teardown hold, the one with the longest waits
    for (int i = 0; i < 40; ++i) {
        request.targets.push_back(TargetService{"com.apple.appleh" + std::to_string(700 + i) + "camerad",
                                                ServiceDomain::system, 0, std::nullopt, ControlMode::sigstop});
    }
    const auto holdStarted = Clock::now();
    auto held = std::async(std::launch::async, [&] { return hold(request); });
    ASSERT_TRUE(waitForLine(log_, logPrefix + "active built-in request using restart hold", 10s)) << readText(log_);

    const auto restoreStarted = Clock::now();
    const auto restored = ask<OperationResult>(HelperMessage::restoreAll);
    const auto restoreTook = Clock::now() - restoreStarted;
    const auto result = held.get();
    const auto holdTook = Clock::now() - holdStarted;

    EXPECT_EQ(restored.message, "Restore issued.");
    EXPECT_LT(restoreTook, std::chrono::duration<double>(controlRequestTimeout)) << readText(log_);
    EXPECT_LT(holdTook, std::chrono::duration<double>(controlRequestTimeout));
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(countLines(log_, logPrefix + "hold request dropped targets launchd does not know count=40"), 1);
    EXPECT_EQ(state().mode, "idle") << "the restore came after the hold";
}

// The peak resident memory of a process, in KiB.
std::optional<long> peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// AddressSanitizer keeps freed memory in quarantine; ThreadSanitizer's shadow of every byte counts too.
constexpr long peakLimitKiB = 1024 * 1024;
#else
constexpr long peakLimitKiB = 256 * 1024;
#endif

// Two users, each with its share of connections, send hold requests that are one frame of "[": a
// tree of such a request would cost the daemon tens of megabytes per connection.
TEST_F(HostileUser, DeeplyNestedHoldRequestsAreRefusedWithBoundedMemory) {
    bootstrapDaemon();
    const auto daemon = host_->pidOf(jobTarget);
    ASSERT_TRUE(daemon);
    std::vector<std::unique_ptr<StdinChild>> users;
    for (uid_t uid : {hostileUser, desktopUser}) {
        users.push_back(std::make_unique<StdinChild>(
            std::vector<std::string>{bundle_->client().string(), "--dir", handedDirectory(), "nested", "16", "4"},
            asUser(uid)));
    }
    for (auto& user : users) {
        ASSERT_TRUE(user->waitForLine("invalid ", 120s)) << user->output() << readText(log_);
        EXPECT_EQ(user->output(), "invalid 64 other 0\n");
    }
    const auto peak = peakResidentKiB(*daemon);
    ASSERT_TRUE(peak);
    // The frames themselves take about a hundred megabytes at most; trees of them took gigabytes.
    EXPECT_LT(*peak, peakLimitKiB) << "kB";
    EXPECT_EQ(state().mode, "idle");
}

TEST_F(HostileUser, FloodOfRefusedConnectionsWritesABoundedNumberOfLogLines) {
    bootstrapDaemon();
    const std::size_t before = logLines(log_).size();
    // This test program lies in no bundle: the daemon refuses every connection it makes.
    platform::TransportClientOptions options;
    options.endpoint = {transportDirectory(), machService};
    std::atomic<int> attempts{0};
    std::vector<std::thread> loops;
    const auto end = Clock::now() + 2s;
    for (int loop = 0; loop < 6; ++loop) {
        loops.emplace_back([&] {
            while (Clock::now() < end) {
                auto refused = platform::TransportConnection::open(options, 2s);
                if (std::holds_alternative<platform::RequestOutcome>(refused)) ++attempts;
            }
        });
    }
    for (auto& loop : loops) loop.join();

    ASSERT_TRUE(waitForLine(log_, logPrefix + "rejected unauthorized client pid=")) << readText(log_);
    const auto lines = linesAfter(before);
    EXPECT_GE(attempts.load(), 200) << "a flood";
    EXPECT_LE(lines.size(), 20u) << readText(log_);
    // The daemon still answers.
    EXPECT_EQ(state().mode, "idle");
}

}  // namespace
}  // namespace velunor::daemontest
