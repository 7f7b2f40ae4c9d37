// The daemon's side of the transport: accepting, admitting and serving connections.
#include "platform/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "platform/transport_io.h"

namespace velunor::platform {

using namespace transport_io;

struct TransportListener::State {
    explicit State(Options o) : options(std::move(o)), admission(options.admission) {}

    Options options;
    AcceptDecision decision;
    std::map<uint8_t, Handler> handlers;
    ClosedHandler closedHandler;
    PeerResolver resolver = identifyPeer;
    RefusalHandler refusalHandler;

    UniqueFd listenFd;
    UniqueFd stopFd;
    std::optional<std::filesystem::path> boundPath;
    dev_t boundDevice = 0;
    ino_t boundInode = 0;

    // An admitted connection until its thread has finished with it.
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        uid_t uid = 0;
        int fd = -1;       // the connection's socket until it is closed
        bool busy = true;  // identifying its peer or in a request handler
    };
    // What the kernel said about the connecting process when it connected.
    struct Peer {
        pid_t pid = 0;
        uid_t uid = 0;
        AdmissionGrant grant = AdmissionGrant::ordinary;
    };
    // An admitted connection waiting for a thread.
    struct Job {
        uint64_t id = 0;
        UniqueFd fd;
        Peer peer;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Guards workers, the admission ledger, the threads and the flags below.
    mutable std::mutex workersMutex;
    std::map<uint64_t, Worker> workers;
    // One thread at a time waits for the next connection (it leads); when one comes, another takes the
    // lead and the one that accepted it serves it, so no hand-over between threads delays a client.
    // Threads stay for the next connections: starting a thread for each cost more than the rest of a
    // short request.
    std::map<uint64_t, std::thread> threads;
    std::vector<uint64_t> retiredThreads;  // finished waiting; to be joined
    bool leading = false;
    std::condition_variable leadFree;
    std::size_t idleThreads = 0;  // waiting to lead
    uint64_t nextThreadId = 0;
    // A slot was given back, a worker became busy, or the listener stopped.
    std::condition_variable workersChanged;
    ConnectionAdmission admission;
    uint64_t nextConnectionId = 0;
    bool stopped = false;

    // Waits for the next connection and admits it; none once the listener stops.
    std::optional<Job> acceptNext();
    // Under workersMutex.
    void startThread();
    void threadLoop(uint64_t threadId);
    void serve(uint64_t id, UniqueFd fd, Peer peer);
    // Serves an accepted connection's requests; the reason it ended.
    ConnectionCloseReason serveRequests(int fd, TransportConnectionContext& context, const Peer& peer,
                                        const ProcessHandle& process, bool& persistent);
    void refuse(const RefusedConnection& refusal) const;
    std::variant<AdmissionGrant, AdmissionRefusal> admitOnceClosedSlotsAreFree(std::unique_lock<std::mutex>& lock,
                                                                               uid_t uid);
    bool slotIsClosing(uid_t uid, AdmissionRefusal refusal) const;
    void setBusy(uint64_t id, bool busy);
    void reapFinished();
    std::size_t liveCount() const;
};

// How long a thread that served a connection waits for the next one before it ends; the last one
// waiting stays.
constexpr std::chrono::seconds threadIdleLimit{10};

TransportListener::TransportListener(Options options) : state_(std::make_shared<State>(std::move(options))) {}

TransportListener::~TransportListener() { stop(); }

void TransportListener::setAcceptDecision(AcceptDecision decision) { state_->decision = std::move(decision); }
void TransportListener::setHandler(uint8_t selector, Handler handler) {
    state_->handlers[selector] = std::move(handler);
}
void TransportListener::setClosedHandler(ClosedHandler handler) { state_->closedHandler = std::move(handler); }
void TransportListener::setPeerResolver(PeerResolver resolver) { state_->resolver = std::move(resolver); }
void TransportListener::setRefusalHandler(RefusalHandler handler) { state_->refusalHandler = std::move(handler); }

std::optional<std::string> TransportListener::start() {
    State& s = *state_;
    if (s.listenFd.valid() || s.stopped) return "listener already started";
    const auto path = s.options.endpoint.socketPath();
    if (!path) return endpointProblem(s.options.endpoint);
    const auto& directory = s.options.endpoint.directory;

    if (::mkdir(directory.c_str(), 0755) == 0) {
        ::chmod(directory.c_str(), 0755);  // whatever the umask
    } else if (errno != EEXIST) {
        return "cannot create " + directory.string() + ": " + errorText(errno);
    }
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return directory.string() + " must be a directory owned by uid " + std::to_string(::geteuid()) +
               " and not writable by group or others";
    }

    int addressError = 0;
    auto socketAddressOfPath = socketAddress(*path, addressError);
    if (!socketAddressOfPath) return "cannot address " + path->string() + ": " + errorText(addressError);
    sockaddr_un& address = socketAddressOfPath->address;
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return path->string() + " exists and is not a socket";
        const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const bool live =
            probe.valid() &&
            (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN);
        if (live) return "another listener serves " + path->string();
        ::unlink(path->c_str());
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return "socket: " + errorText(errno);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "cannot bind " + path->string() + ": " + errorText(errno);
    }
    // Anyone may connect; each connection is then judged by its peer's identity.
    if (::chmod(path->c_str(), 0666) != 0 || ::listen(fd.get(), 64) != 0 || ::lstat(path->c_str(), &st) != 0) {
        const int error = errno;
        ::unlink(path->c_str());
        return "cannot listen on " + path->string() + ": " + errorText(error);
    }
    s.boundDevice = st.st_dev;
    s.boundInode = st.st_ino;
    s.stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.stopFd.valid()) {
        const int error = errno;
        ::unlink(path->c_str());
        return "eventfd: " + errorText(error);
    }
    s.listenFd = std::move(fd);
    s.boundPath = *path;
    // One to lead and one to take over from it when the first connection comes.
    std::lock_guard lock(s.workersMutex);
    s.startThread();
    s.startThread();
    return std::nullopt;
}

void TransportListener::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.workersMutex);
        if (s.stopped) return;
        s.stopped = true;
        s.workersChanged.notify_all();
    }
    if (s.stopFd.valid()) signalWake(s.stopFd.get());
    // Stopped: no thread starts any more. Those there end their connections and then themselves.
    std::map<uint64_t, std::thread> threads;
    {
        std::lock_guard lock(s.workersMutex);
        s.leadFree.notify_all();
        threads.swap(s.threads);
        s.retiredThreads.clear();
    }
    for (auto& [id, thread] : threads) {
        if (thread.joinable()) thread.join();
    }
    {
        std::lock_guard lock(s.workersMutex);
        s.workers.clear();
    }
    s.listenFd.reset();
    if (s.boundPath) {
        // Remove the socket only while it is still ours.
        struct stat st {};
        if (::lstat(s.boundPath->c_str(), &st) == 0 && st.st_dev == s.boundDevice && st.st_ino == s.boundInode) {
            ::unlink(s.boundPath->c_str());
        }
    }
    s.stopFd.reset();
}

std::size_t TransportListener::connectionCount() const { return state_->liveCount(); }

std::size_t TransportListener::State::liveCount() const {
    std::lock_guard lock(workersMutex);
    std::size_t count = 0;
    for (const auto& [id, worker] : workers) count += worker.done->load() ? 0 : 1;
    return count;
}

void TransportListener::State::reapFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(workersMutex);
        for (auto it = workers.begin(); it != workers.end();) {
            it = it->second.done->load() ? workers.erase(it) : std::next(it);
        }
        for (const uint64_t threadId : retiredThreads) {
            if (const auto found = threads.find(threadId); found != threads.end()) {
                finished.push_back(std::move(found->second));
                threads.erase(found);
            }
        }
        retiredThreads.clear();
    }
    for (auto& thread : finished) thread.join();
}

void TransportListener::State::startThread() {
    const uint64_t threadId = ++nextThreadId;
    // The thread holds the state alive; stop() joins it before the state can go away.
    threads.emplace(threadId, std::thread([this, threadId] { threadLoop(threadId); }));
}

void TransportListener::State::threadLoop(uint64_t threadId) {
    std::unique_lock lock(workersMutex);
    for (;;) {
        if (stopped) return;  // stop() joins it
        if (leading) {
            // The only thread waiting to lead waits for as long as it takes: the next connection then
            // finds a thread ready to take the lead instead of one to start.
            const auto leadIsFree = [&] { return stopped || !leading; };
            const bool woken = ++idleThreads > 1 ? leadFree.wait_for(lock, threadIdleLimit, leadIsFree)
                                                 : (leadFree.wait(lock, leadIsFree), true);
            --idleThreads;
            if (!woken && idleThreads > 0) {
                retiredThreads.push_back(threadId);  // joined by the leading thread or stop()
                return;
            }
            continue;
        }
        leading = true;
        lock.unlock();
        std::optional<Job> job = acceptNext();
        lock.lock();
        leading = false;
        if (!job) continue;
        if (!stopped) {
            if (idleThreads > 0)
                leadFree.notify_one();
            else
                startThread();
        }
        lock.unlock();
        serve(job->id, std::move(job->fd), job->peer);
        job->done->store(true);
        lock.lock();
    }
}

void TransportListener::State::refuse(const RefusedConnection& refusal) const {
    if (!refusalHandler) return;
    try {
        refusalHandler(refusal);
    } catch (...) {
        // A refusal that cannot be reported is still a refusal.
    }
}

// Under workersMutex. A live connection whose slot the refusal counts (any for a full service, the
// user's own for its limit) and whose client has closed while its thread waits for the next request.
bool TransportListener::State::slotIsClosing(uid_t uid, AdmissionRefusal refusal) const {
    for (const auto& [id, worker] : workers) {
        if (worker.busy || worker.fd < 0) continue;
        if (refusal == AdmissionRefusal::userLimit && worker.uid != uid) continue;
        pollfd p{worker.fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    }
    return false;
}

// Admits `uid`; where only closed clients hold the slots it needs, waits for them to be given back.
std::variant<AdmissionGrant, AdmissionRefusal> TransportListener::State::admitOnceClosedSlotsAreFree(
    std::unique_lock<std::mutex>& lock, uid_t uid) {
    const auto deadline = Clock::now() + options.closingSlotWait;
    for (;;) {
        auto admitted = admission.admit(uid);
        const auto* refusal = std::get_if<AdmissionRefusal>(&admitted);
        if (!refusal || Clock::now() >= deadline || !slotIsClosing(uid, *refusal)) return admitted;
        workersChanged.wait_until(lock, deadline);
        if (stopped) return admitted;
    }
}

void TransportListener::State::setBusy(uint64_t id, bool busy) {
    std::lock_guard lock(workersMutex);
    const auto found = workers.find(id);
    if (found == workers.end()) return;
    found->second.busy = busy;
    if (busy) workersChanged.notify_all();
}

std::optional<TransportListener::State::Job> TransportListener::State::acceptNext() {
    for (;;) {
        if (waitFor(listenFd.get(), POLLIN, stopFd.get(), std::nullopt) == WaitResult::woken) return std::nullopt;
        UniqueFd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give finished connections a moment to release theirs.
                reapFinished();
                waitFor(stopFd.get(), POLLIN, -1, deadlineAfter(std::chrono::milliseconds(50)));
            }
            continue;
        }
        reapFinished();
        // From here on the kernel names the writer of everything the client sends.
        const int on = 1;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            length != sizeof credentials) {
            continue;  // a peer that can't be named is not served
        }
        Peer peer{credentials.pid, credentials.uid, AdmissionGrant::ordinary};
        AdmissionRefusal refusal{};
        {
            std::unique_lock lock(workersMutex);
            if (stopped) return std::nullopt;
            auto admitted = admitOnceClosedSlotsAreFree(lock, peer.uid);
            if (stopped) return std::nullopt;
            if (const auto* grant = std::get_if<AdmissionGrant>(&admitted)) {
                peer.grant = *grant;
                const uint64_t id = ++nextConnectionId;
                const int socket = fd.get();
                auto done = std::make_shared<std::atomic<bool>>(false);
                workers.emplace(id, Worker{done, peer.uid, socket});
                return Job{id, std::move(fd), peer, std::move(done)};
            }
            refusal = std::get<AdmissionRefusal>(admitted);
        }
        // Closed before a byte is sent: the client sees it invalidated.
        refuse({peer.pid, peer.uid, refusal});
    }
}

void TransportListener::State::serve(uint64_t id, UniqueFd connection, Peer peer) {
    const int fd = connection.get();
    TransportConnectionContext context;
    context.id = id;
    context.uid = peer.uid;
    bool persistent = false;
    // The slot is given back before the client can see its connection end, so it may connect again
    // at once. The socket is forgotten under the lock before it is closed: the accepting thread
    // looks at it under that lock.
    const auto end = [&] {
        {
            std::lock_guard lock(workersMutex);
            admission.release(peer.uid, peer.grant, persistent);
            if (const auto found = workers.find(id); found != workers.end()) found->second.fd = -1;
            workersChanged.notify_all();
        }
        connection.reset();
    };

    const ProcessHandle process = connectedPeerProcess(fd, peer.pid);
    bool accepted = false;
    try {
        context.peer = resolver ? resolver(fd, process) : PeerIdentity{};
        // The identity was read just now. Bytes already waiting were written before that, possibly by
        // what the process ran before an exec; a client speaks only after it was accepted.
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            end();
            refuse({peer.pid, peer.uid, AdmissionRefusal::spokeFirst});
            return;
        }
        accepted = decision && decision(context.peer);
    } catch (...) {
        accepted = false;  // a decision that cannot be made is a refusal
    }
    if (!accepted) {  // declined: closed before a byte is sent, the client sees it invalidated
        end();
        return;
    }

    setBusy(id, false);
    const ConnectionCloseReason reason = serveRequests(fd, context, peer, process, persistent);
    end();
    if (closedHandler) closedHandler(context, reason);
}

ConnectionCloseReason TransportListener::State::serveRequests(int fd, TransportConnectionContext& context,
                                                              const Peer& peer, const ProcessHandle& process,
                                                              bool& persistent) {
    ConnectionCloseReason reason = ConnectionCloseReason::peerClosed;
    const auto writeFrame = [&](const Frame& frame) {
        switch (writeAll(fd, encodeFrame(frame), stopFd.get(), deadlineAfter(options.writeLimit))) {
            case WriteResult::done: return true;
            case WriteResult::woken: reason = ConnectionCloseReason::listenerStopped; return false;
            case WriteResult::failed:
            case WriteResult::timedOut: reason = ConnectionCloseReason::writeFailed; return false;
        }
        return false;
    };
    if (!writeFrame(AcceptedFrame{})) return reason;

    std::string buffer;
    SenderCheck sender{peer.pid, peer.uid, 0};
    for (;;) {
        Frame frame;
        const Deadline idleDeadline = persistent ? Deadline() : deadlineAfter(options.idleLimit);
        const auto status = readFrame(fd, stopFd.get(), buffer, options.maxFrameBytes, idleDeadline,
                                      options.frameCompletionLimit, frame, &sender);
        if (status == ReadStatus::frame && !process.isRunning()) {
            // The accepted process has exited: whoever holds its socket now, it is not that process,
            // even under a pid that was handed out again.
            context.foreignSender = peer.pid;
            return ConnectionCloseReason::foreignSender;
        }
        switch (status) {
            case ReadStatus::frame: break;
            case ReadStatus::closed: return ConnectionCloseReason::peerClosed;
            case ReadStatus::malformed: return ConnectionCloseReason::malformedFrame;
            case ReadStatus::oversized: return ConnectionCloseReason::oversizedFrame;
            case ReadStatus::timedOut:
                return buffer.empty() ? ConnectionCloseReason::idle : ConnectionCloseReason::stalledFrame;
            case ReadStatus::woken: return ConnectionCloseReason::listenerStopped;
            case ReadStatus::foreignSender:
                context.foreignSender = sender.offender;
                return ConnectionCloseReason::foreignSender;
        }
        const auto* request = std::get_if<RequestFrame>(&frame);
        if (!request) return ConnectionCloseReason::malformedFrame;
        const auto handler = handlers.find(request->selector);
        if (handler == handlers.end() || !handler->second) return ConnectionCloseReason::unhandledSelector;
        if (!persistent && options.persistentSelector && request->selector == *options.persistentSelector) {
            std::lock_guard lock(workersMutex);
            if (!admission.makePersistent(peer.uid, peer.grant)) return ConnectionCloseReason::notAdmitted;
            persistent = true;
        } else if (!persistent && peer.grant == AdmissionGrant::persistentOnly) {
            return ConnectionCloseReason::notAdmitted;
        }
        std::string data;
        setBusy(context.id, true);
        try {
            data = handler->second(context, request->argument);
        } catch (...) {
            data.clear();  // every request gets exactly one reply; empty data reads as a transport error
        }
        setBusy(context.id, false);
        if (encodeFrame(ReplyFrame{request->id, {}}).size() - frameHeaderBytes + data.size() > options.maxFrameBytes) {
            data.clear();  // too large to travel: the client gets empty data, a transport error
        }
        if (!writeFrame(ReplyFrame{request->id, std::move(data)})) return reason;
    }
}

}  // namespace velunor::platform
