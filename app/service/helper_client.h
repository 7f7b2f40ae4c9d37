// The application's client of the daemon: its requests (HelperRequests) behind the authorization
// precheck, the daemon's status, and presence, one long-lived connection kept open and retried after
// every loss.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/service/helper_requests.h"
#include "app/service/protection_service_client.h"
#include "system/client_authorization.h"
#include "platform/transport.h"
#include "shared/helper_configuration.h"
#include "shared/helper_protocol.h"

namespace velunor {

class HelperClient final : public ProtectionServiceClient {
public:
    // The requests' own options (their beforeRequest is replaced by the client's check), and these.
    struct Options : HelperRequests::Options {
        bool skipClientAuthorizationPrecheck = false;
        std::chrono::milliseconds presenceReconnectDelay{1000};
        // Seams; empty means the real one.
        std::function<ClientAuthorizationAssessment()> precheck;
    };

    explicit HelperClient(Options options);
    ~HelperClient() override;
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    // Presence.
    void startPresence() override;
    void restartPresence() override;

    // The daemon's status; whether the job is loaded comes from the caller's check, and so does this
    // copy's assessment when the check has one. A daemon that answers tells which program it runs.
    HelperStatus status(const ServiceCheck& check) override;

    // Requests; throw HelperClientError (or EncodingError for a hold that cannot be encoded). With a
    // check's assessment, it stands for the precheck; without, the client makes its own.
    HoldState currentState(const ServiceCheck& check) override;
    OperationResult hold(const HoldRequest& request, const ServiceCheck& check) override;
    OperationResult release(const std::optional<std::string>& leaseID, const ServiceCheck& check) override;
    OperationResult restoreAll(const ServiceCheck& check) override;
    OperationResult muteMic(const ServiceCheck& check) override;
    OperationResult unmuteMic(const ServiceCheck& check) override;

    ClientAuthorizationAssessment clientAuthorizationPrecheck() const;
    // The installed daemon when executable, else the copy inside this application's bundle.
    std::optional<std::filesystem::path> helperExecutableURL() const;

    // How many presence connections this client has opened; for tests and diagnostics.
    uint64_t presenceConnectionsOpened() const;

private:
    // The requests with the check's assessment in place of the precheck.
    HelperRequests requestsFor(const ServiceCheck& check) const;
    // The precheck is skipped or passes.
    bool mayConnect() const;
    // Throws unauthorizedClient unless the precheck is skipped or the copy is authorized: by
    // `assessed` when given, else by the precheck.
    void requireAuthorization(const std::optional<ClientAuthorizationAssessment>& assessed = std::nullopt) const;
    void presenceLoop();
    std::unique_ptr<platform::TransportConnection> connectPresence();

    Options options_;
    HelperRequests requests_;

    mutable std::mutex presenceLock_;
    std::condition_variable presenceWake_;
    bool presenceStarted_ = false;
    bool stopping_ = false;
    uint64_t restartGeneration_ = 0;
    uint64_t presenceConnectionsOpened_ = 0;
    std::shared_ptr<platform::TransportConnection> presenceConnection_;
    std::thread presenceThread_;
};

}  // namespace velunor
