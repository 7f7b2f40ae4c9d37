// A client of the daemon's transport for the peer tests: asks for currentState once and prints how
// that ended. Usage: peer_client <directory> <service name>
// Exit: 0 reply, 10 invalidated, 11 interrupted, 12 timed out, 2 usage.
#include <cstdio>

#include "platform/transport.h"

int main(int argc, char** argv) {
    using namespace velunor::platform;
    if (argc != 3) return 2;
    TransportClientOptions options;
    options.endpoint = {argv[1], argv[2]};
    const auto outcome = performRequest(options, 10, RequestArgument::none(), std::chrono::seconds(5));
    std::printf("%s %s\n", std::string(describe(outcome.kind)).c_str(), outcome.detail.c_str());
    switch (outcome.kind) {
        case RequestOutcome::Kind::reply: return 0;
        case RequestOutcome::Kind::invalidated: return 10;
        case RequestOutcome::Kind::interrupted: return 11;
        case RequestOutcome::Kind::timedOut: return 12;
    }
    return 2;
}
