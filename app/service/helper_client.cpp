#include "app/service/helper_client.h"

#include "platform/bundle_info.h"
#include "platform/file_checks.h"

namespace velunor {
namespace {

using Clock = std::chrono::steady_clock;
using platform::RequestArgument;

// Presence opens its connection and sends its one message within this; the reply is never awaited.
constexpr std::chrono::milliseconds presenceConnectLimit{5000};

}  // namespace

// Every request goes through requestsFor, which puts the check in front of it.
HelperClient::HelperClient(Options options) : options_(std::move(options)), requests_(options_) {}

HelperClient::~HelperClient() {
    std::shared_ptr<platform::TransportConnection> connection;
    {
        std::lock_guard lock(presenceLock_);
        stopping_ = true;
        connection = std::move(presenceConnection_);
    }
    if (connection) connection->close();
    presenceWake_.notify_all();
    if (presenceThread_.joinable()) presenceThread_.join();
}

std::optional<std::filesystem::path> HelperClient::helperExecutableURL() const {
    const auto& configuration = options_.configuration;
    return configuration.helperExecutableURL(platform::isExecutableFile(configuration.helperInstallPath),
                                             platform::mainBundlePath());
}

ClientAuthorizationAssessment HelperClient::clientAuthorizationPrecheck() const {
    if (options_.precheck) return options_.precheck();
    return assessOwnAuthorization(helperExecutableURL(), options_.configuration);
}

bool HelperClient::mayConnect() const {
    return options_.skipClientAuthorizationPrecheck || clientAuthorizationPrecheck().isAuthorized();
}

void HelperClient::requireAuthorization(const std::optional<ClientAuthorizationAssessment>& assessed) const {
    if (options_.skipClientAuthorizationPrecheck) return;
    const bool authorized = assessed ? assessed->isAuthorized() : clientAuthorizationPrecheck().isAuthorized();
    if (!authorized) throw HelperClientError::unauthorizedClient();
}

HelperRequests HelperClient::requestsFor(const ServiceCheck& check) const {
    return requests_.withBeforeRequest([this, assessed = check.authorization] { requireAuthorization(assessed); });
}

HoldState HelperClient::currentState(const ServiceCheck& check) { return requestsFor(check).currentState(); }
OperationResult HelperClient::hold(const HoldRequest& request, const ServiceCheck& check) {
    return requestsFor(check).hold(request);
}
OperationResult HelperClient::release(const std::optional<std::string>& leaseID, const ServiceCheck& check) {
    return requestsFor(check).release(leaseID);
}
OperationResult HelperClient::restoreAll(const ServiceCheck& check) { return requestsFor(check).restoreAll(); }
OperationResult HelperClient::muteMic(const ServiceCheck& check) { return requestsFor(check).muteMic(); }
OperationResult HelperClient::unmuteMic(const ServiceCheck& check) { return requestsFor(check).unmuteMic(); }

HelperStatus HelperClient::status(const ServiceCheck& check) {
    const auto& configuration = options_.configuration;
    // Never throws: a path that cannot be checked counts as missing.
    std::error_code unreadable;
    const bool installed = platform::isExecutableFile(configuration.helperInstallPath) &&
                           std::filesystem::exists(configuration.launchdPlistPath, unreadable);
    const bool loaded = check.launchdLoaded;
    // Assessed here only when the caller had no assessment; the request below reads the same answer.
    ServiceCheck assessed = check;
    if (installed && !assessed.authorization) assessed.authorization = clientAuthorizationPrecheck();

    HelperStatus status{installed, false, std::nullopt, configuration.launchdLabel, std::nullopt};
    if (!installed) {
        status.message = "Setup needed.";
    } else if (!assessed.authorization->isAuthorized()) {
        status.message = loaded ? "This app copy is not authorized to control the installed protection service."
                                : "Protection service is not running.";
    } else {
        try {
            // Of the daemon's own answer only which program answers is kept.
            status.programBuildID = requestsFor(assessed).installStatus().programBuildID;
            status.reachable = true;
            status.message = loaded ? "Protection service is ready." : "Protection service is not running.";
        } catch (const std::exception&) {
            status.message = loaded ? "Protection service is not responding." : "Protection service is not running.";
        }
    }
    return status;
}

// ---- Presence ----

void HelperClient::startPresence() {
    std::lock_guard lock(presenceLock_);
    if (presenceStarted_ || stopping_) return;
    presenceStarted_ = true;
    presenceThread_ = std::thread([this] { presenceLoop(); });
}

void HelperClient::restartPresence() {
    std::shared_ptr<platform::TransportConnection> connection;
    {
        std::lock_guard lock(presenceLock_);
        if (!presenceStarted_) return;
        ++restartGeneration_;
        connection = std::move(presenceConnection_);
    }
    if (connection) connection->close();
    presenceWake_.notify_all();
}

uint64_t HelperClient::presenceConnectionsOpened() const {
    std::lock_guard lock(presenceLock_);
    return presenceConnectionsOpened_;
}

std::unique_ptr<platform::TransportConnection> HelperClient::connectPresence() {
    if (!platform::isExecutableFile(options_.configuration.helperInstallPath)) return nullptr;
    if (!mayConnect()) return nullptr;
    auto opened = platform::TransportConnection::open(requests_.transportOptions(), presenceConnectLimit);
    auto* connection = std::get_if<std::unique_ptr<platform::TransportConnection>>(&opened);
    if (!connection) return nullptr;
    // The reply only says the message arrived; the connection staying open is what counts.
    (*connection)
        ->send(static_cast<uint8_t>(HelperMessage::beginPresence), RequestArgument::none(), presenceConnectLimit);
    return std::move(*connection);
}

void HelperClient::presenceLoop() {
    std::unique_lock lock(presenceLock_);
    uint64_t generation = restartGeneration_;
    auto attemptAt = Clock::now();  // the first attempt is made at once
    while (true) {
        // Waiting: a restart moves the next attempt to one delay after it.
        while (!stopping_) {
            if (restartGeneration_ != generation) {
                generation = restartGeneration_;
                attemptAt = Clock::now() + options_.presenceReconnectDelay;
            }
            if (Clock::now() >= attemptAt) break;
            presenceWake_.wait_until(lock, attemptAt);
        }
        if (stopping_) return;

        lock.unlock();
        std::shared_ptr<platform::TransportConnection> connection = connectPresence();
        lock.lock();
        if (stopping_) {
            if (connection) connection->close();
            return;
        }
        if (!connection) {
            attemptAt = Clock::now() + options_.presenceReconnectDelay;
            continue;
        }
        if (restartGeneration_ != generation) {
            // Restarted while connecting: this connection is already stale.
            connection->close();
            continue;
        }
        presenceConnection_ = connection;
        ++presenceConnectionsOpened_;

        // Connected: until the connection ends, or a restart or shutdown closes it. Both close it,
        // which ends the wait at once, so the wait needs no time limit of its own to see them: an
        // idle application wakes for nothing.
        auto state = platform::TransportConnection::State::open;
        while (state == platform::TransportConnection::State::open && !stopping_ && restartGeneration_ == generation) {
            lock.unlock();
            state = connection->waitUntilClosed(std::chrono::hours(24));
            lock.lock();
        }
        if (presenceConnection_ == connection) presenceConnection_.reset();
        connection->close();
        if (stopping_) return;
        attemptAt = Clock::now() + options_.presenceReconnectDelay;
    }
}

}  // namespace velunor
