// Prints the uid of the console user of the stand-in host (for machines without logind), or exits 1
// without output when nobody is at the console. launchd answers it, as it answers launchctl, so that
// its log holds every run of the host's tools; without a launchd the tool reads the answer itself.

#include <iostream>

#include "standin/control_channel.h"
#include "standin/host_layout.h"

using namespace velunor::standin;

namespace {
constexpr std::chrono::seconds kRequestTimeout{10};
}  // namespace

int main() {
    std::string error;
    auto host = locateHostForTool(error);
    if (!host) {
        std::cerr << "console-user: " << error << "\n";
        return 1;
    }
    HostLayout layout{*host};
    ConsoleUserAnswer answer;
    auto reply = callControlSocket(layout.controlSocket(), {{"op", "console-user"}}, kRequestTimeout, error);
    if (reply && (*reply)["status"].is_number_integer()) {
        answer.status = (*reply)["status"].get<int>();
        if ((*reply)["stdout"].is_string()) answer.out = (*reply)["stdout"].get<std::string>();
        if ((*reply)["stderr"].is_string()) answer.err = (*reply)["stderr"].get<std::string>();
    } else {
        answer = readConsoleUser(layout);
    }
    std::cout << answer.out;
    std::cerr << answer.err;
    std::cout.flush();
    return answer.status;
}
