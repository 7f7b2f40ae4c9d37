// The stand-in launchctl: forwards its arguments to the host's launchd and prints its answer.
// A job file named on the command line is read here, with the caller's rights, and sent as bytes.

#include <iostream>

#include "platform/files.h"
#include "standin/control_channel.h"
#include "standin/host_layout.h"
#include "standin/job_plist.h"
#include "standin/job_processes.h"

using namespace velunor::standin;

namespace {
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr int kNoLaunchd = 3;
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto host = locateHostForTool(error);
    if (!host) {
        std::cerr << "launchctl: " << error << "\n";
        return kNoLaunchd;
    }
    nlohmann::json request{{"op", "launchctl"}, {"args", args}};
    const bool namesFile = args.size() == 3 && (args[0] == "bootstrap" || args[0] == "bootout");
    if (namesFile) {
        std::error_code ec;
        auto path = std::filesystem::absolute(args[2], ec).lexically_normal();
        auto data = ec ? std::nullopt : velunor::platform::readFileCapped(path, 1u << 20, error);
        if (!data) {
            std::cerr << (args[0] == "bootstrap" ? "Bootstrap" : "Boot-out")
                      << " failed: 2: No such file or directory\n"
                      << error << "\n";
            return 2;
        }
        request["plistPath"] = path.string();
        request["plistData"] = encodeBase64(*data);
    }
    // launchd answers these once the job has stopped, which may take its whole exit timeout.
    const bool killOption = args.size() > 2 && args[1].starts_with("-") && args[1].find('k') != std::string::npos;
    const bool stopsJob = !args.empty() && (args[0] == "bootout" || (args[0] == "kickstart" && killOption));
    const std::chrono::milliseconds timeout =
        stopsJob ? kRequestTimeout + kMaxExitTimeout + kKillGrace : std::chrono::milliseconds(kRequestTimeout);
    HostLayout layout{*host};
    auto reply = callControlSocket(layout.controlSocket(), request, timeout, error);
    if (!reply) {
        std::cerr << "launchctl: the stand-in launchd of " << host->string() << " does not answer: " << error << "\n";
        return kNoLaunchd;
    }
    if ((*reply)["stdout"].is_string()) std::cout << (*reply)["stdout"].get<std::string>();
    if ((*reply)["stderr"].is_string()) std::cerr << (*reply)["stderr"].get<std::string>();
    std::cout.flush();
    return (*reply)["status"].get<int>();
}
