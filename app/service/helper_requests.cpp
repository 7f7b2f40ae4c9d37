/*
 * Sends each daemon request as a single transport request and decodes its JSON reply. Every public
 * request goes through withConnection, which checks the installed daemon, runs the optional
 * beforeRequest hook, picks the status or control time limit, and maps the transport outcome to a
 * reply or a HelperClientError.
 */
#include "app/service/helper_requests.h"

#include "platform/file_checks.h"
#include "shared/protocol_coding.h"

namespace velunor {
namespace {

using platform::RequestArgument;

// A reply that does not decode as T becomes HelperClientError::transport carrying the decoder's
// text, so callers see one error family.
template <typename T>
T decodeReply(const std::string& data) {
    try {
        return decodeProtocolJSON<T>(data);
    } catch (const DecodingError& error) {
        throw HelperClientError::transport(error.what());
    }
}

}  // namespace

HelperRequests::HelperRequests(Options options) : options_(std::move(options)) {}

// Copies the options so the new instance carries its own hook; HelperClient uses this to put its
// authorization check before every request.
HelperRequests HelperRequests::withBeforeRequest(std::function<void()> beforeRequest) const {
    Options options = options_;
    options.beforeRequest = std::move(beforeRequest);
    return HelperRequests(std::move(options));
}

platform::TransportClientOptions HelperRequests::transportOptions() const {
    platform::TransportClientOptions transport;
    transport.endpoint = {options_.transportDirectory, options_.configuration.machServiceName};
    transport.expectedServerUid = options_.expectedServerUid;
    return transport;
}

std::string HelperRequests::withConnection(HelperMessage message, const RequestArgument& argument) {
    if (!platform::isExecutableFile(options_.configuration.helperInstallPath)) {
        throw HelperClientError::helperNotInstalled();
    }
    // Runs after the install check, so an uninstalled daemon reports helperNotInstalled even when
    // the hook would refuse; a throwing hook stops the request before any connection.
    if (options_.beforeRequest) options_.beforeRequest();
    const auto& spec = helperMessageSpec(message);
    // A message whose spec names the shared status timeout gets the configured status limit; every
    // other message gets the control limit.
    const auto limit =
        spec.clientTimeout == statusRequestTimeout ? options_.statusRequestTimeout : options_.controlRequestTimeout;
    auto outcome = platform::performRequest(transportOptions(), static_cast<uint8_t>(message), argument, limit);
    switch (outcome.kind) {
        case platform::RequestOutcome::Kind::reply: return std::move(outcome.data);
        case platform::RequestOutcome::Kind::timedOut: throw HelperClientError::timeout();
        // Invalidated and interrupted outcomes both fall through to helperUnreachable.
        case platform::RequestOutcome::Kind::invalidated:
        case platform::RequestOutcome::Kind::interrupted: break;
    }
    throw HelperClientError::helperUnreachable();
}

HoldState HelperRequests::currentState() {
    return decodeReply<HoldState>(withConnection(HelperMessage::currentState, RequestArgument::none()));
}

OperationResult HelperRequests::hold(const HoldRequest& request) {
    // Encoding comes first: a request that cannot be encoded never opens a connection.
    auto payload = makeProtocolEncoder().encode(request);
    return decodeReply<OperationResult>(withConnection(HelperMessage::hold, RequestArgument::data(std::move(payload))));
}

OperationResult HelperRequests::release(const std::optional<std::string>& leaseID) {
    // A missing lease ID is sent as an explicit null argument, unlike the none argument of the
    // parameterless requests.
    auto argument = leaseID ? RequestArgument::string(*leaseID) : RequestArgument::null();
    return decodeReply<OperationResult>(withConnection(HelperMessage::release, argument));
}

OperationResult HelperRequests::renew(const std::string& leaseID) {
    return decodeReply<OperationResult>(withConnection(HelperMessage::renew, RequestArgument::string(leaseID)));
}

OperationResult HelperRequests::restoreAll() {
    return decodeReply<OperationResult>(withConnection(HelperMessage::restoreAll, RequestArgument::none()));
}

OperationResult HelperRequests::muteMic() {
    return decodeReply<OperationResult>(withConnection(HelperMessage::muteMic, RequestArgument::none()));
}

OperationResult HelperRequests::unmuteMic() {
    return decodeReply<OperationResult>(withConnection(HelperMessage::unmuteMic, RequestArgument::none()));
}

DetectionResult HelperRequests::detectTargets() {
    return decodeReply<DetectionResult>(withConnection(HelperMessage::detectTargets, RequestArgument::none()));
}

HelperStatus HelperRequests::installStatus() {
    return decodeReply<HelperStatus>(withConnection(HelperMessage::installStatus, RequestArgument::none()));
}

}  // namespace velunor
