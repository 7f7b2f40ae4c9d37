#include "platform/process_tools.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/standin_host.h"

namespace velunor::platform {
namespace {

// Same test as sd_booted(): logind only runs on machines that systemd manages.
bool systemdManagesThisMachine() {
    struct stat info {};
    return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

ProcessToolPaths linuxProcessToolPaths(const std::string& standinHostDirectory, bool logindRunning) {
    ProcessToolPaths paths;
    const std::filesystem::path host = standinHostDirectory;
    // A stand-in host's own pgrep sees only that host's camera daemons, not those of another host.
    paths.pgrep = host.empty() ? "/usr/bin/pgrep" : (host / "bin" / "pgrep").string();
    paths.launchctl = host.empty() ? "/bin/launchctl" : (host / "bin" / "launchctl").string();
    if (logindRunning)
        paths.loginctl = "/usr/bin/loginctl";
    else if (!host.empty())
        paths.consoleUserTool = (host / "bin" / "console-user").string();
    return paths;
}

const ProcessToolPaths& processToolPaths() {
    static const ProcessToolPaths paths =
        linuxProcessToolPaths(standinHostDirectory().value_or("").string(), systemdManagesThisMachine());
    return paths;
}

std::vector<std::pair<std::string, std::string>> rootToolEnvironment() {
    if (auto host = standinHostDirectory()) return {{standinHostVariable, host->string()}};
    return {};
}

}  // namespace velunor::platform
