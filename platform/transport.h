// The local transport between the daemon and its clients: a Unix-domain stream socket named after the
// Mach service name in a directory only the daemon's user can change (/run/velunor-xpc by default).
//
// Server: a connection is first admitted by its user's share of the slots (connection_admission.h),
// then served on its own thread. The peer's identity is established first and the accept decision
// sees it; a declined connection is closed without a byte, an accepted one gets one "accepted" frame.
// Its requests are then answered in order, one handler call each, while other connections are served
// independently. Only the process that was identified may speak on it: every frame must come from
// that process, as the kernel names the sender of each piece (SCM_CREDENTIALS), and a client that
// sends before it is accepted is refused, so bytes written before an exec or by a process the socket
// was handed to count for nothing. A connection that is not persistent is closed when it sends no
// request for a while. An oversized, malformed or stalled frame closes only its own connection.
// A slot whose client has closed while it waited for its next request is as good as free: admission
// waits briefly for its thread to give it back rather than refuse.
//
// Client: connects, refuses a server whose uid is not the expected one (root) before sending
// anything, and waits for "accepted". A connection that ends before "accepted" is invalidated (no
// service, or the daemon refused the client); one that ends after it is interrupted. Every wait has a
// time limit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/connection_admission.h"
#include "platform/peer_identity.h"
#include "platform/transport_frames.h"
#include "platform/unique_fd.h"

namespace velunor::platform {

inline const std::filesystem::path defaultTransportDirectory = "/run/velunor-xpc";

struct TransportEndpoint {
    std::filesystem::path directory = defaultTransportDirectory;
    std::string serviceName;

    // directory/serviceName; nullopt when the name is not one plain path component or is too long
    // for a socket address. A long directory is fine: it is reached through a descriptor of it.
    std::optional<std::filesystem::path> socketPath() const;
};

// ---- Server ----

struct TransportConnectionContext {
    uint64_t id = 0;  // unique for the listener's life: the connection's identity
    PeerIdentity peer;
    uid_t uid = static_cast<uid_t>(-1);  // the connecting process's user, as the kernel names it
    pid_t foreignSender = 0;             // foreignSender: the process that sent the refused frame
};

// A connection turned away before it was served.
struct RefusedConnection {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    AdmissionRefusal reason = AdmissionRefusal::serviceFull;
};

enum class ConnectionCloseReason {
    peerClosed,         // the client closed, or the connection broke
    malformedFrame,     // a frame that does not decode, or that a client must not send
    oversizedFrame,     // a length above the frame cap
    stalledFrame,       // a frame that did not complete in time
    unhandledSelector,  // a request for a message without a handler
    writeFailed,        // the reply could not be written in time
    listenerStopped,
    idle,           // no request within the idle limit
    foreignSender,  // a frame from another process than the one that was accepted
    notAdmitted,    // a request its admission does not allow (see connection_admission.h)
};
std::string_view describe(ConnectionCloseReason reason);

class TransportListener {
public:
    struct Options {
        TransportEndpoint endpoint;
        std::size_t maxFrameBytes = defaultMaxFrameBytes;
        AdmissionLimits admission{};  // further connections are declined at once
        std::chrono::milliseconds frameCompletionLimit{10000};
        std::chrono::milliseconds writeLimit{5000};
        // A connection that is not persistent is closed when it has sent no request this long after
        // it was accepted or after its last reply.
        std::chrono::milliseconds idleLimit{5000};
        // The request that makes its connection persistent; none: no connection is.
        std::optional<uint8_t> persistentSelector{};
        // A connection that would be refused waits at most this long for a slot whose client has
        // already closed (its thread is about to see it), so a client may close and connect again.
        std::chrono::milliseconds closingSlotWait{1000};
    };
    using AcceptDecision = std::function<bool(const PeerIdentity&)>;
    // Runs on the connection's thread; its result is the reply data. An exception replies empty data.
    using Handler = std::function<std::string(const TransportConnectionContext&, const RequestArgument&)>;
    // Once per accepted connection, on its thread, after the socket is closed.
    using ClosedHandler = std::function<void(const TransportConnectionContext&, ConnectionCloseReason)>;
    // `process` pins the connected process (connectedPeerProcess).
    using PeerResolver = std::function<PeerIdentity(int socketFd, const ProcessHandle& process)>;
    // Connections refused before they were served; on the accepting or the connection's thread.
    using RefusalHandler = std::function<void(const RefusedConnection&)>;

    explicit TransportListener(Options options);
    ~TransportListener();  // stop()
    TransportListener(const TransportListener&) = delete;
    TransportListener& operator=(const TransportListener&) = delete;

    // Set these before start(). Without a decision every connection is declined.
    void setAcceptDecision(AcceptDecision decision);
    void setHandler(uint8_t selector, Handler handler);
    void setClosedHandler(ClosedHandler handler);
    void setPeerResolver(PeerResolver resolver);  // default identifyPeer
    void setRefusalHandler(RefusalHandler handler);

    // Creates the directory when missing (mode 0755), checks it belongs to this process's user and is
    // not writable by group or others, replaces a stale socket, binds (mode 0666) and starts
    // accepting. The error text on failure.
    std::optional<std::string> start();

    // Stops accepting, ends every connection and waits for their threads; a handler that is running
    // finishes first. Removes the socket. Idempotent.
    void stop();

    std::size_t connectionCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---- Client ----

struct TransportClientOptions {
    TransportEndpoint endpoint;
    uid_t expectedServerUid = 0;  // tests only: the daemon always runs as root
    std::size_t maxFrameBytes = defaultMaxFrameBytes;
};

struct RequestOutcome {
    enum class Kind { reply, invalidated, interrupted, timedOut };
    Kind kind = Kind::invalidated;
    std::string data;    // the reply data, for reply
    std::string detail;  // what happened, for the others
};
std::string_view describe(RequestOutcome::Kind kind);

class TransportConnection {
public:
    enum class State { open, interrupted, closed };

    // Connects, checks the server's uid and waits for "accepted", all within `timeLimit`. On failure
    // the outcome: invalidated (no service, server not privileged, refused) or timedOut.
    static std::variant<std::unique_ptr<TransportConnection>, RequestOutcome> open(
        const TransportClientOptions& options, std::chrono::milliseconds timeLimit);

    ~TransportConnection();
    TransportConnection(const TransportConnection&) = delete;
    TransportConnection& operator=(const TransportConnection&) = delete;

    // Sends one request and waits for its reply until `timeLimit`. Replies to earlier requests that
    // come in late are dropped. After an interruption every request answers interrupted at once.
    RequestOutcome request(uint8_t selector, const RequestArgument& argument, std::chrono::milliseconds timeLimit);

    // Sends without waiting for the reply, which will be dropped. False when the connection is over.
    bool send(uint8_t selector, const RequestArgument& argument, std::chrono::milliseconds timeLimit);

    // Waits up to `timeLimit` for the connection to end, dropping replies meanwhile.
    State waitUntilClosed(std::chrono::milliseconds timeLimit);

    // Ends the connection; safe from any thread, and wakes a call that is waiting (which then answers
    // invalidated, or State::closed). Operations other than close() run one at a time.
    void close();

    State state() const;

private:
    TransportConnection(UniqueFd fd, UniqueFd wakeFd, std::size_t maxFrameBytes);

    UniqueFd fd_;
    UniqueFd wakeFd_;
    std::size_t maxFrameBytes_;
    std::string buffer_;
    uint64_t nextRequestId_ = 0;
    std::atomic<State> state_{State::open};
    std::mutex operation_;
};

// One connection for one request: open, send, wait for the reply, close. The first of reply,
// invalidation, interruption or the time limit decides; everything after it is dropped.
RequestOutcome performRequest(const TransportClientOptions& options, uint8_t selector, const RequestArgument& argument,
                              std::chrono::milliseconds timeLimit);

}  // namespace velunor::platform
