/*
 * Tests HelperClient against a real TransportListener on a socket in a temp dir, whose per-message
 * handlers script the daemon's replies. The fixture makes an install file (a copy of /bin/true)
 * and a job file, builds the configuration from an inline plist, and gives the client short
 * timeouts plus a precheck that either passes or fails authorization. The cases cover local checks
 * made before any connection, reply decoding, argument encoding, timeouts and concurrent requests,
 * status sentences, how a passed-in check replaces the precheck, and the presence connection's
 * reconnects. Atomic counters on the fixture, bumped inside listener callbacks and read by the
 * test thread, let tests count connection attempts and presences.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "app/service/helper_client.h"
#include "shared/protocol_coding.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using platform::RequestArgument;

// A scripted daemon on a socket in a temp dir, running as this process's user.
class ScriptedDaemon : public ::testing::Test {
protected:
    // mkdtemp fills in the X's with a unique name; the install path and job file only need to
    // exist, since status checks their presence and not their content.
    void SetUp() override {
        char pattern[] = "/tmp/velunor-client-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        installPath_ = root_ / "installed-helper";
        std::filesystem::copy_file("/bin/true", installPath_);
        std::ofstream(root_ / "job.plist") << "job";
    }
    // The listener is stopped before the directory holding its socket is removed.
    void TearDown() override {
        listener_.reset();
        std::filesystem::remove_all(root_);
    }

    // The service name test.helper matches the listener's endpoint name; a custom job file path
    // lets a test point at paths whose check fails.
    HelperConfigurationValues configuration(std::optional<std::filesystem::path> jobFile = std::nullopt) const {
        const std::string text =
            "<plist version=\"1.0\"><dict><key>VelunorHelperInstallPath</key><string>" + installPath_.string() +
            "</string><key>VelunorHelperLaunchdPlistPath</key><string>" +
            jobFile.value_or(root_ / "job.plist").string() +
            "</string><key>VelunorHelperMachServiceName</key><string>test.helper</string></dict></plist>";
        return HelperConfigurationValues(*platform::InfoDictionary::parse(text));
    }

    // The transport directory matches startDaemon's endpoint and the expected server uid is this
    // process's own, since the listener runs here. Two-second request limits keep a hung case
    // short, and the 100 ms reconnect delay lets presence tests see retries within their sleeps.
    // The precheck returns a mode when authorized and an executablePathMismatch failure otherwise.
    HelperClient::Options clientOptions(bool authorized = true) {
        HelperClient::Options options;
        options.configuration = configuration();
        options.transportDirectory = root_ / "xpc";
        options.expectedServerUid = ::geteuid();
        options.presenceReconnectDelay = 100ms;
        options.statusRequestTimeout = 2000ms;
        options.controlRequestTimeout = 2000ms;
        options.precheck = [authorized] {
            ClientAuthorizationAssessment assessment;
            if (authorized) {
                assessment.mode = ClientAuthorizationMode::adHocBundleIdentity;
            } else {
                assessment.failure = ClientAuthorizationFailure::executablePathMismatch;
            }
            return assessment;
        };
        return options;
    }

    // Every connection attempt is counted and then accepted or refused by accept_, so tests can
    // play a daemon that refuses. Presence, state and install-status handlers are installed first;
    // configure may replace them or add others before start, which returns nullopt on success.
    void startDaemon(std::function<void(platform::TransportListener&)> configure = {}) {
        platform::TransportListener::Options options;
        options.endpoint = {root_ / "xpc", "test.helper"};
        listener_ = std::make_unique<platform::TransportListener>(options);
        listener_->setAcceptDecision([this](const platform::PeerIdentity&) {
            ++connectionAttempts_;
            return accept_.load();
        });
        listener_->setHandler(static_cast<uint8_t>(HelperMessage::beginPresence),
                              [this](const platform::TransportConnectionContext&, const RequestArgument&) {
                                  ++presences_;
                                  return std::string();
                              });
        listener_->setHandler(static_cast<uint8_t>(HelperMessage::currentState),
                              [](const platform::TransportConnectionContext&, const RequestArgument&) {
                                  return makeProtocolEncoder().encode(HoldState::idle());
                              });
        listener_->setHandler(
            static_cast<uint8_t>(HelperMessage::installStatus),
            [](const platform::TransportConnectionContext&, const RequestArgument&) {
                return makeProtocolEncoder().encode(HelperStatus{true, true, "10", "test.helper", "Helper reachable."});
            });
        if (configure) configure(*listener_);
        ASSERT_EQ(listener_->start(), std::nullopt);
    }

    // Adapts a reply that needs only the request argument to the listener's handler signature.
    static void replyWith(platform::TransportListener& listener, HelperMessage message,
                          std::function<std::string(const RequestArgument&)> reply) {
        listener.setHandler(static_cast<uint8_t>(message),
                            [reply](const platform::TransportConnectionContext&, const RequestArgument& argument) {
                                return reply(argument);
                            });
    }

    // Polls every 10 ms until the deadline, then checks once more, so a predicate that turns true
    // right at the deadline still passes.
    template <typename Predicate>
    static bool eventually(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (predicate()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return predicate();
    }

    std::filesystem::path root_;
    std::filesystem::path installPath_;
    std::unique_ptr<platform::TransportListener> listener_;
    std::atomic<int> connectionAttempts_{0};
    std::atomic<int> presences_{0};
    std::atomic<bool> accept_{true};
};

// No check came before the request: the client makes its own.
const ServiceCheck ownCheck{};

// Other exception types are not caught and fail the test; a call that throws nothing adds a
// failure, so it cannot pass unseen.
HelperClientError::Kind errorKindOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const HelperClientError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no HelperClientError thrown";
    return HelperClientError::Kind::transport;
}

// With the install file removed every request fails as not installed, even from an unauthorized
// copy; with it back, the unauthorized copy gets its own kind and sentence. Neither reaches the
// listener, so no attempt is counted.
TEST_F(ScriptedDaemon, LocalChecksFailBeforeAnyConnection) {
    startDaemon();
    {
        std::filesystem::remove(installPath_);
        HelperClient client(clientOptions());
        EXPECT_EQ(errorKindOf([&] { client.currentState(ownCheck); }), HelperClientError::Kind::helperNotInstalled);
        EXPECT_EQ(errorKindOf([&] { client.restoreAll(ownCheck); }), HelperClientError::Kind::helperNotInstalled);
        // A missing daemon is reported as missing before this copy's authorization is looked at.
        HelperClient unauthorized(clientOptions(/*authorized=*/false));
        EXPECT_EQ(errorKindOf([&] { unauthorized.hold(HoldRequest{}, ownCheck); }),
                  HelperClientError::Kind::helperNotInstalled);
        std::filesystem::copy_file("/bin/true", installPath_);
    }
    {
        HelperClient client(clientOptions(/*authorized=*/false));
        try {
            client.muteMic(ownCheck);
            FAIL();
        } catch (const HelperClientError& error) {
            EXPECT_EQ(error.kind(), HelperClientError::Kind::unauthorizedClient);
            EXPECT_STREQ(error.what(), "This app copy is not authorized to control the installed protection service.");
        }
    }
    EXPECT_EQ(connectionAttempts_.load(), 0);
}

// Before the daemon starts nothing listens; once it refuses, the client reports the same kind
// after a single attempt.
TEST_F(ScriptedDaemon, RefusedOrMissingServiceIsUnreachable) {
    HelperClient client(clientOptions());
    EXPECT_EQ(errorKindOf([&] { client.currentState(ownCheck); }), HelperClientError::Kind::helperUnreachable);
    accept_ = false;
    startDaemon();
    EXPECT_EQ(errorKindOf([&] { client.currentState(ownCheck); }), HelperClientError::Kind::helperUnreachable);
    EXPECT_EQ(connectionAttempts_.load(), 1);
}

// A decoded OperationResult is returned even when its success is false, while an empty reply and a
// reply of the wrong type both surface as transport errors.
TEST_F(ScriptedDaemon, RepliesAreDecodedOrReportedAsTransportErrors) {
    startDaemon([](platform::TransportListener& listener) {
        replyWith(listener, HelperMessage::restoreAll, [](const RequestArgument&) {
            return makeProtocolEncoder().encode(OperationResult{false, "Nothing to restore.", HoldState::idle()});
        });
        replyWith(listener, HelperMessage::muteMic, [](const RequestArgument&) { return std::string(); });
        replyWith(listener, HelperMessage::unmuteMic, [](const RequestArgument&) {
            return makeProtocolEncoder().encode(HoldState::idle());  // not an OperationResult
        });
    });
    HelperClient client(clientOptions());
    EXPECT_EQ(client.currentState(ownCheck), HoldState::idle());
    const auto result = client.restoreAll(ownCheck);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Nothing to restore.");
    EXPECT_EQ(errorKindOf([&] { client.muteMic(ownCheck); }), HelperClientError::Kind::transport);
    EXPECT_EQ(errorKindOf([&] { client.unmuteMic(ownCheck); }), HelperClientError::Kind::transport);
}

// The lock guards seen, which handlers fill and the test then reads. An absent lease is sent as
// null while an empty string stays a string, renew sends its ID as text, and hold sends JSON bytes
// that decode back to the request.
TEST_F(ScriptedDaemon, ReleaseSendsNullForNoLeaseAndTheTextOtherwise) {
    std::mutex lock;
    std::vector<RequestArgument> seen;
    startDaemon([&](platform::TransportListener& listener) {
        for (auto message : {HelperMessage::release, HelperMessage::renew, HelperMessage::hold}) {
            replyWith(listener, message, [&](const RequestArgument& argument) {
                std::lock_guard guard(lock);
                seen.push_back(argument);
                return makeProtocolEncoder().encode(OperationResult{true, "ok.", std::nullopt});
            });
        }
    });
    // The requests as the tool sends them.
    HelperRequests requests(clientOptions());
    requests.release(std::nullopt);
    requests.release(std::string());
    requests.release(std::string("LEASE"));
    requests.renew("abc");
    HoldRequest request;
    request.cameraID = "cam";
    requests.hold(request);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], RequestArgument::null());
    EXPECT_EQ(seen[1], RequestArgument::string(""));
    EXPECT_EQ(seen[2], RequestArgument::string("LEASE"));
    EXPECT_EQ(seen[3], RequestArgument::string("abc"));
    EXPECT_EQ(seen[4].kind, RequestArgument::Kind::data);
    EXPECT_EQ(decodeProtocolJSON<HoldRequest>(seen[4].bytes).cameraID, "cam");
}

// The handler blocks for up to 5 s while the client gives up after 150 ms, so the timeout must
// arrive well under 2 s; the handler is unblocked only afterwards.
TEST_F(ScriptedDaemon, TimeLimitWinsAndTheLateReplyIsDropped) {
    std::promise<void> release;
    auto released = release.get_future().share();
    startDaemon([&](platform::TransportListener& listener) {
        replyWith(listener, HelperMessage::hold, [released](const RequestArgument&) {
            released.wait_for(5s);
            return makeProtocolEncoder().encode(OperationResult{true, "late.", std::nullopt});
        });
    });
    auto options = clientOptions();
    options.controlRequestTimeout = 150ms;
    HelperClient client(options);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorKindOf([&] { client.hold(HoldRequest{}, ownCheck); }), HelperClientError::Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    release.set_value();
    // The client still works afterwards: the late reply went nowhere.
    EXPECT_EQ(client.currentState(ownCheck), HoldState::idle());
}

// restoreAll blocks in its handler on another thread while currentState is answered, then the slow
// call finishes with its own reply.
TEST_F(ScriptedDaemon, ConcurrentRequestsCompleteIndependently) {
    std::promise<void> unblock;
    auto unblocked = unblock.get_future().share();
    startDaemon([&](platform::TransportListener& listener) {
        replyWith(listener, HelperMessage::restoreAll, [unblocked](const RequestArgument&) {
            unblocked.wait_for(5s);
            return makeProtocolEncoder().encode(OperationResult{true, "Restore issued.", std::nullopt});
        });
    });
    HelperClient client(clientOptions());
    auto slow = std::async(std::launch::async, [&] { return client.restoreAll(ownCheck); });
    EXPECT_EQ(client.currentState(ownCheck), HoldState::idle());  // not held up by the slow one
    unblock.set_value();
    EXPECT_EQ(slow.get().message, "Restore issued.");
}

// Both the install file and the job file are needed, or status says setup is needed. The expected
// sentences rank not loaded above an unauthorized copy and above a refusing daemon, then
// unauthorized, then not responding; reachable is true only for an authorized copy whose daemon
// accepts.
TEST_F(ScriptedDaemon, StatusSentences) {
    struct Case {
        bool installed, jobFile, authorized, daemonUp, loaded;
        bool reachable;
        const char* message;
    } cases[] = {
        {.installed = false,
         .jobFile = true,
         .authorized = true,
         .daemonUp = true,
         .loaded = true,
         .reachable = false,
         .message = "Setup needed."},
        {.installed = true,
         .jobFile = false,
         .authorized = true,
         .daemonUp = true,
         .loaded = true,
         .reachable = false,
         .message = "Setup needed."},
        {.installed = true,
         .jobFile = true,
         .authorized = false,
         .daemonUp = true,
         .loaded = true,
         .reachable = false,
         .message = "This app copy is not authorized to control the installed protection service."},
        {.installed = true,
         .jobFile = true,
         .authorized = false,
         .daemonUp = true,
         .loaded = false,
         .reachable = false,
         .message = "Protection service is not running."},
        {.installed = true,
         .jobFile = true,
         .authorized = true,
         .daemonUp = true,
         .loaded = true,
         .reachable = true,
         .message = "Protection service is ready."},
        {.installed = true,
         .jobFile = true,
         .authorized = true,
         .daemonUp = true,
         .loaded = false,
         .reachable = true,
         .message = "Protection service is not running."},
        {.installed = true,
         .jobFile = true,
         .authorized = true,
         .daemonUp = false,
         .loaded = true,
         .reachable = false,
         .message = "Protection service is not responding."},
        {.installed = true,
         .jobFile = true,
         .authorized = true,
         .daemonUp = false,
         .loaded = false,
         .reachable = false,
         .message = "Protection service is not running."},
    };
    startDaemon();
    for (const auto& c : cases) {
        // Each case rebuilds both files, sets accept_ and makes a new client, so no case sees
        // another's state.
        std::filesystem::remove(installPath_);
        std::filesystem::remove(root_ / "job.plist");
        if (c.installed) std::filesystem::copy_file("/bin/true", installPath_);
        if (c.jobFile) std::ofstream(root_ / "job.plist") << "job";
        accept_ = c.daemonUp;
        HelperClient client(clientOptions(c.authorized));
        const auto status = client.status({c.loaded, std::nullopt});
        EXPECT_EQ(status.installed, c.installed && c.jobFile) << c.message;
        EXPECT_EQ(status.reachable, c.reachable) << c.message;
        EXPECT_EQ(status.message, c.message);
        // Whatever the install-status reply says, the status carries no blessed version and the
        // launchd label app.velunor.helper, not the configured service name.
        EXPECT_EQ(status.blessedVersion, std::nullopt);
        EXPECT_EQ(status.launchdLabel, "app.velunor.helper");
    }
}

// The model hands every request of an action the one check it made: the client then does not assess
// this copy, and refuses a copy that check found unauthorized before it connects.
TEST_F(ScriptedDaemon, ACheckStandsForThePrecheck) {
    startDaemon();
    std::atomic<int> prechecks{0};
    auto options = clientOptions();
    // Wraps the fixture's precheck to count how often the client runs it.
    options.precheck = [&prechecks, own = options.precheck] {
        ++prechecks;
        return own();
    };
    HelperClient client(options);
    ClientAuthorizationAssessment authorized;
    authorized.mode = ClientAuthorizationMode::signingIdentity;
    ClientAuthorizationAssessment refused;
    refused.failure = ClientAuthorizationFailure::teamIdentifierMismatch;

    EXPECT_EQ(client.status({true, authorized}).message, "Protection service is ready.");
    EXPECT_EQ(client.status({false, authorized}).message, "Protection service is not running.");
    EXPECT_EQ(client.currentState({true, authorized}), HoldState::idle());
    // A refused check must stop hold before it connects, so the attempt count taken here must not
    // move.
    const int connections = connectionAttempts_.load();
    EXPECT_EQ(client.status({true, refused}).message,
              "This app copy is not authorized to control the installed protection service.");
    const auto holdRefused = [&] { client.hold(HoldRequest{}, {true, refused}); };
    EXPECT_EQ(errorKindOf(holdRefused), HelperClientError::Kind::unauthorizedClient);
    EXPECT_EQ(connectionAttempts_.load(), connections);
    EXPECT_EQ(prechecks.load(), 0);

    // Without an assessment the client makes its own: once for a status and the request it sends.
    EXPECT_TRUE(client.status({true, std::nullopt}).reachable);
    EXPECT_EQ(prechecks.load(), 1);
    EXPECT_EQ(client.currentState(ownCheck), HoldState::idle());
    EXPECT_EQ(prechecks.load(), 2);
}

TEST_F(ScriptedDaemon, StatusOfAJobFileThatCannotBeCheckedIsSetupNeeded) {
    // Paths whose check fails with an error other than "no such file".
    std::filesystem::create_directory_symlink("loop", root_ / "loop");
    // The self-pointing symlink makes the lookup loop, and the 300-character component is longer
    // than the usual 255-byte name limit; status must still answer and report setup needed.
    const std::filesystem::path jobFiles[] = {root_ / "loop" / "job.plist",
                                              root_ / std::string(300, 'n') / "job.plist"};
    for (const auto& jobFile : jobFiles) {
        auto options = clientOptions();
        options.configuration = configuration(jobFile);
        HelperClient client(options);
        HelperStatus status;
        EXPECT_NO_THROW(status = client.status(ownCheck)) << jobFile;
        EXPECT_FALSE(status.installed);
        EXPECT_EQ(status.message, "Setup needed.");
    }
}

// Calling startPresence twice must not open two presences. Before the daemon starts, the retries
// every 100 ms all fail; once it starts, exactly one presence arrives.
TEST_F(ScriptedDaemon, PresenceConnectsOnceTheDaemonAppearsAndAfterItIsLost) {
    HelperClient client(clientOptions());
    client.startPresence();
    client.startPresence();
    std::this_thread::sleep_for(250ms);  // a few failed attempts with no daemon
    startDaemon();
    ASSERT_TRUE(eventually([&] { return presences_ == 1; }));
    EXPECT_EQ(client.presenceConnectionsOpened(), 1u);

    // The daemon goes away and comes back: exactly one new presence.
    listener_.reset();
    startDaemon();
    ASSERT_TRUE(eventually([&] { return presences_ == 2; }));
    // Waiting longer than the 100 ms reconnect delay gives any extra connection time to show up
    // before the count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presences_.load(), 2);
    EXPECT_EQ(listener_->connectionCount(), 1u);
}

// restartPresence does nothing before startPresence. After a start, two restarts in a row must
// collapse into one new presence, with one live connection left on the listener.
TEST_F(ScriptedDaemon, RestartPresenceLeavesExactlyOneConnection) {
    startDaemon();
    HelperClient client(clientOptions());
    client.restartPresence();  // before start: nothing happens
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(presences_.load(), 0);

    client.startPresence();
    ASSERT_TRUE(eventually([&] { return presences_ == 1; }));
    client.restartPresence();
    client.restartPresence();  // again while the reconnect is pending
    ASSERT_TRUE(eventually([&] { return presences_ == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presences_.load(), 2);
    EXPECT_TRUE(eventually([&] { return listener_->connectionCount() == 1u; }));
}

}  // namespace
}  // namespace velunor
