#pragma once

// Running the stand-in's tools from tests: bounded command runs and polling with deadlines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_handle.h"
#include "standin/host_layout.h"
#include "tests/support/standin_stop_limit.h"

// posix_spawn is given the test's environment, so every child inherits it.
extern char** environ;

namespace velunor::standin::testing {

struct CommandResult {
    int status = -1;  // exit status; -1 when it timed out or died by a signal
    std::string out;
    std::string err;
};

inline std::filesystem::path toolPath(const std::string& name) {
    return std::filesystem::path(VELUNOR_STANDIN_TOOLS_DIR) / name;
}

// Runs argv with its output captured; killed when it outlives `timeout`.
inline CommandResult runCommand(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    CommandResult result;
    // Per stream: our read end and the child's write end.
    platform::UniqueFd reading[2];
    platform::UniqueFd writing[2];
    for (int i = 0; i < 2; ++i) {
        int ends[2];
        // O_CLOEXEC keeps these pipe ends out of every child except through the dup2 copies. This
        // also matters when other threads spawn tools at the same time. If this fails, the result
        // has status -1 and empty output.
        if (::pipe2(ends, O_CLOEXEC) != 0) return result;
        reading[i].reset(ends[0]);
        writing[i].reset(ends[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null, so a tool that reads input gets EOF and cannot block on the
    // test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writing[0].get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writing[1].get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal is reset to its default and the mask is cleared. Otherwise signals the test
    // process ignores or blocks would carry over into the tool across exec.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the tool, which toolPath and
    // the fixture always supply.
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must close its own write ends. Otherwise the pipes never reach EOF and the loop
    // below runs until the timeout.
    for (auto& end : writing) end.reset();
    if (rc != 0) {
        result.err = "cannot run " + argv[0];
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string* sinks[2] = {&result.out, &result.err};
    bool timedOut = false;
    // Both streams are drained together so that a tool filling one pipe cannot block while the
    // loop waits on the other.
    while (reading[0].valid() || reading[1].valid()) {
        pollfd fds[2] = {{reading[0].get(), POLLIN, 0}, {reading[1].get(), POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // After an EINTR, a zero return or an error, the loop starts over and works out the
        // remaining time again. Once the deadline has passed, that path ends in timedOut.
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A stream that has already closed gets fd -1 in the poll set, and poll skips negative
            // fds.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                reading[i].reset();
            }
        }
    }
    for (auto& end : reading) end.reset();
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    // The child gets 5 s to be reaped after its output closes or after the SIGKILL. If it is still
    // not reaped, it is killed, reaped with a blocking wait and counted as timed out.
    for (auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() >= waitEnd) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Death by a signal, or any timeout, leaves status at -1 even if the tool has already written
    // output.
    if (!timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The predicate is tested before the deadline, so a condition that is already true returns
        // at once. Even a zero timeout calls it once.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Gone: no such process, or a zombie.
inline bool processGone(pid_t pid) { return !platform::ProcessHandle::open(pid); }

// The first "pid = N" line, as the product reads it.
inline std::optional<pid_t> pidLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        std::size_t i = line.find_first_not_of(" \t");
        // Leading spaces and tabs are skipped, and everything after "pid = " must be digits. For
        // example, "\tpid = 4321" gives 4321, but "pid = 12 (x)" or a line with a trailing '\r' is
        // skipped.
        if (i != std::string::npos && line.compare(i, 6, "pid = ") == 0) {
            std::string digits = line.substr(i + 6);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
                return static_cast<pid_t>(std::stol(digits));
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

inline std::string readText(const std::filesystem::path& file) {
    // A file that is missing or cannot be opened gives an empty string, so callers can poll for
    // content without checking that the file exists.
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Stops the stand-in host in `root`; a failed stop carries what launchd logged.
inline CommandResult stopStandinHost(const std::filesystem::path& root) {
    // The stop is bounded by kStandinStopSeconds instead of runCommand's default 20 s.
    auto result = runCommand({toolPath("velunor-standin").string(), "stop", "--host", root.string()},
                             std::chrono::seconds(kStandinStopSeconds));
    if (result.status != 0) result.err += "\nlaunchd.log:\n" + readText(HostLayout{root}.logDirectory() / "launchd.log");
    return result;
}

}  // namespace velunor::standin::testing
