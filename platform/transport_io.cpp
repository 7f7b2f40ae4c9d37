// The byte-level work that the listener and the client share: waiting, whole writes, frame reads.
#include "platform/transport_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velunor::platform {
namespace transport_io {

std::string errorText(int error) { return std::strerror(error); }

Deadline deadlineAfter(std::chrono::milliseconds limit) { return Clock::now() + limit; }

Deadline earlier(Deadline a, Deadline b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Milliseconds for poll(): -1 without a deadline, rounded up so a wait never ends early.
int pollTimeout(Deadline deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounding up keeps poll from returning just before the deadline: 1.2 ms left becomes 2, not
    // 1, which would otherwise give a zero-timeout poll and a busy spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap splits a long wait into polls of at most a minute; waitFor loops and recomputes the
    // timeout each time.
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

bool expired(Deadline deadline) { return deadline && Clock::now() >= *deadline; }

// Waits for `events` on fd, or for the wake descriptor to become readable (it stays readable once
// signalled), or for the deadline.
WaitResult waitFor(int fd, short events, int wakeFd, Deadline deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // With a negative wakeFd only the first entry is passed, so the wake slot is never polled.
        const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, pollTimeout(deadline));
        if (n < 0 && errno == EINTR) continue;
        // Any other poll error is reported as ready, so the caller's next send or recv hits and
        // reports the error itself.
        if (n < 0) return WaitResult::ready;  // let the next read or write report the error
        // The wake check comes first: a stopped listener wins even when data is also ready.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return WaitResult::woken;
        if (fds[0].revents != 0) return WaitResult::ready;
        // Reached on a timeout or a non-POLLIN wake event; the loop polls again until the deadline
        // has really passed.
        if (expired(deadline)) return WaitResult::timedOut;
    }
}

WriteResult writeAll(int fd, std::string_view bytes, int wakeFd, Deadline deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            switch (waitFor(fd, POLLOUT, wakeFd, deadline)) {
                // The continue resumes the while loop and retries the send.
                case WaitResult::ready: continue;
                case WaitResult::woken: return WriteResult::woken;
                case WaitResult::timedOut: return WriteResult::timedOut;
            }
        }
        // A zero-byte send and every error other than would-block end up here.
        return WriteResult::failed;
    }
    return WriteResult::done;
}

// One recv; with a sender check, the writer of what arrived must be the expected process. The
// kernel never hands out bytes of two writers in one call.
ssize_t receive(int fd, char* data, std::size_t size, SenderCheck* sender) {
    if (!sender) return ::recv(fd, data, size, 0);
    iovec vector{data, size};
    // The control buffer has room for exactly one credentials message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) return n;
    std::optional<ucred> writer;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        // Headers of another size are ignored; if several match, the last one is kept.
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            writer = credentials;
        }
    }
    // A truncated control part, missing credentials or a different pid or uid all fail with EPERM,
    // which readFrame turns into foreignSender; offender stays 0 when no credentials came.
    if ((message.msg_flags & MSG_CTRUNC) != 0 || !writer || writer->pid != sender->pid || writer->uid != sender->uid) {
        sender->offender = writer ? writer->pid : 0;
        errno = EPERM;
        return -1;
    }
    return n;
}

// Reads the next frame into `frame`. `buffer` keeps bytes that arrived beyond it. Waits until
// `deadline`; once part of a frame is in, that frame must complete within `completionLimit`.
ReadStatus readFrame(int fd, int wakeFd, std::string& buffer, std::size_t maxFrameBytes, Deadline deadline,
                     std::optional<std::chrono::milliseconds> completionLimit, Frame& frame,
                     SenderCheck* sender) {
    Deadline frameDeadline;
    // Bytes left over from an earlier call are a frame already begun, so its completion clock
    // starts now.
    if (!buffer.empty() && completionLimit) frameDeadline = deadlineAfter(*completionLimit);
    char chunk[65536];
    for (;;) {
        // The buffer is decoded before any recv, so a frame already buffered by the previous call
        // is returned without touching the socket.
        if (buffer.size() >= frameHeaderBytes) {
            const uint32_t length = decodeFrameLength(buffer.data());
            // The length is judged from the header alone: with a 1 MiB limit, a prefix announcing
            // 2,000,000 bytes fails after 4 bytes without waiting for the body.
            if (length > maxFrameBytes) return ReadStatus::oversized;
            if (buffer.size() >= frameHeaderBytes + length) {
                auto decoded = decodeFrameBody(std::string_view(buffer).substr(frameHeaderBytes, length));
                if (!decoded) return ReadStatus::malformed;
                // Only this frame is removed; bytes of the next one stay for the next call.
                buffer.erase(0, frameHeaderBytes + length);
                frame = std::move(*decoded);
                return ReadStatus::frame;
            }
        }
        const ssize_t n = receive(fd, chunk, sizeof chunk, sender);
        if (n > 0) {
            // The first bytes of a new frame start its completion clock.
            if (buffer.empty() && completionLimit) frameDeadline = deadlineAfter(*completionLimit);
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return ReadStatus::closed;
        if (errno == EINTR) continue;
        if (errno == EPERM && sender) return ReadStatus::foreignSender;
        // Any other receive error counts as a closed connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::closed;
        // The wait ends at the idle deadline or the frame's completion deadline, whichever is
        // sooner.
        const Deadline limit = earlier(deadline, frameDeadline);
        switch (waitFor(fd, POLLIN, wakeFd, limit)) {
            case WaitResult::ready: break;
            case WaitResult::woken: return ReadStatus::woken;
            case WaitResult::timedOut: return ReadStatus::timedOut;
        }
    }
}

void signalWake(int wakeFd) {
    // Adds one to the eventfd counter; waitFor only polls it and never reads it, so it stays
    // readable and every later wait on it returns woken.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
}

bool isPlainComponent(std::string_view name) {
    // Rejects names that would not be exactly one entry inside the directory.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Strictly less, leaving room for the terminating NUL that socketAddress copies.
bool fitsSocketAddress(std::size_t pathLength) { return pathLength < sizeof(sockaddr_un::sun_path); }

std::optional<SocketAddress> socketAddress(const std::filesystem::path& path, int& error) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::string text = path.native();
    if (!fitsSocketAddress(text.size())) {
        // The parent directory is opened with O_PATH and the descriptor kept in the result, so the
        // /proc path below stays valid until bind or connect.
        result.directory = UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!result.directory.valid()) {
            error = errno;
            return std::nullopt;
        }
        // With descriptor 7 the address becomes "/proc/self/fd/7/" followed by the file name.
        text =
            std::string(descriptorDirectory) + std::to_string(result.directory.get()) + "/" + path.filename().string();
        if (!fitsSocketAddress(text.size())) {
            error = ENAMETOOLONG;
            return std::nullopt;
        }
    }
    // Copies the NUL as well; the length check above guaranteed room for it.
    std::memcpy(result.address.sun_path, text.c_str(), text.size() + 1);
    return result;
}

std::string endpointProblem(const TransportEndpoint& endpoint) {
    if (!isPlainComponent(endpoint.serviceName) || endpoint.directory.empty()) {
        return "invalid service name for a socket: " + endpoint.serviceName;
    }
    // The limit allows for the NUL and the widest /proc prefix: with Linux's 108-byte sun_path
    // that is 108 - 1 - 25 = 82 bytes.
    return "socket path too long: the service name may have at most " +
           std::to_string(sizeof(sockaddr_un::sun_path) - 1 - descriptorPathOverhead) +
           " bytes: " + endpoint.serviceName;
}

}  // namespace transport_io

using namespace transport_io;

std::optional<std::filesystem::path> TransportEndpoint::socketPath() const {
    if (!isPlainComponent(serviceName) || directory.empty()) return std::nullopt;
    auto path = directory / serviceName;
    // A path is refused only when it fits neither directly nor through a directory descriptor of
    // the widest possible number.
    if (!fitsSocketAddress(path.native().size()) && !fitsSocketAddress(descriptorPathOverhead + serviceName.size())) {
        return std::nullopt;
    }
    return path;
}

std::string_view describe(ConnectionCloseReason reason) {
    switch (reason) {
        case ConnectionCloseReason::peerClosed: return "peer closed";
        case ConnectionCloseReason::malformedFrame: return "malformed frame";
        case ConnectionCloseReason::oversizedFrame: return "oversized frame";
        case ConnectionCloseReason::stalledFrame: return "incomplete frame timed out";
        case ConnectionCloseReason::unhandledSelector: return "unhandled selector";
        case ConnectionCloseReason::writeFailed: return "reply could not be written";
        case ConnectionCloseReason::listenerStopped: return "listener stopped";
        case ConnectionCloseReason::idle: return "no request in time";
        case ConnectionCloseReason::foreignSender: return "a frame from another process";
        case ConnectionCloseReason::notAdmitted: return "a request its admission does not allow";
    }
    // Reached only for a value outside the declared enumerators.
    return "unknown";
}

std::string_view describe(RequestOutcome::Kind kind) {
    switch (kind) {
        case RequestOutcome::Kind::reply: return "reply";
        case RequestOutcome::Kind::invalidated: return "invalidated";
        case RequestOutcome::Kind::interrupted: return "interrupted";
        case RequestOutcome::Kind::timedOut: return "timedOut";
    }
    return "unknown";
}

}  // namespace velunor::platform
