// The running daemon: launch checks, start-up, the heartbeat file, and the service on the local
// transport that authorizes each client, answers the ten messages and restores everything when the
// last client that declared its presence has been gone for three seconds.
//
// Threads: connections are served on the transport's own threads; every state change runs on the
// hold coordinator's queue, which `detectTargets:` and `installStatus:` never wait for; the heartbeat
// and the last-client check run on the utility scheduler. The presence set is guarded by one mutex
// that is never held while waiting for the coordinator. At most one hold waits on the coordinator's
// queue at a time, so a release, restore or termination signal is never queued behind more than one.
//
// Against a hostile local user: each user has a share of the connections, root and presence keep
// reserves, silent connections are closed, only the accepted process may speak on its connection
// (platform/transport.h), and what connections cause is logged with a limit per user and cause.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "helper/hold_coordinator.h"
#include "helper/protected_file.h"
#include "platform/files.h"
#include "platform/transport.h"
#include "shared/helper_configuration.h"
#include "shared/helper_protocol.h"
#include "shared/protocol_models.h"
#include "system/client_authorization.h"

namespace velunor {

// Work submitted to the scheduler; cancel() keeps it from starting (work that has started finishes).
class ScheduledWork {
public:
    virtual ~ScheduledWork() = default;
    virtual void cancel() = 0;
};

// Deferred and repeating work off the connection and coordinator threads, on a monotonic clock.
class UtilityScheduler {
public:
    virtual ~UtilityScheduler() = default;
    virtual std::shared_ptr<ScheduledWork> runAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // First run after `firstDelay`, then every `interval`; runs that fall due while one is still
    // running are skipped, not made up.
    virtual std::shared_ptr<ScheduledWork> runEvery(std::chrono::milliseconds firstDelay,
                                                    std::chrono::milliseconds interval, std::function<void()> work) = 0;
};

// Two threads of their own, so a long last-client restore does not hold up the heartbeat.
std::shared_ptr<UtilityScheduler> makeUtilityScheduler();

struct HelperServiceOptions {
    HelperConfigurationValues configuration = HelperConfiguration::current();
    // Where the listener's socket lives; see platform/transport.h.
    std::filesystem::path transportDirectory = platform::defaultTransportDirectory;
    // Builds the coordinator with its collaborators: start-up restore done, signal sources and
    // enforcement timer running. Required.
    std::function<std::unique_ptr<HoldCoordinator>()> makeCoordinator;
    // The daemon's own CFBundleVersion, when it has one.
    std::optional<std::string> bundleVersion;
    // The build identity of the program this process runs, which the application compares with its
    // bundle's daemon (platform/build_identity.h).
    std::optional<std::string> programBuildID;
    // Seams; empty means the real one.
    std::shared_ptr<UtilityScheduler> scheduler;
    std::function<Date()> now;
    std::function<void(std::string_view)> log;
    std::function<std::optional<std::string>()> helperTeamIdentifier;
    const FileAttributeReading* fileManager = nullptr;
    platform::TransportListener::PeerResolver peerResolver;
    // Ends the process (a failed launch check or listener). Empty: flush, then _exit.
    std::function<void(int status)> exitProcess;
    // How long a hold may wait for the one before it; past the client's own limit it is not made.
    std::chrono::milliseconds holdQueueLimit{static_cast<int64_t>(controlRequestTimeout * 1000)};
};

class HelperService {
public:
    static constexpr std::chrono::milliseconds heartbeatInterval{1000};
    static constexpr std::chrono::milliseconds lastClientGracePeriod{3000};

    explicit HelperService(HelperServiceOptions options);
    // Stops the listener and waits for connection handlers and scheduled work that are running.
    ~HelperService();
    HelperService(const HelperService&) = delete;
    HelperService& operator=(const HelperService&) = delete;

    // The refusal text, or none when the daemon may run: root only, and only under launchd for the
    // configured Mach service (exact, case-sensitive match).
    static std::optional<std::string> validateLaunchContext(
        uid_t euid, const std::map<std::string, std::string>& environment,
        const HelperConfigurationValues& configuration = HelperConfiguration::current());
    static std::map<std::string, std::string> processEnvironment();

    // Checks, start-up and the main loop; never returns.
    [[noreturn]] void start();
    // Everything of start() but the main loop. False after a failed launch check or listener start
    // (logged; nothing else happened), when the process must exit with status 1.
    bool startServing(uid_t euid, const std::map<std::string, std::string>& environment);

    HoldCoordinator& ensureCoordinator();
    void removeLegacyQueueDirectories();
    void writeHeartbeat();
    void startHeartbeatTimer();

    // The listener's calls, public so that they can be driven without a socket.
    bool acceptConnection(const platform::PeerIdentity& peer);
    std::string handleRequest(uint64_t connectionID, uint8_t selector, const platform::RequestArgument& argument);
    // `uid` is the connecting process's user; `foreignSender` the process whose frame closed it.
    void handleConnectionClosed(uint64_t connectionID, pid_t pid, platform::ConnectionCloseReason reason, uid_t uid = 0,
                                pid_t foreignSender = 0);
    void handleRefusedConnection(const platform::RefusedConnection& refusal);

    void registerPresence(uint64_t connectionID);
    void unregisterPresence(uint64_t connectionID);
    void handleLastClientDisconnect();
    std::size_t presenceCount();

    HelperStatus installStatusReply() const;
    OperationResult decodeHoldRequest(const platform::RequestArgument& argument);
    // The protocol JSON of value; empty (and logged) when it cannot be encoded.
    template <typename T>
    std::string replyEncoded(const T& value) const;

    const HelperConfigurationValues& configuration() const { return options_.configuration; }

private:
    void scheduleLastClientDisconnectCheck();
    OperationResult holdOneAtATime(const HoldRequest& request);
    void log(std::string_view message) const;
    // A line caused by a connection of `uid`: limited per user and cause.
    void logForUser(uid_t uid, std::string_view message) const;
    // Runs work unless the service is being destroyed, which waits for running work.
    std::function<void()> guarded(std::function<void(HelperService&)> work);

    HelperServiceOptions options_;

    std::mutex coordinatorMutex_;
    std::unique_ptr<HoldCoordinator> coordinator_;

    // Guards presenceConnectionIDs_ and lastClientDisconnectWork_ ("Velunor.HelperService.Connections").
    std::mutex connectionQueue_;
    std::set<uint64_t> presenceConnectionIDs_;
    std::shared_ptr<ScheduledWork> lastClientDisconnectWork_;

    std::shared_ptr<ScheduledWork> heartbeatTimer_;
    std::mutex heartbeatMutex_;
    // Nothing reads the heartbeat: it is replaced atomically, without a disk sync every second, in
    // the state directory held open between ticks.
    KeptStateDirectory heartbeatDirectory_;
    platform::RepeatedFileReplace heartbeatFile_;
    std::timed_mutex holdGate_;

    struct Lifetime {
        std::shared_mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Lifetime> lifetime_;

    platform::TransportListener listener_;
};

extern template std::string HelperService::replyEncoded(const HelperStatus&) const;
extern template std::string HelperService::replyEncoded(const DetectionResult&) const;
extern template std::string HelperService::replyEncoded(const OperationResult&) const;
extern template std::string HelperService::replyEncoded(const HoldState&) const;

}  // namespace velunor
