/*
 * Keeps one copy of the application per user and display, in two halves that share a lock file and
 * a Unix socket in a directory only this user can write. claimSingleInstance runs before Qt
 * exists. It takes a non-blocking flock and, on winning, binds the listener; on losing, it sends
 * one newline-ended request to the holder and reads one newline-ended reply, retrying every 10 ms
 * until one deadline. SingleInstanceServer then owns the winning lock and listener and answers
 * requests from QSocketNotifier callbacks on the GUI thread's loop. Both halves reach the socket
 * through /proc/self/fd and the checked directory's descriptor.
 */
#include "app/entry/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/desktop/private_files.h"

namespace velunor {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds a line both ways: the server drops a connection whose unfinished request exceeds it, and
// a later start stops reading a reply past it.
constexpr std::size_t longestRequest = 64;
constexpr int mostConnections = 8;
// What a later start may take to send its request once connected.
constexpr auto requestLimit = std::chrono::seconds(2);
// Between two tries while the running copy is starting or ending.
constexpr int retryMilliseconds = 10;
constexpr std::string_view takenReply = "ok";

std::string lockName(const std::string& name) { return name + ".lock"; }
std::string socketName(const std::string& name) { return name + ".socket"; }

// The directory as it is now, opened without following a link, when it is this user's and nobody
// else may write to it: what is done inside it through the descriptor stays there.
UniqueFd openPrivateDirectory(const std::filesystem::path& directory) {
    // With O_DIRECTORY and O_NOFOLLOW, a final symbolic link is not followed and so is not
    // accepted as the directory.
    if (!directory.is_absolute()) return {};
    UniqueFd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return {};
    // The check is made on the opened descriptor, so it describes the very directory that the
    // later *at calls and /proc paths use.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
    return fd;
}

// Bound or connected through the directory's descriptor, so the address is short whatever the
// directory's path and names the directory that was checked.
bool fillAddress(sockaddr_un& address, int directory, const std::string& name) {
    address = {};
    address.sun_family = AF_UNIX;
    // With the directory on descriptor 7 and the name app.velunor.mac._0.socket, the path is
    // /proc/self/fd/7/app.velunor.mac._0.socket, 41 bytes.
    const std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative: poll waits forever on a negative timeout, so a passed deadline becomes 0, a
    // single immediate check.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

enum class HandOver { taken, notYet, failed };

// One try at the running copy's socket: notYet when nobody listens there (yet, or any more) or the
// copy closed without an answer, as one that is quitting does.
HandOver handOver(int directory, const std::string& name, std::string_view request, Clock::time_point deadline,
                  std::string& problem) {
    sockaddr_un address;
    if (!fillAddress(address, directory, socketName(name))) {
        problem = "its socket's address is too long";
        return HandOver::failed;
    }
    // Non-blocking, so connect never waits; on Linux a full listen backlog makes it fail with
    // EAGAIN, and sends and reads wait only through waitFor until the deadline.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        problem = std::string("cannot make a socket: ") + std::strerror(errno);
        return HandOver::failed;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // ENOENT means no socket file yet; ECONNREFUSED means a file with no listener, from a copy
        // starting, quitting or ended; EAGAIN means a full backlog. The caller retries each of
        // them.
        if (errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) return HandOver::notYet;
        problem = std::string("cannot reach it: ") + std::strerror(errno);
        return HandOver::failed;
    }
    if (!peerIsThisUser(fd.get())) {
        problem = "its socket belongs to another user";
        return HandOver::failed;
    }
    const std::string message = std::string(request) + "\n";
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t wrote = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno == EINTR) {
        } else if (wrote < 0 && errno == EAGAIN && waitFor(fd.get(), POLLOUT, deadline)) {
        } else {
            return HandOver::notYet;
        }
    }
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        if (!waitFor(fd.get(), POLLIN, deadline)) {
            problem = "it did not answer";
            return HandOver::failed;
        }
        char bytes[64];
        const ssize_t got = ::recv(fd.get(), bytes, sizeof bytes, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of stream without a full line: the running copy closed the connection unanswered, as
        // it does while quitting.
        if (got <= 0) return HandOver::notYet;
        reply.append(bytes, static_cast<std::size_t>(got));
        // A break happens only when the first 64 bytes held no newline, so the text kept is longer
        // than takenReply and ends as a refusal.
        if (reply.size() > longestRequest) break;
    }
    reply = reply.substr(0, reply.find('\n'));
    if (reply == takenReply) return HandOver::taken;
    problem = "it refused the request: " + reply;
    return HandOver::failed;
}

std::string secondsText(std::chrono::milliseconds limit) {
    // Rounded to tenths: 5000 ms gives 50 tenths and "5 s"; 1250 ms gives (1250 + 50) / 100 = 13
    // tenths and "1.3 s".
    const auto tenths = (limit.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

std::optional<SingleInstancePlace> singleInstancePlace(const char* runtimeDirectory, const char* display,
                                                       const char* waylandDisplay) {
    SingleInstancePlace place;
    // A runtime directory that is missing, relative, a link, another user's or writable by others
    // falls back to /tmp/velunor-runtime-<euid>; an exception while making that private means no
    // place.
    if (runtimeDirectory && openPrivateDirectory(runtimeDirectory).valid()) {
        place.directory = runtimeDirectory;
    } else {
        place.directory = "/tmp/velunor-runtime-" + std::to_string(::geteuid());
        try {
            platform::ensurePrivateDirectory(place.directory);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::string shown = display && *display ? display : waylandDisplay && *waylandDisplay ? waylandDisplay : "";
    // ":0" and ":0.0" are one display: the screen number after the display's is left out.
    const auto colon = shown.rfind(':');
    const auto dot = shown.rfind('.');
    // The dot must follow the last colon: ":0.0" becomes ":0", while "host.lan:0" keeps its dot,
    // which precedes the colon.
    if (colon != std::string::npos && dot != std::string::npos && dot > colon) shown.resize(dot);
    place.name = "app.velunor.mac";
    if (!shown.empty()) {
        place.name += '.';
        // At most 64 characters, each not a letter, digit or hyphen becoming an underscore: ":0"
        // gives app.velunor.mac._0, and "wayland-0" gives app.velunor.mac.wayland-0.
        for (const char c : shown.substr(0, 64))
            place.name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    }
    return place;
}

SingleInstanceClaim claimSingleInstance(const SingleInstancePlace& place, std::string_view request,
                                        std::chrono::milliseconds limit) {
    SingleInstanceClaim claim;
    auto unguarded = [&](std::string what) {
        claim.outcome = SingleInstanceClaim::Outcome::unguarded;
        claim.problem = std::move(what) + " in " + place.directory.string();
        claim.lock.reset();
        claim.listener.reset();
        return std::move(claim);
    };
    const UniqueFd directory = openPrivateDirectory(place.directory);
    if (!directory.valid()) return unguarded("not a directory of this user alone");
    claim.lock.reset(::openat(directory.get(), lockName(place.name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                              0600));
    if (!claim.lock.valid()) return unguarded(std::string("cannot open the lock: ") + std::strerror(errno));

    // One deadline covers every try and each try's send and read, so the whole claim stays within
    // about limit.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Either the lock is free now and this process becomes the first copy, or flock fails with
        // EWOULDBLOCK and the holder is asked instead.
        if (::flock(claim.lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // The lock's holder alone may replace the socket: what is there was left by a copy that ended.
            const std::string socket = socketName(place.name);
            if (::unlinkat(directory.get(), socket.c_str(), 0) != 0 && errno != ENOENT)
                return unguarded(std::string("cannot clear the socket: ") + std::strerror(errno));
            sockaddr_un address;
            claim.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            // Any failure here, including an address too long for sun_path, leaves the process
            // unguarded, and the unguarded helper closes the lock it took.
            if (!claim.listener.valid() || !fillAddress(address, directory.get(), socket) ||
                ::bind(claim.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(claim.listener.get(), mostConnections) != 0)
                return unguarded(std::string("cannot listen: ") + std::strerror(errno));
            claim.outcome = SingleInstanceClaim::Outcome::first;
            return claim;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return unguarded(std::string("cannot lock: ") + std::strerror(errno));
        std::string problem;
        switch (handOver(directory.get(), place.name, request, deadline, problem)) {
            case HandOver::taken:
                claim.outcome = SingleInstanceClaim::Outcome::handedOver;
                claim.lock.reset();
                return claim;
            case HandOver::failed:
                claim.outcome = SingleInstanceClaim::Outcome::failed;
                claim.problem = std::move(problem);
                claim.lock.reset();
                return claim;
            case HandOver::notYet: break;
        }
        // With a limit of 5 s and a copy that stopped listening while quitting, every try is
        // notYet until its lock frees or the time ends with "it did not take the request within 5
        // s".
        if (Clock::now() >= deadline) {
            claim.outcome = SingleInstanceClaim::Outcome::failed;
            claim.problem = "it did not take the request within " + secondsText(limit);
            claim.lock.reset();
            return claim;
        }
        ::poll(nullptr, 0, std::min(retryMilliseconds, millisecondsUntil(deadline)));
    }
}

// --- SingleInstanceServer

namespace {
// Quiet at once and deleted later: a connection ends inside its notifier's own signal.
void retire(QSocketNotifier* notifier) {
    notifier->setEnabled(false);
    notifier->deleteLater();
}
}  // namespace

struct SingleInstanceServer::Connection {
    UniqueFd fd;
    std::string received;
    std::unique_ptr<QSocketNotifier, void (*)(QSocketNotifier*)> notifier{nullptr, &retire};  // before fd closes
};

SingleInstanceServer::SingleInstanceServer(SingleInstanceClaim claim, Handler handler, QObject* parent)
    : QObject(parent), lock_(std::move(claim.lock)), listener_(std::move(claim.listener)), handler_(std::move(handler)) {
    if (!listener_.valid()) return;
    notifier_ = std::make_unique<QSocketNotifier>(listener_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SingleInstanceServer::acceptPending);
}

SingleInstanceServer::~SingleInstanceServer() = default;

void SingleInstanceServer::acceptPending() {
    // Accepts everything queued on each activation; the non-blocking listener ends the loop once
    // the queue is empty.
    while (listener_.valid()) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Only the user's own later starts; the directory already keeps others away.
        if (!peerIsThisUser(fd.get()) || connections_.size() >= static_cast<std::size_t>(mostConnections)) continue;
        // Ids only grow, so a late callback for a dropped connection finds nothing, and drop of a
        // missing id does nothing.
        const auto id = nextConnection_++;
        auto connection = std::make_unique<Connection>();
        connection->notifier.reset(new QSocketNotifier(fd.get(), QSocketNotifier::Read));
        connect(connection->notifier.get(), &QSocketNotifier::activated, this, [this, id] { readFrom(id); });
        // A peer that connects but never sends a full line is dropped after 2 s; the timer's
        // context is the connection's notifier.
        QTimer::singleShot(requestLimit, connection->notifier.get(), [this, id] { drop(id); });
        connection->fd = std::move(fd);
        connections_.emplace(id, std::move(connection));
    }
}

void SingleInstanceServer::readFrom(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Connection& connection = *found->second;
    char bytes[longestRequest];
    const ssize_t got = ::recv(connection.fd.get(), bytes, sizeof bytes, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) return drop(id);
    connection.received.append(bytes, static_cast<std::size_t>(got));
    const auto end = connection.received.find('\n');
    if (end == std::string::npos) {
        // A line still without a newline after more than 64 bytes is dropped unanswered;
        // "open-panel\n" is 11 bytes.
        if (connection.received.size() > longestRequest) drop(id);
        return;
    }
    const std::string request = connection.received.substr(0, end);
    std::string reply;
    // Only "open-panel" reaches the handler; any other line is answered "unknown request", which
    // the later start reports as a refusal.
    if (request != openPanelRequest) {
        reply = "unknown request";
    } else if (handler_(request)) {
        reply = takenReply;
    } else {
        // Closed without an answer: the later start waits for this copy's lock and takes its place.
        stopListening();
        // After this, later starts get ECONNREFUSED and this one reads end of stream; both retry
        // until this process ends and frees the lock.
        return drop(id);
    }
    reply += '\n';
    [[maybe_unused]] const ssize_t sent = ::send(connection.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    drop(id);
}

// Destroying the Connection retires its notifier before its descriptor, as the member order puts
// the notifier last.
void SingleInstanceServer::drop(std::uint64_t id) { connections_.erase(id); }

void SingleInstanceServer::stopListening() {
    // The notifier goes before the descriptor it watches; the socket file stays on disk, and later
    // starts see it as a refused connection.
    notifier_.reset();
    listener_.reset();
}

}  // namespace velunor
