// A client of the daemon for the process tests: one request per run, or a presence connection that
// stays open until standard input ends. Staged inside and outside an application bundle by the tests.
//
//   daemon_test_client --dir <endpoint directory> request <selector> [--data <text>|--string <text>|--null]
//   daemon_test_client --dir <endpoint directory> presence
// A reply goes to standard output (exit 0); anything else is described on standard error (exit 2).

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/transport.h"

namespace {

using velunor::platform::RequestArgument;
using namespace std::chrono_literals;

constexpr int usageStatus = 64;
constexpr int failureStatus = 2;

int usage() {
    std::cerr << "usage: daemon_test_client --dir <dir> request <1..10> [--data <text>|--string <text>|--null]\n"
                 "       daemon_test_client --dir <dir> presence\n";
    return usageStatus;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "--dir") return usage();
    velunor::platform::TransportClientOptions options;
    options.endpoint = {args[1], "app.velunor.helper"};
    std::cerr << "client pid=" << ::getpid() << std::endl;

    if (args[2] == "presence" && args.size() == 3) {
        auto opened = velunor::platform::TransportConnection::open(options, 10s);
        if (auto* failed = std::get_if<velunor::platform::RequestOutcome>(&opened)) {
            std::cerr << describe(failed->kind) << ": " << failed->detail << std::endl;
            return failureStatus;
        }
        auto& connection = std::get<std::unique_ptr<velunor::platform::TransportConnection>>(opened);
        const auto reply = connection->request(1, RequestArgument::none(), 10s);
        if (reply.kind != velunor::platform::RequestOutcome::Kind::reply) {
            std::cerr << describe(reply.kind) << ": " << reply.detail << std::endl;
            return failureStatus;
        }
        std::cout << "present" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {}
        connection->close();
        return 0;
    }

    if (args[2] != "request" || args.size() < 4) return usage();
    const int selector = std::atoi(args[3].c_str());
    if (selector < 1 || selector > 10) return usage();
    RequestArgument argument = RequestArgument::none();
    if (args.size() == 6 && args[4] == "--data") {
        argument = RequestArgument::data(args[5]);
    } else if (args.size() == 6 && args[4] == "--string") {
        argument = RequestArgument::string(args[5]);
    } else if (args.size() == 5 && args[4] == "--null") {
        argument = RequestArgument::null();
    } else if (args.size() != 4) {
        return usage();
    }
    const auto outcome = velunor::platform::performRequest(options, static_cast<uint8_t>(selector), argument, 15s);
    if (outcome.kind != velunor::platform::RequestOutcome::Kind::reply) {
        std::cerr << describe(outcome.kind) << ": " << outcome.detail << std::endl;
        return failureStatus;
    }
    std::cout << outcome.data;
    return 0;
}
