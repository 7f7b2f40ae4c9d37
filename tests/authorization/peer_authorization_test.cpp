// Real peers: processes started from staged executables, identified by the daemon's side of the
// transport and judged by the assessment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "system/client_authorization.h"
#include "platform/peer_identity.h"
#include "platform/transport.h"
#include "tests/authorization/staging.h"
#include "tests/support/root_requirement.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using platform::PeerIdentity;
using testing::StagedTree;
using Failure = ClientAuthorizationFailure;
using Mode = ClientAuthorizationMode;

// A base fixture shared by the identity and daemon tests below: each of them requires root before
// running.
class RootOnly : public ::testing::Test {
protected:
    void SetUp() override { VELUNOR_REQUIRE_ROOT("staged trusted trees need root"); }
};

// ---- Peer identity ----

class PeerIdentityTest : public RootOnly {
protected:
    // A process running a staged copy of /bin/sleep; killed and reaped at the end.
    pid_t startSleeper(const std::filesystem::path& executable) {
        // The child must execv the staged copy. If the exec fails, _exit(127) keeps it from
        // running the rest of the test binary.
        const pid_t pid = ::fork();
        if (pid == 0) {
            const char* argv[] = {"sleep", "30", nullptr};
            ::execv(executable.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        // The pid is recorded before the wait so TearDown kills and reaps it even if the wait
        // below gives up.
        sleepers.push_back(pid);
        // Wait (bounded) until the child runs the new executable rather than our own image.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Right after fork the child still runs this test binary, so this polls until /proc
        // reports the staged path. Past five seconds it stops polling without failing and lets the
        // expectations report.
        while (platform::processExecutablePath(pid) != executable && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return pid;
    }
    // SIGKILL then a blocking waitpid for each child, so no sleeper outlives the test or stays a
    // zombie.
    void TearDown() override {
        for (pid_t pid : sleepers) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    StagedTree tree;
    std::vector<pid_t> sleepers;
};

TEST_F(PeerIdentityTest, ExecutableOfARunningProcess) {
    const auto sleeper = tree.copy("/bin/sleep", "bin/sleeper");
    const pid_t pid = startSleeper(sleeper);
    EXPECT_EQ(platform::processExecutablePath(pid), sleeper);
    const auto identity = platform::identifyProcess(pid);
    EXPECT_EQ(identity.executablePath, sleeper.string());
    // The staged copy of /bin/sleep has a resolvable path but no note, so the signing identifier
    // is empty.
    EXPECT_EQ(identity.signingIdentifier, std::nullopt) << "no note in /bin/sleep";
}

TEST_F(PeerIdentityTest, DeletedOrReplacedExecutableCountsAsAbsent) {
    const auto deleted = tree.copy("/bin/sleep", "bin/deleted");
    const pid_t first = startSleeper(deleted);
    // Once the file is unlinked, the running process's executable no longer has a path, and the
    // peer cannot be resolved.
    std::filesystem::remove(deleted);
    EXPECT_EQ(platform::processExecutablePath(first), std::nullopt);
    EXPECT_FALSE(platform::identifyProcess(first).isResolvable());

    const auto replaced = tree.copy("/bin/sleep", "bin/replaced");
    const pid_t second = startSleeper(replaced);
    // rename puts a different file at the same path. The path exists, but it no longer names the
    // image the process runs, so it is refused just like a deleted file.
    std::filesystem::rename(tree.copy("/bin/sleep", "bin/new"), replaced);
    EXPECT_EQ(platform::processExecutablePath(second), std::nullopt);
}

TEST(PeerIdentity, ProcessIdentifiersBelowOneNameNoProcess) {
    // Zero and negative values name process groups to kill(), not a single process, so both must
    // resolve to nothing.
    for (pid_t pid : {0, -1}) {
        EXPECT_EQ(platform::processExecutablePath(pid), std::nullopt);
        EXPECT_FALSE(platform::identifyProcess(pid).isResolvable());
    }
}

TEST(PeerIdentity, EnclosingAppBundle) {
    // A bundle is found only as X.app/Contents/<directory>/<executable>. The match on ".app" is
    // case-sensitive, and an executable directly in Contents, or a Contents outside a .app, gives
    // nothing.
    const std::pair<const char*, std::optional<std::filesystem::path>> cases[] = {
        {"/A/Velunor.app/Contents/MacOS/Velunor", "/A/Velunor.app"},
        {"/Velunor.app/Contents/Resources/velunorctl", "/Velunor.app"},
        {"/A/Velunor.APP/Contents/MacOS/Velunor", std::nullopt},
        {"/A/Velunor.app/Contents/Velunor", std::nullopt},
        {"/A/Contents/MacOS/Velunor", std::nullopt},
        {"/Velunor", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(platform::enclosingAppBundle(path), expected) << path;
}

// Each case stages X.app/Contents/Info.plist differently. Only a root-owned regular file, under
// root-owned directories that others cannot write, holding a CFBundleIdentifier and within the
// size cap, yields an identifier.
TEST_F(PeerIdentityTest, BundleIdentifierOnlyFromARootOwnedRegularInfoPlist) {
    const struct {
        const char* name;
        void (*stage)(const StagedTree&);
        std::optional<std::string> expected;
    } cases[] = {
        {"root-owned",
         [](const StagedTree& t) { t.write("X.app/Contents/Info.plist", testing::infoPlist("app.velunor.mac")); },
         "app.velunor.mac"},
        {"no identifier key",
         [](const StagedTree& t) { t.write("X.app/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>"); },
         std::nullopt},
        {"not a property list", [](const StagedTree& t) { t.write("X.app/Contents/Info.plist", "garbage"); },
         std::nullopt},
        {"missing", [](const StagedTree& t) { t.directory("X.app/Contents"); }, std::nullopt},
        {"symbolic link",
         [](const StagedTree& t) {
             // The link target holds a valid plist in the same root-owned tree. It is still
             // refused because Info.plist itself is a link.
             const auto real = t.write("real.plist", testing::infoPlist("app.velunor.mac"));
             t.directory("X.app/Contents");
             std::filesystem::create_symlink(real, t.root() / "X.app/Contents/Info.plist");
         },
         std::nullopt},
        {"a FIFO does not block",
         [](const StagedTree& t) { ::mkfifo((t.directory("X.app/Contents") / "Info.plist").c_str(), 0644); },
         std::nullopt},
        {"above the size cap",
         [](const StagedTree& t) {
             // Padding by the cap itself guarantees the total exceeds maxBundleInfoPlistBytes by
             // at least the plist's own length.
             t.write("X.app/Contents/Info.plist",
                     testing::infoPlist("app.velunor.mac") + std::string(platform::maxBundleInfoPlistBytes, ' '));
         },
         std::nullopt},
        {"group-writable file",
         [](const StagedTree& t) { t.write("X.app/Contents/Info.plist", testing::infoPlist("app.velunor.mac"), 0664); },
         std::nullopt},
        {"user-owned bundle",
         [](const StagedTree& t) {
             t.write("X.app/Contents/Info.plist", testing::infoPlist("app.velunor.mac"));
             // The plist stays mode 0644 but every entry from X.app down now belongs to another
             // user.
             t.chownTree("X.app", 65534);
         },
         std::nullopt},
        {"group-writable Contents",
         [](const StagedTree& t) {
             t.write("X.app/Contents/Info.plist", testing::infoPlist("app.velunor.mac"));
             ::chmod((t.root() / "X.app/Contents").c_str(), 0775);
         },
         std::nullopt},
    };
    // A fresh tree for each case, so a chmod or chown in one case cannot affect the next.
    for (const auto& c : cases) {
        StagedTree t;
        c.stage(t);
        EXPECT_EQ(platform::readTrustedBundleIdentifier(t.root() / "X.app"), c.expected) << c.name;
    }
}

// Every connection reads the file again; a bundle it read before gives no answer from memory once
// its file says something else or is no longer trusted, however little changed.
TEST_F(PeerIdentityTest, BundleIdentifierFollowsEveryChangeOfTheFile) {
    // A tree of its own rather than the fixture's, so it is removed when this test body ends.
    StagedTree t;
    const auto plist = t.write("X.app/Contents/Info.plist", testing::infoPlist("app.velunor.aaa"));
    const auto bundle = t.root() / "X.app";
    // The original times are kept so the rewrite below can be made to look unchanged by size and
    // modification time.
    struct stat before {};
    ASSERT_EQ(::stat(plist.c_str(), &before), 0);
    ASSERT_EQ(platform::readTrustedBundleIdentifier(bundle), "app.velunor.aaa");
    // A second identical read, after which any cache would already hold the first answer.
    ASSERT_EQ(platform::readTrustedBundleIdentifier(bundle), "app.velunor.aaa");

    // The same size and modification time, other bytes.
    t.write("X.app/Contents/Info.plist", testing::infoPlist("app.velunor.bbb"));
    // Restores the original access and modification times. "aaa" and "bbb" are the same length, so
    // the size matches too, and only the bytes differ.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, plist.c_str(), times, 0), 0);
    EXPECT_EQ(platform::readTrustedBundleIdentifier(bundle), "app.velunor.bbb");

    // Content that cannot be parsed must give nullopt straight away, and a valid file afterwards
    // must give its value again.
    t.write("X.app/Contents/Info.plist", "garbage");
    EXPECT_EQ(platform::readTrustedBundleIdentifier(bundle), std::nullopt);
    t.write("X.app/Contents/Info.plist", testing::infoPlist("app.velunor.bbb"));
    EXPECT_EQ(platform::readTrustedBundleIdentifier(bundle), "app.velunor.bbb");

    // Unchanged bytes, no longer root's alone.
    ASSERT_EQ(::chmod(plist.c_str(), 0664), 0);
    // Only the mode changed. The bytes are identical, yet the group-writable file is no longer
    // trusted.
    EXPECT_EQ(platform::readTrustedBundleIdentifier(bundle), std::nullopt);
    ASSERT_EQ(::chmod(plist.c_str(), 0644), 0);
    // The file is restored to 0644, but a world-writable Contents directory above it is enough to
    // refuse it.
    ASSERT_EQ(::chmod((t.root() / "X.app/Contents").c_str(), 0777), 0);
    EXPECT_EQ(platform::readTrustedBundleIdentifier(bundle), std::nullopt);
}

// ---- The daemon's side: a listener that assesses every connection ----

struct Verdict {
    // The identity the transport resolved for the connecting process, kept even when it could not
    // be resolved.
    PeerIdentity peer;
    std::optional<ClientAuthorizationAssessment> assessment;  // none: unresolvable
};

// Runs a real TransportListener in the test process and connects to it from staged client
// executables, recording one verdict for each connection.
class PeerAuthorizationTest : public RootOnly {
protected:
    // The socket directory is opened to 0755. The endpoint is <socketDir>/run with the service
    // name passed to the client. Each connection goes through the accept decision before any
    // handler runs.
    void startDaemon(std::optional<std::string> team) {
        ::chmod(socketDir.root().c_str(), 0755);
        listener = std::make_unique<platform::TransportListener>(
            platform::TransportListener::Options{{socketDir.root() / "run", "app.velunor.helper"}});
        listener->setAcceptDecision([this, team](const PeerIdentity& peer) {
            // The verdict list is shared with connectFrom, and both sides take this mutex.
            std::lock_guard lock(mutex);
            // Unresolvable peers are recorded without an assessment and refused without calling
            // assessClientAuthorization.
            if (!peer.isResolvable()) {
                verdicts.push_back({peer, std::nullopt});
                return false;
            }
            // The daemon's rules applied to the peer's execution identity, the team given to
            // startDaemon, live file attributes and a configuration built from an empty
            // dictionary.
            auto assessment =
                assessClientAuthorization(executionIdentity(peer), team, systemFileAttributes(), configuration);
            verdicts.push_back({peer, assessment});
            // The connection is accepted exactly when the assessment authorizes it, which is what
            // the client's exit code reflects.
            return assessment.isAuthorized();
        });
        // Answers request 10, the one peer_client sends, with an empty JSON object so an accepted
        // client sees a reply.
        listener->setHandler(10, [](const platform::TransportConnectionContext&, const platform::RequestArgument&) {
            return std::string("{}");
        });
        // start returns nullopt on success.
        ASSERT_EQ(listener->start(), std::nullopt);
    }

    // Runs the staged client once; its exit code and the daemon's one verdict on it.
    std::pair<int, Verdict> connectFrom(const std::filesystem::path& client) {
        // Runs the client with the directory and service name it expects. Its exit code is 0 on a
        // reply and 10 when invalidated, within runProgram's time limit.
        const auto run = testing::runProgram(client, {(socketDir.root() / "run").string(), "app.velunor.helper"});
        std::lock_guard lock(mutex);
        // Exactly one decision per run is expected. If none arrived, a default Verdict with no
        // assessment is returned so later checks fail instead of crashing.
        EXPECT_EQ(verdicts.size(), 1u) << run.output;
        Verdict verdict = verdicts.empty() ? Verdict{} : verdicts.back();
        // Cleared so the next run in the same test starts from an empty list.
        verdicts.clear();
        return {run.exitCode, verdict};
    }

    void TearDown() override {
        if (listener) listener->stop();
    }

    // A configuration built from an empty dictionary, so the assessment relies only on the peer's
    // note, bundle and team.
    const HelperConfigurationValues configuration{platform::InfoDictionary{}};
    StagedTree socketDir;
    // Bundles live in their own tree, apart from the socket directory, so loosening a bundle's
    // permissions never touches the socket's directory.
    StagedTree bundles;
    std::unique_ptr<platform::TransportListener> listener;
    std::mutex mutex;
    std::vector<Verdict> verdicts;
};

// Exit codes of peer_client: 0 for a reply, 10 for an invalidated request.
constexpr int replied = 0;
constexpr int invalidated = 10;

// where must sit three levels below the bundle. For example,
// "Velunor.app/Contents/Resources/velunorctl" gives "Velunor.app". A root-owned Info.plist with
// app.velunor.mac is written there before the client is copied in with mode 0755.
std::filesystem::path stageApp(const StagedTree& tree, const std::filesystem::path& client,
                               const std::string& where = "Velunor.app/Contents/MacOS/Velunor") {
    const std::filesystem::path relative = where;
    const auto app = relative.parent_path().parent_path().parent_path();
    tree.write(app / "Contents/Info.plist", testing::infoPlist("app.velunor.mac"));
    return tree.copy(client, relative, 0755);
}

TEST_F(PeerAuthorizationTest, ClientInARootOwnedBundleIsAccepted) {
    startDaemon(std::nullopt);
    const auto client = stageApp(bundles, PEER_CLIENT_ADHOC);
    const auto [exitCode, verdict] = connectFrom(client);
    EXPECT_EQ(exitCode, replied);
    ASSERT_TRUE(verdict.assessment);
    EXPECT_EQ(verdict.assessment->mode, Mode::adHocBundleIdentity);
    // The signing identifier and missing team come from the client's note, the bundle identifier
    // from the staged Info.plist, and the path from /proc.
    EXPECT_EQ(verdict.assessment->identity,
              (ClientExecutionIdentity{"Velunor", std::nullopt, "app.velunor.mac", client.string()}));
    EXPECT_TRUE(verdict.peer.hasCredentials);
    // runProgram starts the client from this root-run test, so the peer credentials carry uid 0.
    EXPECT_EQ(verdict.peer.uid, 0u);
    EXPECT_GT(verdict.peer.pid, 0);
}

TEST_F(PeerAuthorizationTest, TheToolInsideTheBundleIsAcceptedByADefaultBuild) {
    startDaemon(std::nullopt);
    // The control tool sits under Contents/Resources rather than MacOS. It is still accepted
    // through the bundle's identity.
    const auto client = stageApp(bundles, PEER_CLIENT_CTL, "Velunor.app/Contents/Resources/velunorctl");
    const auto [exitCode, verdict] = connectFrom(client);
    EXPECT_EQ(exitCode, replied);
    ASSERT_TRUE(verdict.assessment);
    EXPECT_EQ(verdict.assessment->mode, Mode::adHocBundleIdentity);
    EXPECT_EQ(verdict.assessment->identity.signingIdentifier, "velunorctl");
}

// Every case is refused, and each expects its own specific failure. The executable path the daemon
// saw must still be reported.
TEST_F(PeerAuthorizationTest, ClientsElsewhereOrInWritableTreesAreRefused) {
    startDaemon(std::nullopt);
    const struct {
        const char* name;
        std::filesystem::path (*stage)(const StagedTree&);
        Failure failure;
    } cases[] = {
        {"outside any bundle", [](const StagedTree& t) { return t.copy(PEER_CLIENT_ADHOC, "elsewhere/Velunor"); },
         Failure::executablePathMismatch},
        {"bundle of another name",
         [](const StagedTree& t) { return stageApp(t, PEER_CLIENT_ADHOC, "Other.app/Contents/MacOS/Other"); },
         Failure::executablePathMismatch},
        {"upper-case .APP",
         [](const StagedTree& t) { return stageApp(t, PEER_CLIENT_ADHOC, "Velunor.APP/Contents/MacOS/Velunor"); },
         Failure::missingBundleIdentifier},
        {"group-writable MacOS directory",
         [](const StagedTree& t) {
             // A group-writable directory holding the executable fails the path check itself.
             const auto client = stageApp(t, PEER_CLIENT_ADHOC);
             ::chmod(client.parent_path().c_str(), 0775);
             return client;
         },
         Failure::insecureExecutablePath},
        {"group-writable Contents: its Info.plist is not trusted",
         [](const StagedTree& t) {
             // Contents being writable spoils only the Info.plist, so the failure is the missing
             // bundle identifier rather than the path.
             const auto client = stageApp(t, PEER_CLIENT_ADHOC);
             ::chmod(client.parent_path().parent_path().c_str(), 0775);
             return client;
         },
         Failure::missingBundleIdentifier},
        {"bundle owned by a user",
         [](const StagedTree& t) {
             const auto client = stageApp(t, PEER_CLIENT_ADHOC);
             // The whole bundle, executable included, now belongs to another uid.
             t.chownTree("Velunor.app", 65534);
             return client;
         },
         Failure::missingBundleIdentifier},
    };
    for (const auto& c : cases) {
        // Each case stages its own tree, which is deleted as soon as its run has been checked.
        StagedTree tree;
        const auto client = c.stage(tree);
        const auto [exitCode, verdict] = connectFrom(client);
        EXPECT_EQ(exitCode, invalidated) << c.name;
        ASSERT_TRUE(verdict.assessment) << c.name;
        // The failure is printed by name, or "accepted" when there is none, so a wrongly accepted
        // client is easy to spot.
        EXPECT_EQ(verdict.assessment->failure, c.failure)
            << c.name << ": " << (verdict.assessment->failure ? toString(*verdict.assessment->failure) : "accepted");
        EXPECT_EQ(verdict.assessment->identity.executablePath, client.string()) << c.name;
    }
}

TEST_F(PeerAuthorizationTest, DaemonWithATeamJudgesByTheTrustedNote) {
    // With a team configured, the team note decides. A matching team is accepted by signing
    // identity, and an ad hoc client fails with a team mismatch.
    startDaemon("TEAMX");
    {
        StagedTree tree;
        const auto [exitCode, verdict] = connectFrom(stageApp(tree, PEER_CLIENT_TEAM));
        EXPECT_EQ(exitCode, replied);
        ASSERT_TRUE(verdict.assessment);
        EXPECT_EQ(verdict.assessment->mode, Mode::signingIdentity);
    }
    {
        StagedTree tree;
        const auto [exitCode, verdict] = connectFrom(stageApp(tree, PEER_CLIENT_ADHOC));
        EXPECT_EQ(exitCode, invalidated);
        ASSERT_TRUE(verdict.assessment);
        EXPECT_EQ(verdict.assessment->failure, Failure::teamIdentifierMismatch);
    }
    // The same team note in a tree a user owns, or under a directory others may write to, proves
    // nothing; the bundle's Info.plist beside it still counts where its own directories are root's.
    const struct {
        const char* name;
        void (*loosen)(const StagedTree&, const std::filesystem::path& client);
        std::optional<std::string> bundleIdentifier;
    } cases[] = {
        {"bundle owned by a user", [](const StagedTree& t, const auto&) { t.chownTree("Velunor.app", 65534); },
         std::nullopt},
        {"group-writable MacOS directory",
         [](const StagedTree&, const auto& client) { ::chmod(client.parent_path().c_str(), 0775); },
         "app.velunor.mac"},
    };
    for (const auto& c : cases) {
        StagedTree tree;
        const auto client = stageApp(tree, PEER_CLIENT_TEAM);
        c.loosen(tree, client);
        const auto [exitCode, verdict] = connectFrom(client);
        EXPECT_EQ(exitCode, invalidated) << c.name;
        ASSERT_TRUE(verdict.assessment) << c.name;
        // The note is distrusted as a whole, so the team from an otherwise valid note does not
        // show in the identity.
        EXPECT_EQ(verdict.assessment->identity.teamIdentifier, std::nullopt) << c.name;
        EXPECT_EQ(verdict.assessment->identity.bundleIdentifier, c.bundleIdentifier) << c.name;
        EXPECT_EQ(verdict.assessment->failure, Failure::teamIdentifierMismatch) << c.name;
    }
}

}  // namespace
}  // namespace velunor
