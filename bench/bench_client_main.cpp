// The benches' in-process client: times requests to the daemon without a process start each.
// The bench stages it inside a bundle where the daemon accepts it and reads its lines
// (client_timings.h).
// [--transport-directory DIR] first: where the daemon's endpoint is, for a build that moved it.
//   status N         N currentState requests
//   admit N          N connections, each closed once the daemon has accepted it: the admission alone
//   hold-release N   N times: detection, an ordinary hold of the built-in camera, release
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "app/service/helper_requests.h"
#include "platform/transport.h"
#include "bench/client_timings.h"
#include "cli/control_tool.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Request>
auto timed(const std::string& name, Request&& request) {
    const auto start = Clock::now();
    auto answer = request();
    std::cout << velunor::bench::formatRequestLine(name, std::chrono::duration<double>(Clock::now() - start).count())
              << "\n";
    return answer;
}

void requireSuccess(const velunor::OperationResult& result, const std::string& what) {
    if (!result.success) throw std::runtime_error(what + " refused: " + result.message);
}

int usage() {
    std::cerr << "usage: velunor-bench-client [--transport-directory DIR] status|admit|hold-release <count>\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    // As velunorctl sends them.
    velunor::HelperRequests::Options options;
    if (argc == 5 && std::string_view(argv[1]) == "--transport-directory") {
        options.transportDirectory = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) return usage();
    const std::string command = argv[1];
    const std::string countText = argv[2];
    int count = 0;
    const auto [end, error] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
    if (error != std::errc() || end != countText.data() + countText.size() || count < 1 || count > 100000) {
        return usage();
    }
    velunor::HelperRequests client(std::move(options));
    bool holding = false;
    try {
        if (command == "status") {
            for (int i = 0; i < count; ++i) timed("status", [&] { return client.currentState(); });
        } else if (command == "admit") {
            const auto transport = client.transportOptions();
            for (int i = 0; i < count; ++i) {
                timed("admit", [&] {
                    auto opened = velunor::platform::TransportConnection::open(transport, std::chrono::seconds(5));
                    if (auto* failed = std::get_if<velunor::platform::RequestOutcome>(&opened))
                        throw std::runtime_error("the daemon did not accept the connection: " + failed->detail);
                    return std::move(std::get<std::unique_ptr<velunor::platform::TransportConnection>>(opened));
                });
            }
        } else if (command == "hold-release") {
            for (int i = 0; i < count; ++i) {
                const auto detection = timed("detect", [&] { return client.detectTargets(); });
                auto request = velunor::makeBuiltInHoldRequest(detection);
                // The ordinary hold: the stand-in's primary camera daemon always runs, so the tool's
                // own request would always count capture as active.
                request.captureWasActiveAtRequestTime = false;
                const auto held = timed("hold", [&] { return client.hold(request); });
                requireSuccess(held, "hold");
                holding = true;
                std::vector<pid_t> pids;
                if (held.holdState) {
                    for (const auto& target : held.holdState->heldTargets) {
                        if (target.pid && *target.pid >= 1 && *target.pid <= INT32_MAX) {
                            pids.push_back(static_cast<pid_t>(*target.pid));
                        }
                    }
                }
                std::cout << velunor::bench::formatHeldLine(pids) << "\n";
                requireSuccess(timed("release", [&] { return client.release(std::nullopt); }), "release");
                holding = false;
            }
        } else {
            return usage();
        }
    } catch (const std::exception& failure) {
        std::cout.flush();
        std::cerr << failure.what() << "\n";
        // A hold of ours must not outlive a failed run.
        if (holding) {
            try {
                client.release(std::nullopt);
            } catch (...) {}
        }
        return 1;
    }
    std::cout.flush();
    return 0;
}
