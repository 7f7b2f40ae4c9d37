#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velunor::platform {

// Where this platform keeps the system tools that launchd inspection and daemon control run,
// and how it names the console user. One table, filled once per process.
struct ProcessToolPaths {
    std::string launchctl;  // launchd's control tool
    std::string pgrep;
    // The console user comes from exactly one source: logind's active session on seat0 when
    // logind runs (loginctl set), else a tool that prints the uid (consoleUserTool set), else none.
    std::string loginctl;
    std::string consoleUserTool;
};

// The Linux table. `standinHostDirectory` is the stand-in host's directory or empty; `logindRunning`
// tells whether systemd (and so logind) manages this machine.
ProcessToolPaths linuxProcessToolPaths(const std::string& standinHostDirectory, bool logindRunning);

// This process's table, from the running system and the stand-in host it was started in, if any.
const ProcessToolPaths& processToolPaths();

// Variables (name, directory) that a tool started without this process's environment needs to reach
// the same system as the tools of the table: root through pkexec gets a cleared environment. None on
// a real system; on a stand-in host, where that host is (only ever a directory that root alone could
// have placed, see standin_host.h). Whoever hands them to root checks them again as root.
std::vector<std::pair<std::string, std::string>> rootToolEnvironment();

}  // namespace velunor::platform
