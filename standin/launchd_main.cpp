// The stand-in launchd: `launchd --host <dir> [--throttle-ms N]`. Started by `velunor-standin start`.

#include "standin/cli_args.h"
#include "standin/launchd_supervisor.h"

#include <iostream>

using namespace velunor::standin;

int main(int argc, char** argv) {
    OptionReader options(std::vector<std::string>(argv + 1, argv + argc));
    SupervisorOptions settings;
    std::string value;
    std::string error;
    // Each pass takes one option, and any error ends the program with status 64.
    while (!options.done()) {
        if (options.take("--host", value, error)) {
            settings.layout.root = std::filesystem::path(value).lexically_normal();
        } else if (options.take("--throttle-ms", value, error)) {
            // A value that is out of range or not a number sets error; the loop then returns, so
            // the fallback of 0 is never used.
            auto ms = parseDecimal(value, 0, 60000);
            if (!ms) error = "--throttle-ms takes 0 to 60000";
            settings.throttle = std::chrono::milliseconds(ms.value_or(0));
        } else if (error.empty()) {
            error = "unknown argument " + options.peek();
        }
        if (!error.empty()) {
            std::cerr << "launchd: " << error << "\nusage: launchd --host <dir> [--throttle-ms N]\n";
            return 64;
        }
    }
    std::error_code ec;
    // The marker file must exist, which shows the directory was set up as a host.
    if (!settings.layout.root.is_absolute() || !std::filesystem::exists(settings.layout.marker(), ec)) {
        std::cerr
            << "launchd: --host must name a stand-in host directory (absolute, set up by velunor-standin start)\n";
        return 64;
    }
    Supervisor supervisor(settings);
    return supervisor.run();
}
