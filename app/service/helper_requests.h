// Requests to the daemon: each opens its own connection, sends one message, waits for its reply
// within the message's time limit and closes again; the first of reply, refusal, loss and time limit
// decides. velunorctl sends them as they are; HelperClient adds its own check before each. Kept apart
// from HelperClient so that the tool, one start and one request per run, loads no bundle reading.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/service/protection_service_client.h"
#include "platform/transport.h"
#include "shared/helper_configuration.h"
#include "shared/helper_protocol.h"

namespace velunor {

class HelperRequests final : public ControlToolClient {
public:
    struct Options {
        HelperConfigurationValues configuration = HelperConfiguration::current();
        std::filesystem::path transportDirectory = platform::defaultTransportDirectory;
        uid_t expectedServerUid = 0;  // tests only
        std::chrono::milliseconds statusRequestTimeout{static_cast<int64_t>(velunor::statusRequestTimeout * 1000)};
        std::chrono::milliseconds controlRequestTimeout{static_cast<int64_t>(velunor::controlRequestTimeout * 1000)};
        // Runs before each request, once the daemon is found installed; throws HelperClientError to
        // stop the request.
        std::function<void()> beforeRequest;
    };

    explicit HelperRequests(Options options);

    // Throw HelperClientError (or EncodingError for a hold that cannot be encoded).
    HoldState currentState() override;
    OperationResult hold(const HoldRequest& request) override;
    OperationResult release(const std::optional<std::string>& leaseID) override;
    OperationResult restoreAll() override;
    OperationResult muteMic() override;
    OperationResult unmuteMic() override;
    DetectionResult detectTargets() override;
    OperationResult renew(const std::string& leaseID) override;
    HelperStatus installStatus();

    // The same requests with `beforeRequest` run before each instead of this one's.
    HelperRequests withBeforeRequest(std::function<void()> beforeRequest) const;

    platform::TransportClientOptions transportOptions() const;

private:
    std::string withConnection(HelperMessage message, const platform::RequestArgument& argument);

    Options options_;
};

}  // namespace velunor
