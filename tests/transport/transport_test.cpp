/*
 * Drives TransportListener and its clients over a real Unix socket in a temporary directory. The
 * fixture's start() installs a peer resolver, a refusal handler, an accept decision and a closed
 * handler. They record into vectors under one mutex and notify closedChanged. It also installs
 * handlers for each selector except 9 that answer "selector:argument kind:bytes"; selector 4
 * blocks on the slow gate and selector 8 answers empty. Tests talk either through performRequest
 * and TransportConnection or through raw sockets that write encoded frames, then read the records
 * with bounded waits. Tests that need root fork a child that drops to uid 65534, to act as another
 * user or as an unprivileged server.
 */
#include "platform/transport.h"
#include "platform/unique_fd.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include "tests/support/root_requirement.h"

namespace velunor::platform {
namespace {

using namespace std::chrono_literals;
using Kind = RequestOutcome::Kind;

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/velunor-transport-XXXXXX";
        // mkdtemp fills in the X's, and path copies the result before pattern goes out of scope.
        // The directory starts as 0700.
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        // Uses the error_code overload so cleanup never throws out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// A gate a handler waits on until the test opens it (bounded, so a broken test can't hang).
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // Returns after 10 s even if the gate was never opened, so a held handler then goes on
        // instead of hanging the run.
        changed_.wait_for(lock, 10s, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Reads up to `size` bytes, waiting at most 5 s in all; 0 means the peer closed.
ssize_t readWithin(int fd, char* out, std::size_t size) {
    std::size_t got = 0;
    // Loops because a stream socket may deliver a frame in pieces. A poll timeout returns the
    // count so far. A read of 0 or -1 returns that value only when nothing has been read yet, and
    // the partial count otherwise.
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n <= 0) return got == 0 ? n : static_cast<ssize_t>(got);
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

template <typename Predicate>
bool waitUntil(Predicate predicate) {
    // Spins with yield instead of sleeping, so a condition that becomes true is seen at once;
    // gives up after 5 s.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One call of the closed handler: the connection id, why it ended, and, for a foreignSender close,
// the pid that wrote on the socket.
struct Closed {
    uint64_t id;
    ConnectionCloseReason reason;
    pid_t foreignSender = 0;
};

// A forked child that runs as "nobody" and reports to its parent through a pipe. In the child (pid 0)
// only async-signal-safe calls may follow; it exits 2 when it could not drop to "nobody".
struct NobodyChild {
    pid_t pid = -1;
    UniqueFd reportRead;
    UniqueFd reportWrite;
};

// The pipe is made before the fork and each side keeps only its own end. The child keeps the write
// end and the parent the read end, so the parent reads end of file once the child exits.
NobodyChild forkAsNobody() {
    NobodyChild child;
    int report[2];
    if (::pipe(report) != 0) return child;
    child.reportRead.reset(report[0]);
    child.reportWrite.reset(report[1]);
    child.pid = ::fork();
    if (child.pid == 0) {
        child.reportRead.reset();
        // Order matters: supplementary groups first, then the gid, then the uid. Once the uid is
        // 65534 the process may no longer change its groups or gid.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
    } else {
        child.reportWrite.reset();
    }
    return child;
}

class TransportTest : public ::testing::Test {
protected:
    TransportTest() {
        options.endpoint = {dir.path / "run", "app.velunor.helper"};
        // A frame that has begun must be complete within 200 ms, which the incomplete-frame case
        // relies on to end quickly.
        options.frameCompletionLimit = 200ms;
        options.writeLimit = 1s;
        client.endpoint = options.endpoint;
        // The client accepts only a server running as this process's own euid.
        client.expectedServerUid = ::geteuid();
    }
    ~TransportTest() override {
        // Opens the gate first, so a handler held on selector 4 returns and stop() is not kept
        // waiting. The explicit stop is needed because listener is declared before the mutex, gate
        // and vectors its handlers use, so it would otherwise be destroyed after them.
        slow.open();
        if (listener) listener->stop();  // before the state its handlers use goes away
    }

    void start() {
        listener = std::make_unique<TransportListener>(options);
        listener->setPeerResolver([this](int fd, const ProcessHandle& process) {
            // Lets a test hold the listener between taking the socket and reading the peer's
            // identity.
            if (beforeIdentity) beforeIdentity();
            return identifyPeer(fd, process);
        });
        listener->setRefusalHandler([this](const RefusedConnection& refusal) {
            std::lock_guard lock(mutex);
            refusals.push_back(refusal);
            closedChanged.notify_all();
        });
        listener->setAcceptDecision([this](const PeerIdentity& peer) {
            std::lock_guard lock(mutex);
            seenPeers.push_back(peer);
            // accept is atomic, so a test can flip it while listener threads are calling in.
            return accept.load();
        });
        listener->setClosedHandler([this](const TransportConnectionContext& context, ConnectionCloseReason reason) {
            std::lock_guard lock(mutex);
            closed.push_back({context.id, reason, context.foreignSender});
            closedChanged.notify_all();
        });
        // Selector 9 is skipped so that it stays the one selector with no handler. Selector 5 with
        // string "a" answers "5:2:a", the middle number being the argument kind.
        for (uint8_t selector = firstSelector; selector <= lastSelector; ++selector) {
            if (selector == 9) continue;  // left without a handler
            listener->setHandler(selector, [this, selector](const TransportConnectionContext&,
                                                            const RequestArgument& arg) {
                // Counted before the gate, so handled rises as soon as a request reaches its
                // handler, even while selector 4 is still held.
                ++handled;
                if (selector == 4) slow.wait();
                if (selector == 8) return std::string();
                return std::to_string(selector) + ":" + std::to_string(static_cast<int>(arg.kind)) + ":" + arg.bytes;
            });
        }
        // nullopt means the listener is serving; otherwise it holds the error text.
        ASSERT_EQ(listener->start(), std::nullopt);
    }

    std::vector<PeerIdentity> peers() {
        std::lock_guard lock(mutex);
        return seenPeers;
    }

    // Waits (bounded) until `count` connections have been refused.
    std::vector<RefusedConnection> refusedConnections(std::size_t count) {
        std::unique_lock lock(mutex);
        // Waits at most 5 s and then returns whatever was recorded; the caller's size check
        // reports any shortfall.
        closedChanged.wait_for(lock, 5s, [&] { return refusals.size() >= count; });
        return refusals;
    }

    // Waits (bounded) until `count` connections have closed.
    std::vector<Closed> closedConnections(std::size_t count) {
        std::unique_lock lock(mutex);
        closedChanged.wait_for(lock, 5s, [&] { return closed.size() >= count; });
        return closed;
    }

    std::unique_ptr<TransportConnection> openConnection() {
        // open yields either the connection or a RequestOutcome whose detail says why it failed. A
        // failure is added to the test and null is returned.
        auto opened = TransportConnection::open(client, 5s);
        auto* connection = std::get_if<std::unique_ptr<TransportConnection>>(&opened);
        if (!connection) {
            ADD_FAILURE() << "open failed: " << std::get<RequestOutcome>(opened).detail;
            return nullptr;
        }
        return std::move(*connection);
    }

    // A raw socket connected to the listener.
    UniqueFd rawSocket() {
        // Bypasses the client library, so the test decides every byte that is sent, including
        // bytes a real client would never send.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, options.endpoint.socketPath()->c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    // A raw socket that has read the "accepted" frame.
    UniqueFd rawAcceptedSocket() {
        UniqueFd fd = rawSocket();
        // The server sends an accepted frame before anything else. Reading exactly that frame
        // means the test's next writes arrive on an admitted connection.
        const std::string accepted = encodeFrame(AcceptedFrame{});
        std::string got(accepted.size(), '\0');
        EXPECT_EQ(readWithin(fd.get(), got.data(), got.size()), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, accepted);
        return fd;
    }

    TempDir dir;
    TransportListener::Options options;
    TransportClientOptions client;
    std::unique_ptr<TransportListener> listener;
    std::atomic<bool> accept{true};
    std::function<void()> beforeIdentity;
    std::vector<PeerIdentity> seenPeers;
    std::vector<RefusedConnection> refusals;
    std::atomic<int> handled{0};
    Gate slow;
    std::mutex mutex;
    std::condition_variable closedChanged;
    std::vector<Closed> closed;
};

TEST_F(TransportTest, RepliesOnceWithTheHandlersData) {
    start();
    const struct {
        uint8_t selector;
        RequestArgument argument;
        std::string expected;
    } cases[] = {
        {2, RequestArgument::none(), "2:0:"},     {5, RequestArgument::string("LEASE-1"), "5:2:LEASE-1"},
        {6, RequestArgument::null(), "6:3:"},     {10, RequestArgument::data("{\"x\":1}"), "10:1:{\"x\":1}"},
        {10, RequestArgument::data(""), "10:1:"},
    };
    for (const auto& c : cases) {
        // performRequest opens, uses and closes its own connection on each call.
        const auto outcome = performRequest(client, c.selector, c.argument, 5s);
        EXPECT_EQ(outcome.kind, Kind::reply) << outcome.detail;
        EXPECT_EQ(outcome.data, c.expected);
    }
    EXPECT_EQ(handled.load(), 5);
    // Each request had its own connection, and each was accepted once and closed once.
    EXPECT_EQ(closedConnections(5).size(), 5u);
    EXPECT_EQ(peers().size(), 5u);
}

TEST_F(TransportTest, EmptyReplyDataArrivesAsEmptyReply) {
    start();
    // Selector 8's handler returns an empty string, which must come back as a reply and not as a
    // failure.
    const auto outcome = performRequest(client, 8, RequestArgument::none(), 5s);
    EXPECT_EQ(outcome.kind, Kind::reply);
    EXPECT_TRUE(outcome.data.empty());
}

TEST_F(TransportTest, DecisionSeesThePeersCredentials) {
    start();
    // The client is this very process, so the decision must see its pid, its euid and a path for
    // its executable.
    ASSERT_EQ(performRequest(client, 2, RequestArgument::none(), 5s).kind, Kind::reply);
    const auto seen = peers();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].hasCredentials);
    EXPECT_EQ(seen[0].pid, ::getpid());
    EXPECT_EQ(seen[0].uid, ::geteuid());
    EXPECT_TRUE(seen[0].executablePath.has_value());
}

TEST_F(TransportTest, DeclinedConnectionIsInvalidatedWithoutAnyEffect) {
    accept = false;
    start();
    // With accept false the decision is still consulted, which is why peers() has one entry. No
    // handler runs, and no close is reported.
    const auto outcome = performRequest(client, 7, RequestArgument::none(), 5s);
    EXPECT_EQ(outcome.kind, Kind::invalidated);
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(peers().size(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(closed.empty());  // only accepted connections report their end
}

TEST_F(TransportTest, NoServiceIsInvalidated) {
    // start() was never called, so there is no socket to connect to.
    const auto outcome = performRequest(client, 2, RequestArgument::none(), 1s);
    EXPECT_EQ(outcome.kind, Kind::invalidated);
    EXPECT_NE(outcome.detail.find("no service"), std::string::npos) << outcome.detail;
}

TEST_F(TransportTest, LateReplyIsDroppedAfterTheTimeLimit) {
    start();
    auto connection = openConnection();
    ASSERT_TRUE(connection);
    // Selector 4 holds in its handler past the 50 ms limit. The connection stays open and usable
    // after the timeout.
    const auto first = connection->request(4, RequestArgument::data("late"), 50ms);
    EXPECT_EQ(first.kind, Kind::timedOut);
    slow.open();  // the first reply is now sent, after its request gave up
    const auto second = connection->request(2, RequestArgument::none(), 5s);
    EXPECT_EQ(second.kind, Kind::reply);
    // The reply must be "2:0:" and not the late "4:1:late", so the client tells replies apart and
    // drops the one whose request gave up.
    EXPECT_EQ(second.data, "2:0:");
}

TEST_F(TransportTest, RequestGivenUpByItsClientStillCompletesOnce) {
    start();
    {
        auto connection = openConnection();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->request(4, RequestArgument::data("x"), 50ms).kind, Kind::timedOut);
        // Closed while the server's handler is still held on the gate.
        connection->close();  // as a one-shot request does when its limit passes
    }
    slow.open();
    const auto ends = closedConnections(1);
    ASSERT_EQ(ends.size(), 1u);
    // After slow.open() the held handler finishes and the connection ends exactly once. The server
    // is then free for the next client.
    EXPECT_EQ(handled.load(), 1);  // the work was still done, once, and its reply had nowhere to go
    EXPECT_EQ(performRequest(client, 2, RequestArgument::none(), 5s).kind, Kind::reply);
}

TEST_F(TransportTest, SlowHandlerOnOneConnectionDoesNotDelayAnother) {
    start();
    // The 10 s limit outlasts the gate, so this request stays pending until slow.open().
    auto slowRequest = std::async(std::launch::async,
                                  [this] { return performRequest(client, 4, RequestArgument::data("hold"), 10s); });
    ASSERT_TRUE(waitUntil([&] { return handled.load() == 1; }));  // held inside its handler
    // Answered while the other connection's handler is still held.
    const auto fast = performRequest(client, 10, RequestArgument::none(), 5s);
    EXPECT_EQ(fast.kind, Kind::reply);
    // wait_for(0s) only checks whether the held request has finished, without waiting for it.
    EXPECT_EQ(slowRequest.wait_for(0s), std::future_status::timeout);
    slow.open();
    EXPECT_EQ(slowRequest.get().kind, Kind::reply);
}

// Threads that served a connection wait for the next one: held ones must not be counted as waiting.
TEST_F(TransportTest, HandlersHeldOnThreadsThatServedBeforeDoNotDelayAnother) {
    start();
    // These three quick requests leave server threads idle after serving. The loop below then
    // holds four handlers in turn, and after each one a quick request must still be answered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(performRequest(client, 10, RequestArgument::none(), 5s).kind, Kind::reply);
    ASSERT_EQ(closedConnections(3).size(), 3u);  // their threads now wait for the next connection
    std::vector<std::future<RequestOutcome>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::async(std::launch::async,
                                  [this] { return performRequest(client, 4, RequestArgument::data("hold"), 10s); }));
        // Waits for handled to reach the 3 earlier requests plus the i + 1 held ones. For i = 0
        // that is 4; the quick request then raises it to 5.
        ASSERT_TRUE(waitUntil([&] { return handled.load() == 3 + i + 1; }));
        EXPECT_EQ(performRequest(client, 10, RequestArgument::none(), 5s).kind, Kind::reply);
        // Takes the quick request back out, so the next round's target again counts only held
        // handlers.
        handled -= 1;  // the quick request's
    }
    for (auto& request : held) EXPECT_EQ(request.wait_for(0s), std::future_status::timeout);
    slow.open();
    for (auto& request : held) EXPECT_EQ(request.get().kind, Kind::reply);
}

TEST_F(TransportTest, RequestsOfOneConnectionAreAnsweredInOrder) {
    start();
    // The raw socket lets three requests go out in one write, before any reply has come back.
    const UniqueFd socket = rawAcceptedSocket();
    const int fd = socket.get();
    const std::string requests = encodeFrame(RequestFrame{1, 2, RequestArgument::none()}) +
                                 encodeFrame(RequestFrame{2, 5, RequestArgument::string("a")}) +
                                 encodeFrame(RequestFrame{3, 10, RequestArgument::none()});
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    const std::string expected =
        encodeFrame(ReplyFrame{1, "2:0:"}) + encodeFrame(ReplyFrame{2, "5:2:a"}) + encodeFrame(ReplyFrame{3, "10:0:"});
    std::string got(expected.size(), '\0');
    EXPECT_EQ(readWithin(fd, got.data(), got.size()), static_cast<ssize_t>(expected.size()));
    EXPECT_EQ(got, expected);
}

TEST_F(TransportTest, BadFramesCloseOnlyTheirOwnConnection) {
    // 1024 is 0x400, so a declared length of 0x401 in the second case is one byte over the cap.
    options.maxFrameBytes = 1024;
    start();
    const std::string id(8, '\0');
    const struct {
        const char* name;
        std::string bytes;
        ConnectionCloseReason reason;
    } cases[] = {
        {"oversized", std::string("\x7f\xff\xff\xff", 4), ConnectionCloseReason::oversizedFrame},
        {"just above the cap", std::string("\0\0\x04\x01", 4), ConnectionCloseReason::oversizedFrame},
        {"garbage kind", std::string("\0\0\0\3xyz", 7), ConnectionCloseReason::malformedFrame},
        {"empty body", std::string("\0\0\0\0", 4), ConnectionCloseReason::malformedFrame},
        {"selector 11", encodeFrame(RequestFrame{1, 10, {}}).replace(13, 1, "\x0b"),
         ConnectionCloseReason::malformedFrame},
        {"a reply from the client", encodeFrame(ReplyFrame{1, "x"}), ConnectionCloseReason::malformedFrame},
        {"accepted from the client", encodeFrame(AcceptedFrame{}), ConnectionCloseReason::malformedFrame},
        {"message without handler", encodeFrame(RequestFrame{1, 9, {}}), ConnectionCloseReason::unhandledSelector},
        {"incomplete frame", std::string("\0\0", 2), ConnectionCloseReason::stalledFrame},
    };
    // Opened before the bad sockets. Each round checks that it still gets a reply, and its
    // requests are the only ones handled, so handled ends up equal to the number of cases.
    auto bystander = openConnection();  // opened first, must survive every bad frame
    ASSERT_TRUE(bystander);
    std::size_t expectedClosed = 0;
    for (const auto& c : cases) {
        UniqueFd socket = rawAcceptedSocket();
        const int fd = socket.get();
        ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.name;
        char byte;
        // readWithin returns 0 on end of file, which means the server closed without writing a
        // single byte.
        EXPECT_EQ(readWithin(fd, &byte, 1), 0) << c.name << ": the server closes the connection without replying";
        socket.reset();
        // Each case adds exactly one close, while the bystander stays open throughout.
        const auto ends = closedConnections(++expectedClosed);
        ASSERT_EQ(ends.size(), expectedClosed) << c.name;
        EXPECT_EQ(ends.back().reason, c.reason) << c.name << ": " << describe(ends.back().reason);
        const auto outcome = bystander->request(10, RequestArgument::none(), 5s);
        EXPECT_EQ(outcome.kind, Kind::reply) << c.name;
    }
    EXPECT_EQ(handled.load(), static_cast<int>(std::size(cases)));  // only the bystander's requests
}

TEST_F(TransportTest, ConnectionEndedByTheServerIsInterrupted) {
    start();
    auto connection = openConnection();
    ASSERT_TRUE(connection);
    // The state must stay interrupted, so every later request fails the same way without reaching
    // the server.
    const auto outcome = connection->request(9, RequestArgument::none(), 5s);  // no handler: the server closes
    EXPECT_EQ(outcome.kind, Kind::interrupted);
    EXPECT_EQ(connection->state(), TransportConnection::State::interrupted);
    EXPECT_EQ(connection->request(2, RequestArgument::none(), 5s).kind, Kind::interrupted);
}

TEST_F(TransportTest, PresenceStyleConnectionLearnsWhenTheServerGoes) {
    start();
    auto connection = openConnection();
    ASSERT_TRUE(connection);
    // send writes a request and does not wait for a reply.
    ASSERT_TRUE(connection->send(1, RequestArgument::none(), 1s));
    // A short wait on a live connection must return open, since nothing has ended it yet.
    EXPECT_EQ(connection->waitUntilClosed(20ms), TransportConnection::State::open);
    listener->stop();
    // Stopping the listener must end the connection on the server side as listenerStopped, and the
    // client must see interrupted.
    EXPECT_EQ(connection->waitUntilClosed(5s), TransportConnection::State::interrupted);
    const auto ends = closedConnections(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].reason, ConnectionCloseReason::listenerStopped);
}

TEST_F(TransportTest, CloseFromAnotherThreadWakesAWaitingCall) {
    start();
    auto connection = openConnection();
    ASSERT_TRUE(connection);
    auto waiting =
        std::async(std::launch::async, [&] { return connection->request(4, RequestArgument::data("x"), 10s); });
    ASSERT_TRUE(waitUntil([&] { return handled.load() == 1; }));  // the request has reached its handler
    // Closed from this thread while the async call waits; that call must wake with invalidated.
    // The state becomes closed rather than interrupted, because the client itself ended the
    // connection.
    connection->close();
    const auto outcome = waiting.get();
    EXPECT_EQ(outcome.kind, Kind::invalidated);
    EXPECT_EQ(connection->state(), TransportConnection::State::closed);
    // Releases the held handler so it can finish before teardown.
    slow.open();
}

TEST_F(TransportTest, ConnectionsAboveTheLimitAreDeclinedAndReported) {
    // A single slot: the first connection holds it, so the second must be refused as serviceFull,
    // with this process's pid and uid.
    options.admission.total = 1;
    start();
    auto first = openConnection();
    ASSERT_TRUE(first);
    const auto second = performRequest(client, 2, RequestArgument::none(), 5s);
    EXPECT_EQ(second.kind, Kind::invalidated);
    EXPECT_EQ(first->request(2, RequestArgument::none(), 5s).kind, Kind::reply);
    const auto refused = refusedConnections(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].pid, ::getpid());
    EXPECT_EQ(refused[0].uid, ::geteuid());
    EXPECT_EQ(refused[0].reason, AdmissionRefusal::serviceFull);
    // The slot comes back with the connection that held it, once the listener has seen it end.
    first.reset();
    ASSERT_EQ(closedConnections(1).size(), 1u);
    EXPECT_EQ(performRequest(client, 2, RequestArgument::none(), 5s).kind, Kind::reply);
}

// The client's close reaches the kernel at once, the server's thread notices it a moment later: a
// client that connects again right away still finds its slot.
TEST_F(TransportTest, ClientThatClosesAndConnectsAgainAtOnceIsServed) {
    options.admission.total = 1;
    start();
    // With one slot, each connection is destroyed at the end of its round and the next is opened
    // at once, before the server's thread may have seen the close. A refusal in any of the 200
    // rounds fails the test.
    for (int round = 0; round < 200; ++round) {
        auto connection = openConnection();
        ASSERT_TRUE(connection) << "round " << round;
        ASSERT_EQ(connection->request(2, RequestArgument::none(), 5s).kind, Kind::reply) << "round " << round;
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(refusals.empty());
}

// Only a slot whose thread is about to see its client's close is waited for: a client that closed
// while its request is being handled still holds the slot, and the next connection is refused at once.
TEST_F(TransportTest, SlotHeldByARunningHandlerIsNotWaitedFor) {
    options.admission.total = 1;
    // An hour-long wait means that if the listener waited for this slot, the request would run
    // into its 5 s limit instead of being invalidated.
    options.closingSlotWait = 1h;
    start();
    auto busy = openConnection();
    ASSERT_TRUE(busy);
    ASSERT_TRUE(busy->send(4, RequestArgument::none(), 5s));
    ASSERT_TRUE(waitUntil([&] { return handled.load() == 1; }));
    // The client closes while its selector-4 handler is still held, so the slot is still taken.
    busy.reset();
    EXPECT_EQ(performRequest(client, 2, RequestArgument::none(), 5s).kind, Kind::invalidated);
    const auto refused = refusedConnections(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reason, AdmissionRefusal::serviceFull);
}

TEST_F(TransportTest, SilentConnectionsAreClosedWhilePersistentOnesStay) {
    // Connections quiet for 300 ms are closed as idle, except one that has sent selector 1.
    options.idleLimit = 300ms;
    options.persistentSelector = 1;
    start();
    auto silent = openConnection();
    auto persistent = openConnection();
    auto oneRequest = openConnection();
    ASSERT_TRUE(silent && persistent && oneRequest);
    ASSERT_EQ(persistent->request(1, RequestArgument::none(), 5s).kind, Kind::reply);
    ASSERT_EQ(oneRequest->request(2, RequestArgument::none(), 5s).kind, Kind::reply);

    // Only two closes are expected. The persistent connection is not among them, as its later
    // reply shows.
    const auto ends = closedConnections(2);
    ASSERT_EQ(ends.size(), 2u);
    for (const auto& end : ends) EXPECT_EQ(end.reason, ConnectionCloseReason::idle) << describe(end.reason);
    EXPECT_EQ(silent->waitUntilClosed(5s), TransportConnection::State::interrupted);
    EXPECT_EQ(oneRequest->waitUntilClosed(5s), TransportConnection::State::interrupted);
    EXPECT_EQ(persistent->request(2, RequestArgument::none(), 5s).kind, Kind::reply);
}

// A process connects and is accepted, then hands its socket to a child (or execs something else):
// only the accepted process may speak on it.
TEST_F(TransportTest, FrameFromAnotherProcessOnTheSocketClosesTheConnection) {
    start();
    // The socket is admitted for this process. The forked child inherits the descriptor and writes
    // a request on it, so the listener must close the connection as foreignSender, report the
    // child's pid, and send no reply.
    UniqueFd socket = rawAcceptedSocket();
    const std::string request = encodeFrame(RequestFrame{1, 2, {}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child only write and _exit; the (void)! silences the unused-result warning on write.
    if (child == 0) {
        (void)!::write(socket.get(), request.data(), request.size());
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);

    const auto ends = closedConnections(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].reason, ConnectionCloseReason::foreignSender) << describe(ends[0].reason);
    EXPECT_EQ(ends[0].foreignSender, child);
    char byte;
    EXPECT_EQ(readWithin(socket.get(), &byte, 1), 0) << "no reply to the child";
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(TransportTest, BytesSentBeforeAcceptanceAreRefused) {
    Gate identityRead;
    std::atomic<bool> resolving{false};
    // Holds the peer resolver until the request frame is already written, so its bytes arrive
    // before the server sends the accepted frame.
    beforeIdentity = [&] {
        resolving = true;
        identityRead.wait();
    };
    start();
    UniqueFd socket = rawSocket();
    const std::string request = encodeFrame(RequestFrame{1, 2, {}});
    ASSERT_EQ(::write(socket.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(waitUntil([&] { return resolving.load(); }));
    identityRead.open();

    char byte;
    // Closed with the request unread, which the client sees as a reset.
    EXPECT_LE(readWithin(socket.get(), &byte, 1), 0) << "closed without the accepted frame";
    const auto refused = refusedConnections(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reason, AdmissionRefusal::spokeFirst);
    EXPECT_EQ(refused[0].pid, ::getpid());
    // The refusal comes before the accept decision, so seenPeers stays empty.
    EXPECT_TRUE(peers().empty()) << "no decision was asked for";
    EXPECT_EQ(handled.load(), 0);
}

// What a client of another user sees: its share of ordinary connections, then only a connection
// that declares its presence, then nothing.
TEST_F(TransportTest, UserBeyondItsShareMayOnlyDeclarePresence) {
    VELUNOR_REQUIRE_ROOT("needs root to connect as another user");
    ::chmod(dir.path.c_str(), 0755);  // "nobody" must reach the socket
    // In the order used by smallLimits: 8 slots, no root or persistent reserve, and one ordinary
    // and one persistent connection per user.
    options.admission = {8, 0, 0, 1, 1};
    options.persistentSelector = 1;
    start();
    const auto path = *options.endpoint.socketPath();
    const std::string ordinaryRequest = encodeFrame(RequestFrame{1, 2, {}});
    const std::string presenceRequest = encodeFrame(RequestFrame{1, 1, {}});
    const std::size_t acceptedBytes = encodeFrame(AcceptedFrame{}).size();

    auto nobody = forkAsNobody();
    const pid_t child = nobody.pid;
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Raw connections as "nobody", each kept open.
        // Per connection: '0' refused, '1' accepted and closed after its request, '2' answered,
        // '-' accepted and kept without a request.
        const auto exchange = [&](const std::string* frame) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // address was zeroed, so the copied path stays NUL-terminated while it is shorter than
            // sun_path.
            std::memcpy(address.sun_path, path.c_str(), path.native().size());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return '0';
            char buffer[64];
            if (readWithin(fd, buffer, acceptedBytes) != static_cast<ssize_t>(acceptedBytes)) return '0';
            if (!frame) return '-';
            if (::write(fd, frame->data(), frame->size()) != static_cast<ssize_t>(frame->size())) return '1';
            return readWithin(fd, buffer, 1) == 1 ? '2' : '1';
        };
        // Expected "-120". The first connection takes the user's only ordinary slot and stays
        // idle. The second gets only the persistent slot, so its ordinary request closes it
        // unanswered. The third then gets the persistent slot and its presence request is
        // answered. The fourth finds both slots taken.
        const char results[] = {exchange(nullptr), exchange(&ordinaryRequest), exchange(&presenceRequest),
                                exchange(nullptr)};
        (void)!::write(nobody.reportWrite.get(), results, sizeof results);
        ::_exit(0);
    }
    char results[4] = {};
    // readWithin's 5 s bound also covers the time the child needs for all four exchanges.
    EXPECT_EQ(readWithin(nobody.reportRead.get(), results, sizeof results), 4);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(std::string(results, 4), "-120");

    // The three accepted connections end: the ordinary request's as not admitted, the two kept ones
    // when the child exits, in any order.
    const auto ends = closedConnections(3);
    ASSERT_EQ(ends.size(), 3u);
    std::vector<ConnectionCloseReason> reasons;
    for (const auto& end : ends) reasons.push_back(end.reason);
    // Sorted because the closes may come in any order; the expected vector is written in the
    // enum's sorted order.
    std::ranges::sort(reasons);
    EXPECT_EQ(reasons,
              (std::vector<ConnectionCloseReason>{ConnectionCloseReason::peerClosed, ConnectionCloseReason::peerClosed,
                                                  ConnectionCloseReason::notAdmitted}));
    const auto refused = refusedConnections(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].uid, 65534u);
    EXPECT_EQ(refused[0].pid, child);
    EXPECT_EQ(refused[0].reason, AdmissionRefusal::userLimit);
    EXPECT_EQ(handled.load(), 1) << "only the presence request";
}

TEST_F(TransportTest, ClientRefusesAServerOfAnotherUid) {
    start();
    // The listener runs as this euid, so the client must refuse it before sending anything, which
    // leaves handled at 0.
    client.expectedServerUid = ::geteuid() + 1;
    const auto outcome = performRequest(client, 7, RequestArgument::none(), 5s);
    EXPECT_EQ(outcome.kind, Kind::invalidated);
    EXPECT_NE(outcome.detail.find("runs as uid"), std::string::npos) << outcome.detail;
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(TransportTest, ListenerStartChecksItsEndpoint) {
    start();
    {
        // A second listener on a live endpoint must refuse to start, and the first must keep
        // serving.
        TransportListener second(options);
        const auto error = second.start();
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("another listener"), std::string::npos) << *error;
    }
    listener->stop();
    // stop() removes the socket file.
    EXPECT_FALSE(std::filesystem::exists(*options.endpoint.socketPath()));

    const struct {
        const char* name;
        std::string serviceName;
        const char* error;
    } badNames[] = {
        {"empty", "", "invalid service name for a socket: "},
        {"dot-dot", "..", "invalid service name for a socket: .."},
        {"slash", "a/b", "invalid service name for a socket: a/b"},
        {"too long", std::string(200, 'a'), "socket path too long: the service name may have at most 82 bytes: "}};
    for (const auto& c : badNames) {
        auto bad = options;
        bad.endpoint.serviceName = c.serviceName;
        // The expected text repeats the service name only for the 200-byte case, the only one over
        // 100 bytes.
        EXPECT_EQ(TransportListener(bad).start(), c.error + (c.serviceName.size() > 100 ? c.serviceName : ""))
            << c.name;
    }

    ::chmod(options.endpoint.directory.c_str(), 0775);
    // A group-writable directory makes start() fail. The mode is set back to 0755 afterwards.
    EXPECT_TRUE(TransportListener(options).start()) << "group-writable directory";
    ::chmod(options.endpoint.directory.c_str(), 0755);
}

TEST_F(TransportTest, EndpointDeepInTheFileSystemServes) {
    // Far beyond the 107 bytes a socket address holds, as under a checkout in a deep folder.
    auto deep = dir.path;
    // Four 60-byte components push the path past 240 bytes, far more than a socket address holds,
    // yet the listener must bind there and the client must reach it.
    for (int i = 0; i < 4; ++i) deep /= std::string(60, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    options.endpoint.directory = deep / "run";
    // 82 bytes, the longest service name the length check above accepts.
    options.endpoint.serviceName = std::string(82, 's');
    client.endpoint = options.endpoint;
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(options.endpoint.socketPath()->c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    const auto answered = performRequest(client, 2, RequestArgument::string("hi"), 5s);
    EXPECT_EQ(answered.kind, Kind::reply) << answered.detail;
    EXPECT_EQ(answered.data, "2:2:hi");

    listener->stop();
    EXPECT_FALSE(std::filesystem::exists(*options.endpoint.socketPath()));
    // With the socket file gone, the client must find no service.
    EXPECT_EQ(performRequest(client, 2, RequestArgument::none(), 5s).kind, Kind::invalidated);
}

TEST_F(TransportTest, StaleSocketIsReplaced) {
    std::filesystem::create_directory(options.endpoint.directory);
    std::filesystem::permissions(options.endpoint.directory, std::filesystem::perms(0755));
    // A socket that is bound and then closed without ever listening leaves a file nobody accepts
    // on. start() must replace it, not fail as it does for a live listener.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, options.endpoint.socketPath()->c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fd.reset();  // bound, never listening: what a crashed daemon leaves behind
    start();
    EXPECT_EQ(performRequest(client, 2, RequestArgument::none(), 5s).kind, Kind::reply);
    struct stat st {};
    ASSERT_EQ(::stat(options.endpoint.socketPath()->c_str(), &st), 0);
    // The new socket is created with mode 0666, so other users can connect, as the nobody test
    // needs.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// The privileged connection: a client sends nothing to a server that is not root.
TEST(TransportPrivilege, ClientRefusesAServerThatIsNotRoot) {
    // Here the client expects uid 0. A server running as nobody must be refused before the client
    // sends a single byte.
    VELUNOR_REQUIRE_ROOT("needs root to start a server as another user");
    TempDir dir;
    ::chmod(dir.path.c_str(), 0755);  // "nobody" must reach its directory
    const auto runDir = dir.path / "run";
    std::filesystem::create_directory(runDir);
    // The directory belongs to nobody, so the child can bind its socket inside it.
    ASSERT_EQ(::chown(runDir.c_str(), 65534, 65534), 0);
    TransportEndpoint endpoint{runDir, "app.velunor.helper"};
    const auto path = *endpoint.socketPath();

    auto nobody = forkAsNobody();
    const pid_t child = nobody.pid;
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A plain socket server as "nobody".
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 4) != 0) {
            ::_exit(3);
        }
        // The ready byte tells the parent the socket is listening before the client tries to
        // connect.
        char ready = 'r';
        (void)!::write(nobody.reportWrite.get(), &ready, 1);
        const int peer = ::accept(server, nullptr, nullptr);
        // Tell the client nothing; count what it sends until it hangs up (at most 5 s).
        char received = 0;
        pollfd p{peer, POLLIN, 0};
        char buffer[64];
        // received becomes 1 if any byte arrives. The loop ends when the client hangs up or after
        // 5 s of silence.
        while (::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n <= 0) break;
            received = 1;
        }
        (void)!::write(nobody.reportWrite.get(), &received, 1);
        ::_exit(0);
    }
    char ready = 0;
    ASSERT_EQ(readWithin(nobody.reportRead.get(), &ready, 1), 1);

    TransportClientOptions options;
    options.endpoint = endpoint;  // expects uid 0, as every real client does
    const auto outcome = performRequest(options, 7, RequestArgument::none(), 5s);
    EXPECT_EQ(outcome.kind, Kind::invalidated);
    EXPECT_NE(outcome.detail.find("runs as uid 65534"), std::string::npos) << outcome.detail;

    char received = 1;
    EXPECT_EQ(readWithin(nobody.reportRead.get(), &received, 1), 1);
    EXPECT_EQ(received, 0) << "the client sent bytes to an unprivileged server";
    // Closing the read end before waitpid keeps the child from blocking should it write again.
    nobody.reportRead.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit 0 means the drop to nobody worked (it exits 2 otherwise) and bind and listen worked (it
    // exits 3 otherwise).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velunor::platform
