// The clients' side of the transport: connecting, requests and replies.
#include "platform/transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/transport_io.h"

namespace velunor::platform {

using namespace transport_io;

namespace {

// Failure outcomes carry no reply data, only the kind and the text that explains it.
RequestOutcome outcome(RequestOutcome::Kind kind, std::string detail) { return {kind, {}, std::move(detail)}; }

}  // namespace

TransportConnection::TransportConnection(UniqueFd fd, UniqueFd wakeFd, std::size_t maxFrameBytes)
    : fd_(std::move(fd)), wakeFd_(std::move(wakeFd)), maxFrameBytes_(maxFrameBytes) {}

TransportConnection::~TransportConnection() = default;

std::variant<std::unique_ptr<TransportConnection>, RequestOutcome> TransportConnection::open(
    const TransportClientOptions& options, std::chrono::milliseconds timeLimit) {
    using Kind = RequestOutcome::Kind;
    // One deadline covers connecting, the uid check and the wait for "accepted", so the whole of
    // open() stays within timeLimit.
    const Deadline deadline = deadlineAfter(timeLimit);
    const auto path = options.endpoint.socketPath();
    if (!path) return outcome(Kind::invalidated, endpointProblem(options.endpoint));
    int addressError = 0;
    auto socketAddressOfPath = socketAddress(*path, addressError);
    if (!socketAddressOfPath) {
        // A missing socket file or directory means no service is there, as opposed to any other
        // failure to build the address.
        if (addressError == ENOENT || addressError == ENOTDIR) {
            return outcome(Kind::invalidated, "no service at " + path->string());
        }
        return outcome(Kind::invalidated, "cannot connect to " + path->string() + ": " + errorText(addressError));
    }
    sockaddr_un& address = socketAddressOfPath->address;

    // The socket is non-blocking, so every wait below goes through the deadline-aware helpers and
    // never blocks without a limit.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return outcome(Kind::invalidated, "socket: " + errorText(errno));
    // The eventfd is what close() signals so that a call waiting on this connection returns early.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return outcome(Kind::invalidated, "eventfd: " + errorText(errno));
    const int fd = socket.get();
    const int wakeFd = wake.get();
    // The connection object exists before connect because the wait for "accepted" reads into its
    // buffer_, and any bytes after that frame stay there for the first request.
    std::unique_ptr<TransportConnection> connection(
        new TransportConnection(std::move(socket), std::move(wake), options.maxFrameBytes));

    // connect is retried on EINTR and on EAGAIN; every other error ends open() with an invalidated
    // outcome.
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {  // the listener's backlog is full: try again shortly, within the limit
            // Nothing can signal the wake descriptor yet, because the connection has not been
            // returned, so this is only a pause of up to 10 ms, cut short by the deadline.
            waitFor(wakeFd, POLLIN, -1, earlier(deadline, deadlineAfter(std::chrono::milliseconds(10))));
            if (expired(deadline)) return outcome(Kind::timedOut, "the service did not take the connection in time");
            continue;
        }
        // ECONNREFUSED means a socket file with no listener behind it, which is reported the same
        // way as a missing file.
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return outcome(Kind::invalidated, "no service at " + path->string());
        }
        return outcome(Kind::invalidated, "cannot connect to " + path->string() + ": " + errorText(errno));
    }

    // The privileged connection: nothing is sent to a server that does not run as root.
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the credentials the server had when its socket was set up, and the check
    // is made before any byte is sent.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return outcome(Kind::invalidated, "cannot read the service's credentials: " + errorText(errno));
    }
    if (credentials.uid != options.expectedServerUid) {
        return outcome(Kind::invalidated, "the service at " + path->string() + " runs as uid " +
                                              std::to_string(credentials.uid) + ", not uid " +
                                              std::to_string(options.expectedServerUid));
    }

    Frame frame;
    // The first frame must be "accepted". Any other frame, or the end of the stream, means the
    // server turned this client away.
    switch (readFrame(fd, wakeFd, connection->buffer_, connection->maxFrameBytes_, deadline, std::nullopt, frame)) {
        case ReadStatus::frame:
            if (std::holds_alternative<AcceptedFrame>(frame)) return connection;
            return outcome(Kind::invalidated, "the service sent a frame before accepting the connection");
        case ReadStatus::closed: return outcome(Kind::invalidated, "the service refused the connection");
        case ReadStatus::timedOut: return outcome(Kind::timedOut, "the service did not accept the connection in time");
        case ReadStatus::malformed:
        case ReadStatus::oversized:
        case ReadStatus::woken:
        case ReadStatus::foreignSender: break;  // the client checks no sender
    }
    // The statuses that break out of the switch above all end here.
    return outcome(Kind::invalidated, "malformed frame from the service");
}

TransportConnection::State TransportConnection::state() const { return state_.load(); }

// close() does not take operation_, so it can run while another thread waits in request(). The
// compare-exchange moves only from open, so an interrupted connection keeps its state.
void TransportConnection::close() {
    State expected = State::open;
    state_.compare_exchange_strong(expected, State::closed);
    // The signal makes a pending readFrame or writeAll return woken, which the caller reports as
    // the closed case.
    signalWake(wakeFd_.get());
}

RequestOutcome TransportConnection::request(uint8_t selector, const RequestArgument& argument,
                                            std::chrono::milliseconds timeLimit) {
    using Kind = RequestOutcome::Kind;
    // Holding operation_ keeps request, send and waitUntilClosed from interleaving their frames
    // and their use of buffer_.
    std::lock_guard lock(operation_);
    const Deadline deadline = deadlineAfter(timeLimit);
    // The state tells the two endings apart: a local close() answers invalidated, while anything
    // else that ended the connection answers interrupted.
    const auto ended = [this] {
        return state_.load() == State::closed ? outcome(Kind::invalidated, "the connection was closed")
                                              : outcome(Kind::interrupted, "the connection to the service was lost");
    };
    if (state_.load() != State::open) return ended();
    // interrupt only moves the state from open, so a close() that came first keeps its closed
    // state and its invalidated answers.
    const auto interrupt = [this](std::string detail) {
        State expected = State::open;
        state_.compare_exchange_strong(expected, State::interrupted);
        return outcome(Kind::interrupted, std::move(detail));
    };

    // Ids start at 1 and are shared with send(), so each frame on this connection carries a
    // distinct id.
    const uint64_t id = ++nextRequestId_;
    switch (writeAll(fd_.get(), encodeFrame(RequestFrame{id, selector, argument}), wakeFd_.get(), deadline)) {
        case WriteResult::done: break;
        case WriteResult::failed: return interrupt("the connection to the service was lost");
        case WriteResult::woken: return ended();
        // A timeout leaves the connection open. If the reply comes later, the next request skips
        // it because its id does not match.
        case WriteResult::timedOut: return outcome(Kind::timedOut, "the request could not be sent in time");
    }
    for (;;) {
        Frame frame;
        switch (readFrame(fd_.get(), wakeFd_.get(), buffer_, maxFrameBytes_, deadline, std::nullopt, frame)) {
            case ReadStatus::frame:
                if (const auto* reply = std::get_if<ReplyFrame>(&frame)) {
                    if (reply->id == id) return {Kind::reply, reply->data, {}};
                    continue;  // a reply that came after its request gave up
                }
                // A server sends only replies after "accepted", so any other decoded frame breaks
                // the connection.
                return interrupt("malformed frame from the service");
            case ReadStatus::closed: return interrupt("the connection to the service was lost");
            case ReadStatus::malformed:
            case ReadStatus::oversized:
            case ReadStatus::foreignSender: return interrupt("malformed frame from the service");
            case ReadStatus::timedOut: return outcome(Kind::timedOut, "no reply within the time limit");
            case ReadStatus::woken: return ended();
        }
    }
}

bool TransportConnection::send(uint8_t selector, const RequestArgument& argument, std::chrono::milliseconds timeLimit) {
    std::lock_guard lock(operation_);
    if (state_.load() != State::open) return false;
    const uint64_t id = ++nextRequestId_;
    const auto result =
        writeAll(fd_.get(), encodeFrame(RequestFrame{id, selector, argument}), wakeFd_.get(), deadlineAfter(timeLimit));
    // Only a failed write marks the connection interrupted. A timeout or a wake returns false and
    // leaves the state as it was.
    if (result == WriteResult::failed) {
        State expected = State::open;
        state_.compare_exchange_strong(expected, State::interrupted);
    }
    return result == WriteResult::done;
}

// Reads and drops replies until the stream ends or breaks, which marks the connection interrupted;
// a timeout or close() stops the wait without changing the state.
TransportConnection::State TransportConnection::waitUntilClosed(std::chrono::milliseconds timeLimit) {
    std::lock_guard lock(operation_);
    const Deadline deadline = deadlineAfter(timeLimit);
    while (state_.load() == State::open) {
        Frame frame;
        const auto status = readFrame(fd_.get(), wakeFd_.get(), buffer_, maxFrameBytes_, deadline, std::nullopt, frame);
        // A decoded frame that is not a reply counts as a broken stream, just like a closed or
        // malformed one.
        if (status == ReadStatus::frame && std::holds_alternative<ReplyFrame>(frame)) continue;
        if (status == ReadStatus::timedOut || status == ReadStatus::woken) break;
        State expected = State::open;
        state_.compare_exchange_strong(expected, State::interrupted);
    }
    return state_.load();
}

RequestOutcome performRequest(const TransportClientOptions& options, uint8_t selector, const RequestArgument& argument,
                              std::chrono::milliseconds timeLimit) {
    const auto started = Clock::now();
    auto opened = TransportConnection::open(options, timeLimit);
    if (auto* failed = std::get_if<RequestOutcome>(&opened)) return std::move(*failed);
    auto& connection = std::get<std::unique_ptr<TransportConnection>>(opened);
    // The request gets what open() left of the limit. With 1000 ms given and 300 ms spent opening,
    // it gets 700 ms; if open() overran, it gets 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeLimit - (Clock::now() - started));
    auto result = connection->request(selector, argument, std::max(left, std::chrono::milliseconds(0)));
    // Closing before returning drops whatever the server sends later, and the connection is
    // destroyed when `opened` goes out of scope.
    connection->close();
    return result;
}

}  // namespace velunor::platform
