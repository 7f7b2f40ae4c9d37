#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velunor::standin {

struct SpawnSpec {
    std::string program;                   // absolute path
    std::vector<std::string> arguments;    // argv, argv[0] included
    std::vector<std::string> environment;  // "NAME=value"
    std::string standardOutPath;           // empty: /dev/null; opened for append as the new user
    std::string standardErrorPath;
    std::optional<uid_t> uid;  // switch to this user (needs root)
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool dieWithParent = false;  // SIGKILL when the spawning process ends
};

// Starts the program in a session of its own, with default signal dispositions, an empty signal mask,
// stdin from /dev/null and no descriptor but 0..2 inherited. Returns its pid, or -1 with `error` set
// when it could not be executed (the child reports exec failures back before the call returns).
pid_t spawnProcess(const SpawnSpec& spec, std::string& error);

// Polls waitpid(pid, WNOHANG) until the child is reaped or `timeout` passes. True and `status` set
// when it was reaped.
bool waitForChild(pid_t pid, std::chrono::milliseconds timeout, int& status);

// "exit code 3" / "signal 9 (Killed)"
std::string describeWaitStatus(int status);

}  // namespace velunor::standin
