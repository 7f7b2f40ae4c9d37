// A client of the daemon for the process tests: one request per run, or a presence connection that
// stays open until standard input ends. Staged inside and outside an application bundle by the tests.
//
//   daemon_test_client --dir <endpoint directory> request <selector> [--data <text>|--string <text>|--null]
//   daemon_test_client --dir <endpoint directory> presence
//   daemon_test_client --dir <endpoint directory> connections
//   daemon_test_client --dir <endpoint directory> nested <connections> <rounds>
// A reply goes to standard output (exit 0); anything else is described on standard error (exit 2).
// "connections" takes as many connections as the daemon gives it, until standard input ends: the
// first two declare presence, the others stay silent and are opened again when the daemon closes
// them; it says when it has its first connection and its first refusal, and at the end prints
// "opened <n> refused <m>".
// "nested" opens that many connections and, once all are open, sends on each of them at the same
// time, round after round, a hold request of a whole frame of "[" (as deep as a frame allows); at
// the end it prints "invalid <n> other <m>": the requests answered "Invalid hold payload.", and
// those answered otherwise or not at all.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport.h"

namespace {

using velunor::platform::RequestArgument;
using namespace std::chrono_literals;

constexpr int usageStatus = 64;
constexpr int failureStatus = 2;

int usage() {
    std::cerr << "usage: daemon_test_client --dir <dir> request <1..10> [--data <text>|--string <text>|--null]\n"
                 "       daemon_test_client --dir <dir> presence\n"
                 "       daemon_test_client --dir <dir> connections\n"
                 "       daemon_test_client --dir <dir> nested <connections> <rounds>\n";
    return usageStatus;
}

bool inputEnded() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) != 1) return false;
    char buffer[64];
    return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

int takeConnections(const velunor::platform::TransportClientOptions& options) {
    using Connection = std::unique_ptr<velunor::platform::TransportConnection>;
    std::vector<Connection> held;
    int opened = 0;
    int refused = 0;
    int presences = 0;
    while (!inputEnded()) {
        std::erase_if(held, [](const Connection& connection) {
            return connection->waitUntilClosed(0ms) != velunor::platform::TransportConnection::State::open;
        });
        auto attempt = velunor::platform::TransportConnection::open(options, 2s);
        auto* connection = std::get_if<Connection>(&attempt);
        if (!connection) {
            if (++refused == 1) std::cout << "first refusal" << std::endl;
            std::this_thread::sleep_for(20ms);
            continue;
        }
        if (presences < 2 && (*connection)->send(1, RequestArgument::none(), 2s)) ++presences;
        held.push_back(std::move(*connection));
        if (++opened == 1) std::cout << "first connection" << std::endl;
    }
    std::cout << "opened " << opened << " refused " << refused << std::endl;
    return 0;
}

int sendNested(const velunor::platform::TransportClientOptions& options, int connections, int rounds) {
    constexpr uint8_t holdSelector = 4;
    // The frame holds the request's id, selector and argument kind and length besides the data.
    const std::string payload(options.maxFrameBytes - 64, '[');
    std::atomic<int> invalid{0};
    std::atomic<int> other{0};
    std::barrier allOpen(connections);
    std::vector<std::thread> threads;
    for (int index = 0; index < connections; ++index) {
        threads.emplace_back([&] {
            auto opened = velunor::platform::TransportConnection::open(options, 10s);
            auto* connection = std::get_if<std::unique_ptr<velunor::platform::TransportConnection>>(&opened);
            allOpen.arrive_and_wait();
            for (int round = 0; round < rounds; ++round) {
                if (!connection) {
                    ++other;
                    continue;
                }
                const auto reply = (*connection)->request(holdSelector, RequestArgument::data(payload), 30s);
                const bool refused = reply.kind == velunor::platform::RequestOutcome::Kind::reply &&
                                     reply.data.find("Invalid hold payload.") != std::string::npos;
                ++(refused ? invalid : other);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::cout << "invalid " << invalid.load() << " other " << other.load() << std::endl;
    return 0;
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

    if (args[2] == "connections" && args.size() == 3) return takeConnections(options);
    if (args[2] == "nested" && args.size() == 5) {
        const int connections = std::atoi(args[3].c_str());
        const int rounds = std::atoi(args[4].c_str());
        if (connections < 1 || rounds < 1) return usage();
        return sendNested(options, connections, rounds);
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
