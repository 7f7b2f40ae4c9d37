#include "platform/process_tools.h"

#include <sys/stat.h>

#include <cstdlib>

namespace velunor::platform {
namespace {

// Set by the stand-in host in the environment of everything it starts; read nowhere else.
constexpr const char* kStandinHostVariable = "VELUNOR_STANDIN_HOST";

std::string standinHostDirectory() {
    const char* value = std::getenv(kStandinHostVariable);
    if (value == nullptr || value[0] != '/') return {};
    std::string directory = value;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

// Same test as sd_booted(): logind only runs on machines that systemd manages.
bool systemdManagesThisMachine() {
    struct stat info {};
    return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

ProcessToolPaths linuxProcessToolPaths(const std::string& standinHostDirectory, bool logindRunning) {
    ProcessToolPaths paths;
    paths.pgrep = "/usr/bin/pgrep";
    paths.launchctl = standinHostDirectory.empty() ? "/bin/launchctl" : standinHostDirectory + "/bin/launchctl";
    if (logindRunning)
        paths.loginctl = "/usr/bin/loginctl";
    else if (!standinHostDirectory.empty())
        paths.consoleUserTool = standinHostDirectory + "/bin/console-user";
    return paths;
}

const ProcessToolPaths& processToolPaths() {
    static const ProcessToolPaths paths = linuxProcessToolPaths(standinHostDirectory(), systemdManagesThisMachine());
    return paths;
}

}  // namespace velunor::platform
