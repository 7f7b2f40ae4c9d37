// The stand-in host's pgrep: the system's pgrep with the same arguments, answering only processes
// that run a program from this host's bin/ directory. Every host runs camera daemons under the same
// names, so without this a lookup by name on one host finds (and the daemon then stops or resumes)
// the camera daemons of another host on the same machine.

#include "standin/host_layout.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

using namespace velunor::standin;

namespace {

constexpr const char* kSystemPgrep = "/usr/bin/pgrep";

// The program a process runs, as the kernel names it; empty once it has exited or when hidden.
std::filesystem::path programOf(const std::string& pid) {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/" + pid + "/exe", error).string();
    constexpr std::string_view replaced = " (deleted)";
    if (path.ends_with(replaced)) path.resize(path.size() - replaced.size());
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto host = locateHostForTool(error);
    if (!host) {
        std::cerr << "pgrep: " << error << "\n";
        return 3;
    }
    const auto bin = std::filesystem::weakly_canonical(HostLayout{*host}.bin());

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        std::cerr << "pgrep: cannot create a pipe\n";
        return 3;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> arguments = {const_cast<char*>(kSystemPgrep)};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, kSystemPgrep, &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        std::cerr << "pgrep: cannot run " << kSystemPgrep << "\n";
        return 3;
    }
    std::string listed;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n > 0) {
            listed.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(output[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status)) return 3;
    if (WEXITSTATUS(status) > 1) return WEXITSTATUS(status);  // usage and other errors, as they came

    bool found = false;
    std::istringstream lines(listed);
    for (std::string pid; std::getline(lines, pid);) {
        if (pid.empty() || programOf(pid).parent_path() != bin) continue;
        std::cout << pid << "\n";
        found = true;
    }
    return found ? 0 : 1;
}
