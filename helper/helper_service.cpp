/*
 * Runs the root daemon's service: it checks that launchd started it as root, prepares the state
 * directory, builds the hold coordinator, rewrites a heartbeat file on a timer, and serves a
 * transport listener whose per-selector handlers turn requests into coordinator calls and encoded
 * replies. Presence connections are tracked by id, and when the last one closes a one-shot timer
 * restores all protection after a grace period unless a presence has come back. Scheduled work
 * runs through guarded(), which checks a shared lifetime flag under a shared lock. That way the
 * destructor waits out work that is running, and later runs return without touching the service.
 * Holds are serialized by a timed gate.
 */
#include "helper/helper_service.h"

#include <pthread.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "helper/helper_log.h"
#include "helper/protected_file.h"
#include "shared/helper_protocol.h"
#include "shared/protocol_coding.h"

// The process environment that processEnvironment copies into a map.
extern char** environ;

namespace velunor {

namespace {

using platform::RequestArgument;

// A handle may outlive its scheduler; the timer may not outlive the scheduler's timer service, so
// the scheduler takes it back (detach()) before its io_context goes, and the handle is left inert.
class AsioScheduledWork final : public ScheduledWork, public std::enable_shared_from_this<AsioScheduledWork> {
public:
    // The timer is bound to one lane's io_context; an empty interval makes the work one-shot.
    AsioScheduledWork(asio::io_context& context, std::function<void()> work,
                      std::optional<std::chrono::milliseconds> interval)
        : timer_(std::make_unique<asio::steady_timer>(context)), work_(std::move(work)), interval_(interval) {}

    // The lock is taken because cancel and detach may run on other threads; the wait's handler
    // holds a shared_ptr to this item, so the item lives until the handler runs even after its
    // caller drops it.
    void arm(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        timer_->expires_after(delay);
        waitLocked();
    }

    // The flag stops a handler that was already queued with success; timer_ is null after detach,
    // hence the check.
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (timer_) timer_->cancel();
    }

    // Called by the scheduler once its threads have stopped, while its io_context still exists.
    void detach() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        timer_.reset();
    }

private:
    void waitLocked() {
        timer_->async_wait([self = shared_from_this()](const asio::error_code& error) { self->fire(error); });
    }

    // The lock is released before the work runs, so work that cancels its own handle does not
    // deadlock; cancelled_ is checked again afterwards because a cancel or detach may have come
    // meanwhile, and detach leaves timer_ null.
    void fire(const asio::error_code& error) {
        {
            std::lock_guard lock(mutex_);
            if (error || cancelled_) return;
        }
        work_();
        if (!interval_) return;
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        // The next tick counts from the previous expiry rather than from now, so ticks do not
        // drift; after an overrun, whole missed intervals are skipped. With a 1000 ms interval, an
        // expiry at 10 s and now at 12.5 s, next is 11 s, 1500 ms / 1000 ms gives 1, plus 1 is 2
        // intervals, so next becomes 13 s.
        auto next = timer_->expiry() + *interval_;
        const auto now = asio::steady_timer::clock_type::now();
        if (next <= now) next += ((now - next) / *interval_ + 1) * *interval_;
        timer_->expires_at(next);
        waitLocked();
    }

    std::mutex mutex_;
    bool cancelled_ = false;
    std::unique_ptr<asio::steady_timer> timer_;
    std::function<void()> work_;
    std::optional<std::chrono::milliseconds> interval_;
};

// Repeating work (the heartbeat) and one-shot work (the last-client restore) each have a thread of
// their own, so a long restore never holds up the heartbeat; with one thread per timer service no
// tick has to wake a second thread.
class AsioUtilityScheduler final : public UtilityScheduler {
public:
    // Each lane runs its own io_context on its own thread; the work guard keeps run() from
    // returning while no timer is pending.
    AsioUtilityScheduler() {
        for (Lane* lane : {&repeating_, &oneShot_}) {
            lane->thread = std::thread([lane] { lane->context.run(); });
            pthread_setname_np(lane->thread.native_handle(), "HelperUtility");
        }
    }

    // Dropping the guards and stopping the contexts lets both run() calls return before the joins.
    // A lane thread that ends up running this destructor itself detaches rather than joins itself.
    // The items are detached last, while the lanes' io_contexts, destroyed only after this body,
    // still exist.
    ~AsioUtilityScheduler() override {
        for (Lane* lane : {&repeating_, &oneShot_}) {
            lane->keepAlive.reset();
            lane->context.stop();
        }
        for (Lane* lane : {&repeating_, &oneShot_}) {
            if (lane->thread.get_id() == std::this_thread::get_id()) {
                lane->thread.detach();
            } else if (lane->thread.joinable()) {
                lane->thread.join();
            }
        }
        std::lock_guard lock(itemsMutex_);
        for (const auto& weakItem : items_)
            if (auto item = weakItem.lock()) item->detach();
    }

    // One-shot work goes to its own lane and repeating work to the other, as the class comment
    // describes.
    std::shared_ptr<ScheduledWork> runAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        return track(std::make_shared<AsioScheduledWork>(oneShot_.context, std::move(work), std::nullopt), delay);
    }

    std::shared_ptr<ScheduledWork> runEvery(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                                            std::function<void()> work) override {
        return track(std::make_shared<AsioScheduledWork>(repeating_.context, std::move(work), interval), firstDelay);
    }

private:
    struct Lane {
        // The concurrency hint of 1 matches the single thread that runs each context.
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> keepAlive{context.get_executor()};
        std::thread thread;
    };

    // Expired entries are pruned at each registration, so finished one-shots do not pile up; the
    // item is recorded before it is armed, so the destructor can detach any item whose timer is
    // live.
    std::shared_ptr<ScheduledWork> track(std::shared_ptr<AsioScheduledWork> item, std::chrono::milliseconds delay) {
        {
            std::lock_guard lock(itemsMutex_);
            std::erase_if(items_, [](const auto& weakItem) { return weakItem.expired(); });
            items_.push_back(item);
        }
        item->arm(delay);
        return item;
    }

    std::mutex itemsMutex_;
    std::vector<std::weak_ptr<AsioScheduledWork>> items_;
    Lane repeating_;
    Lane oneShot_;
};

// _exit skips stdio's own flushing at exit, so buffered output is flushed by hand first.
void flushAndExit(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

// Which argument kinds each message takes; a null or missing argument stands for empty data or the
// empty string, as the protocol allows.
bool argumentFits(MessageArgument expected, RequestArgument::Kind kind) {
    // Each case refuses only the one kind that cannot stand for it: a data message refuses a
    // string, a string message refuses data, and a message without an argument takes only none.
    switch (expected) {
        case MessageArgument::none: return kind == RequestArgument::Kind::none;
        case MessageArgument::data: return kind != RequestArgument::Kind::string;
        case MessageArgument::string:
        case MessageArgument::optionalString: return kind != RequestArgument::Kind::data;
    }
    return false;
}

platform::TransportListener::Options listenerOptions(const HelperServiceOptions& options) {
    platform::TransportListener::Options listener;
    listener.endpoint.directory = options.transportDirectory;
    listener.endpoint.serviceName = options.configuration.machServiceName;
    // A presence connection stays open for the life of its application; every other one is closed
    // once it has sent nothing for a while.
    listener.persistentSelector = static_cast<uint8_t>(HelperMessage::beginPresence);
    return listener;
}

}  // namespace

std::shared_ptr<UtilityScheduler> makeUtilityScheduler() { return std::make_shared<AsioUtilityScheduler>(); }

namespace {
// The heartbeat is rewritten every interval, so it is written without the durability that
// rootFileOptions would otherwise ask for; the mode is 0644.
platform::ReplaceOptions heartbeatOptions() {
    platform::ReplaceOptions options = rootFileOptions(0644);
    options.durable = false;
    return options;
}
}  // namespace

HelperService::HelperService(HelperServiceOptions options)
    : options_(std::move(options)),
      heartbeatDirectory_(options_.configuration.heartbeatURL().parent_path()),
      heartbeatFile_(options_.configuration.heartbeatURL(), heartbeatOptions()),
      lifetime_(std::make_shared<Lifetime>()),
      listener_(listenerOptions(options_)) {
    // Each missing dependency gets its default here, before the handlers below can use it.
    if (!options_.scheduler) options_.scheduler = makeUtilityScheduler();
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
    if (!options_.fileManager) options_.fileManager = &systemFileAttributes();
    if (!options_.exitProcess) options_.exitProcess = flushAndExit;

    // The listener is stopped first thing in the destructor, so these never outlive the service.
    if (options_.peerResolver) listener_.setPeerResolver(options_.peerResolver);
    listener_.setAcceptDecision([this](const platform::PeerIdentity& peer) { return acceptConnection(peer); });
    // One handler is installed per protocol message, each capturing its selector, so handleRequest
    // can look up the spec.
    for (const HelperMessageSpec& spec : helperProtocol) {
        const auto selector = static_cast<uint8_t>(spec.message);
        listener_.setHandler(selector, [this, selector](const platform::TransportConnectionContext& context,
                                                        const RequestArgument& argument) {
            return handleRequest(context.id, selector, argument);
        });
    }
    listener_.setClosedHandler(
        [this](const platform::TransportConnectionContext& context, platform::ConnectionCloseReason reason) {
            handleConnectionClosed(context.id, context.peer.pid, reason, context.uid, context.foreignSender);
        });
    listener_.setRefusalHandler(
        [this](const platform::RefusedConnection& refusal) { handleRefusedConnection(refusal); });
}

HelperService::~HelperService() {
    // Stopping the listener first means no handler can start while the rest of the service is torn
    // down.
    listener_.stop();
    {
        // Waits for scheduled work that is running; later runs find the service gone.
        std::unique_lock lock(lifetime_->mutex);
        // The exclusive lock waits until every guarded run holding the shared lock has finished;
        // runs that come after find alive false.
        lifetime_->alive = false;
    }
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    // The pending restore is cancelled under the same lock that register and unregister use to
    // replace it.
    std::lock_guard lock(connectionQueue_);
    if (lastClientDisconnectWork_) lastClientDisconnectWork_->cancel();
}

void HelperService::log(std::string_view message) const {
    if (options_.log) {
        options_.log(message);
    } else {
        helperLog(message);
    }
}

void HelperService::logForUser(uid_t uid, std::string_view message) const {
    if (options_.log) {
        options_.log(message);
    } else {
        // The uid is kept in the cause unfolded, so one user's lines cannot use up another user's
        // burst; "client disconnected pid=812" from uid 501 gets the cause "uid=501 client
        // disconnected pid=#".
        helperLog(message, "uid=" + std::to_string(uid) + " " + logCause(message));
    }
}

std::function<void()> HelperService::guarded(std::function<void(HelperService&)> work) {
    // The closure holds its own copy of lifetime_, so the flag and mutex outlive the service; the
    // shared lock lets runs proceed side by side while only the destructor's exclusive lock waits
    // for them.
    return [lifetime = lifetime_, this, work = std::move(work)] {
        std::shared_lock lock(lifetime->mutex);
        if (!lifetime->alive) return;
        work(*this);
    };
}

template <typename T>
std::string HelperService::replyEncoded(const T& value) const {
    // On an encoding failure the client gets empty data, as it does for a request the protocol
    // cannot express.
    try {
        return makeProtocolEncoder().encode(value);
    } catch (const std::exception& error) {
        log(std::string("reply encoding failed: ") + error.what());
        return {};
    }
}

// MARK: Launch

std::optional<std::string> HelperService::validateLaunchContext(uid_t euid,
                                                                const std::map<std::string, std::string>& environment,
                                                                const HelperConfigurationValues& configuration) {
    // Both conditions are needed: root, and launchd's XPC_SERVICE_NAME equal to the configured
    // mach service. A root process started by hand without that variable gets the second refusal.
    if (euid != 0) return "helper must run as the installed root launch daemon; refusing direct user launch";
    const auto name = environment.find("XPC_SERVICE_NAME");
    if (name != environment.end() && name->second == configuration.machServiceName) return std::nullopt;
    return "helper must be launched by launchd for " + configuration.machServiceName + "; refusing direct execution";
}

std::map<std::string, std::string> HelperService::processEnvironment() {
    std::map<std::string, std::string> environment;
    // Entries without '=' are skipped; with duplicate names, emplace keeps the first.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

void HelperService::start() {
    if (startServing(::geteuid(), processEnvironment())) {
        // pause returns only when a signal is handled, so the loop waits again.
        for (;;) ::pause();  // everything else runs on the service's own threads
    }
    // The _exit after exitProcess ends the process even when an injected exitProcess returns.
    options_.exitProcess(1);
    ::_exit(1);
}

bool HelperService::startServing(uid_t euid, const std::map<std::string, std::string>& environment) {
    // Nothing may be created before the checks pass.
    if (auto refusal = validateLaunchContext(euid, environment, options_.configuration)) {
        log(*refusal);
        return false;
    }
    // The identity note is read while the file still is the one this process runs.
    if (!options_.helperTeamIdentifier) helperOwnTeamIdentifier();
    try {
        // A directory failure is logged but does not stop the start.
        prepareStateDirectory(options_.configuration.stateDirectoryPath);
    } catch (const std::exception& error) {
        log(std::string("protected directory setup failed: ") + error.what());
    }
    // Left by a daemon killed in the middle of a save; nothing else writes here yet.
    platform::removeStaleTemporaryFiles(options_.configuration.stateDirectoryPath,
                                        {options_.configuration.holdStateURL().filename().string(),
                                         options_.configuration.heartbeatURL().filename().string()});
    {
        // The mutex is the one ensureCoordinator takes, so handlers never see a half-assigned
        // coordinator.
        std::lock_guard lock(coordinatorMutex_);
        coordinator_ = options_.makeCoordinator();
    }
    removeLegacyQueueDirectories();
    writeHeartbeat();
    startHeartbeatTimer();
    // The listener starts last, after the coordinator and the heartbeat exist, so the first
    // request already finds both.
    if (auto error = listener_.start()) {
        // Without its endpoint the daemon serves no one; exiting lets launchd try again.
        log("listener start failed: " + *error);
        return false;
    }
    log("helper started pid=" + std::to_string(::getpid()) + " machService=" + options_.configuration.machServiceName);
    return true;
}

HoldCoordinator& HelperService::ensureCoordinator() {
    // A coordinator is built on demand when none exists yet; the lock lets only one be built.
    std::lock_guard lock(coordinatorMutex_);
    if (!coordinator_) coordinator_ = options_.makeCoordinator();
    return *coordinator_;
}

void HelperService::removeLegacyQueueDirectories() {
    // remove_all never follows a symbolic link it finds; a plain file goes the same way.
    for (const auto& path :
         {options_.configuration.requestsDirectoryURL(), options_.configuration.responsesDirectoryURL()}) {
        std::error_code ignored;
        // Errors are ignored, as there is nothing to do if the leftover directories cannot be
        // removed.
        std::filesystem::remove_all(path, ignored);
    }
}

void HelperService::writeHeartbeat() {
    flushHelperLog();  // what the log limit held back is reported within a tick of its window's end
    // The heartbeat file holds the current time as ISO 8601 text.
    const std::string text = formatISO8601(options_.now());
    try {
        // heartbeatMutex_ serializes the first write in startServing with the timer's writes; a
        // failure is only logged, so the timer keeps running.
        std::lock_guard lock(heartbeatMutex_);
        heartbeatFile_.replace(heartbeatDirectory_.prepare(), text);
    } catch (const std::exception& error) {
        log(std::string("heartbeat persistence failed: ") + error.what());
    }
}

void HelperService::startHeartbeatTimer() {
    // The first tick comes one interval after the write that startServing already made; guarded
    // makes a tick after destruction do nothing.
    heartbeatTimer_ = options_.scheduler->runEvery(heartbeatInterval, heartbeatInterval,
                                                   guarded([](HelperService& service) { service.writeHeartbeat(); }));
}

// MARK: Connections

bool HelperService::acceptConnection(const platform::PeerIdentity& peer) {
    const std::string pid = std::to_string(peer.pid);
    // An unresolvable peer is refused before any authorization is assessed.
    if (!peer.isResolvable()) {
        logForUser(peer.uid, "rejected unauthorized client pid=" + pid + " reason=unresolvable_identity");
        return false;
    }
    // An injected team identifier wins over the daemon's own.
    const std::optional<std::string> team =
        options_.helperTeamIdentifier ? options_.helperTeamIdentifier() : helperOwnTeamIdentifier();
    const ClientAuthorizationAssessment assessment =
        assessClientAuthorization(executionIdentity(peer), team, *options_.fileManager, options_.configuration);
    if (!assessment.mode) {
        // A refusal with no recorded failure is logged as "unknown".
        const std::string reason = assessment.failure ? std::string(toString(*assessment.failure)) : "unknown";
        logForUser(peer.uid, "rejected unauthorized client pid=" + pid + " reason=" + reason);
        return false;
    }
    // The signing identifier is preferred over the bundle identifier, for the log line only.
    const std::string identifier = peer.signingIdentifier  ? *peer.signingIdentifier
                                   : peer.bundleIdentifier ? *peer.bundleIdentifier
                                                           : "unknown";
    logForUser(peer.uid, "accepted client pid=" + pid + " identifier=" + identifier);
    return true;
}

std::string HelperService::handleRequest(uint64_t connectionID, uint8_t selector, const RequestArgument& argument) {
    const HelperMessageSpec* spec = helperMessageSpec(selector);
    // A request the protocol cannot express gets empty data, which the client reads as a failure.
    if (!spec || !argumentFits(spec->argument, argument.kind)) return {};
    const bool hasString = argument.kind == RequestArgument::Kind::string;
    switch (spec->message) {
        // A presence request has nothing to answer, so its reply is empty data.
        case HelperMessage::beginPresence: registerPresence(connectionID); return {};
        // The coordinator is built here even though the status reply does not read it.
        case HelperMessage::installStatus: ensureCoordinator(); return replyEncoded(installStatusReply());
        case HelperMessage::detectTargets: return replyEncoded(ensureCoordinator().detectTargets());
        case HelperMessage::hold: return replyEncoded(decodeHoldRequest(argument));
        case HelperMessage::renew:
            // Any argument that is not a string is passed as the empty string.
            return replyEncoded(ensureCoordinator().renew(hasString ? argument.bytes : std::string()));
        case HelperMessage::release:
            // Any argument that is not a string is passed as no value.
            return replyEncoded(ensureCoordinator().release(hasString ? std::optional(argument.bytes) : std::nullopt));
        case HelperMessage::restoreAll: return replyEncoded(ensureCoordinator().restoreAll("manual_restore"));
        case HelperMessage::muteMic: return replyEncoded(ensureCoordinator().muteMic());
        case HelperMessage::unmuteMic: return replyEncoded(ensureCoordinator().unmuteMic());
        case HelperMessage::currentState: return replyEncoded(ensureCoordinator().currentState());
    }
    return {};
}

void HelperService::handleConnectionClosed(uint64_t connectionID, pid_t pid, platform::ConnectionCloseReason reason,
                                           uid_t uid, pid_t foreignSender) {
    using Reason = platform::ConnectionCloseReason;
    // No presence is unregistered here, so a stopping listener never schedules a restore.
    if (reason == Reason::listenerStopped) return;  // the service is going away
    // A foreign-sender close first logs a rejection, then goes on to the interruption line and the
    // presence removal like any other close.
    if (reason == Reason::foreignSender) {
        logForUser(uid,
                   "rejected unauthorized client pid=" + std::to_string(foreignSender) + " reason=sender_mismatch");
    }
    // A client that closed is an invalidation; a connection cut for a broken or stalled frame, an
    // interruption. Both end a presence alike.
    std::string line = reason == Reason::peerClosed ? "client disconnected pid=" : "client interrupted pid=";
    line += std::to_string(pid);
    if (reason == Reason::idle) line += " reason=idle";
    if (reason == Reason::notAdmitted) line += " reason=presence_limit";
    logForUser(uid, line);
    // This runs for every close reason except listenerStopped; unregisterPresence ignores ids that
    // never registered.
    unregisterPresence(connectionID);
}

void HelperService::handleRefusedConnection(const platform::RefusedConnection& refusal) {
    logForUser(refusal.uid, "refused connection uid=" + std::to_string(refusal.uid) + " pid=" +
                                std::to_string(refusal.pid) + " reason=" + std::string(describe(refusal.reason)));
}

// MARK: Presence

void HelperService::registerPresence(uint64_t connectionID) {
    std::lock_guard lock(connectionQueue_);
    // A repeated beginPresence on the same connection does not insert again, so it is neither
    // counted nor logged twice.
    if (presenceConnectionIDs_.insert(connectionID).second) {
        log("presence registered (count=" + std::to_string(presenceConnectionIDs_.size()) + ")");
    }
    // Any pending last-client restore is cancelled because a presence exists again.
    if (lastClientDisconnectWork_) {
        lastClientDisconnectWork_->cancel();
        lastClientDisconnectWork_.reset();
    }
}

void HelperService::unregisterPresence(uint64_t connectionID) {
    std::lock_guard lock(connectionQueue_);
    // Only the change to zero presences schedules the restore check.
    if (presenceConnectionIDs_.erase(connectionID) == 0) return;
    log("presence lost (count=" + std::to_string(presenceConnectionIDs_.size()) + ")");
    if (presenceConnectionIDs_.empty()) scheduleLastClientDisconnectCheck();
}

void HelperService::scheduleLastClientDisconnectCheck() {
    // This runs under connectionQueue_, held by unregisterPresence; the earlier pending check is
    // cancelled before it is replaced.
    if (lastClientDisconnectWork_) lastClientDisconnectWork_->cancel();
    lastClientDisconnectWork_ = options_.scheduler->runAfter(
        lastClientGracePeriod, guarded([](HelperService& service) { service.handleLastClientDisconnect(); }));
}

void HelperService::handleLastClientDisconnect() {
    {
        // Work that started just before a presence came back must not restore.
        std::lock_guard lock(connectionQueue_);
        // The check is repeated because a cancel may come after this run has already started.
        if (!presenceConnectionIDs_.empty()) return;
    }
    log("controlling app gone — restoring all protection");
    // restoreAll runs outside connectionQueue_, so presence changes are not held up while it
    // works.
    ensureCoordinator().restoreAll("last_client_disconnected");
}

std::size_t HelperService::presenceCount() {
    std::lock_guard lock(connectionQueue_);
    return presenceConnectionIDs_.size();
}

// MARK: Replies

HelperStatus HelperService::installStatusReply() const {
    HelperStatus status;
    // The fields are constant because answering the request already shows that the daemon is
    // installed and reachable.
    status.installed = true;
    status.reachable = true;
    status.blessedVersion = options_.bundleVersion;
    status.launchdLabel = options_.configuration.launchdLabel;
    status.message = "Helper reachable.";
    status.programBuildID = options_.programBuildID;
    return status;
}

OperationResult HelperService::decodeHoldRequest(const RequestArgument& argument) {
    std::optional<HoldRequest> request;
    try {
        // An argument that is not data is decoded from the empty string; any decoding exception
        // leaves request empty.
        request = decodeProtocolJSON<HoldRequest>(argument.kind == RequestArgument::Kind::data ? argument.bytes
                                                                                               : std::string());
    } catch (...) {
        // Not logged: the answer says it, and nothing changes.
    }
    // The coordinator is needed either way: to hold, or to report the current state with the
    // invalid-payload answer.
    HoldCoordinator& coordinator = ensureCoordinator();
    if (request) return holdOneAtATime(*request);
    return OperationResult{false, "Invalid hold payload.", coordinator.currentState()};
}

OperationResult HelperService::holdOneAtATime(const HoldRequest& request) {
    HoldCoordinator& coordinator = ensureCoordinator();
    std::unique_lock gate(holdGate_, std::defer_lock);
    // A hold waits at most holdQueueLimit for the one in progress, then gets a failure with the
    // current state; the gate is released only when coordinator.hold returns.
    if (!gate.try_lock_for(options_.holdQueueLimit)) {
        log("hold not started: another hold was still in progress");
        return OperationResult{false, "Another camera hold is still in progress.", coordinator.currentState()};
    }
    return coordinator.hold(request);
}

// These are the four reply types handleRequest encodes; the template is defined in this file, so
// each one is instantiated here.
template std::string HelperService::replyEncoded(const HelperStatus&) const;
template std::string HelperService::replyEncoded(const DetectionResult&) const;
template std::string HelperService::replyEncoded(const OperationResult&) const;
template std::string HelperService::replyEncoded(const HoldState&) const;

}  // namespace velunor
