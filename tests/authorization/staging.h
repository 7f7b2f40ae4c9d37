// Staged file trees and child processes for the identity and authorization tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process_handle.h"
#include "platform/unique_fd.h"

namespace velunor::testing {

namespace fs = std::filesystem;

// A directory under /tmp (root-owned and sticky: a trusted place) that the test fills.
class StagedTree {
public:
    // mkdtemp creates the directory with mode 0700. The chmod to 0755 makes it match the mode the
    // trust checks expect of a root directory that others cannot write.
    StagedTree() {
        char pattern[] = "/tmp/velunor-staged-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);
    }
    // Removal errors are swallowed so a failed cleanup cannot throw from the destructor.
    ~StagedTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Copying is deleted because two copies would remove the same directory.
    StagedTree(const StagedTree&) = delete;
    StagedTree& operator=(const StagedTree&) = delete;

    const fs::path& root() const { return root_; }

    // Creates every missing directory of `relative` with `mode`.
    fs::path directory(const fs::path& relative, mode_t mode = 0755) const {
        fs::path path = root_;
        for (const auto& part : relative) {
            path /= part;
            if (!fs::exists(path)) {
                fs::create_directory(path);
                ::chmod(path.c_str(), mode);
            }
        }
        return path;
    }

    fs::path copy(const fs::path& source, const fs::path& relative, mode_t mode = 0755) const {
        // Missing parents are created with the default 0755, whatever mode the file itself is
        // given.
        directory(relative.parent_path());
        const auto path = root_ / relative;
        // An existing file is overwritten, and the chmod after it sets the requested mode whatever
        // the copy left.
        fs::copy_file(source, path, fs::copy_options::overwrite_existing);
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path write(const fs::path& relative, const std::string& text, mode_t mode = 0644) const {
        directory(relative.parent_path());
        const auto path = root_ / relative;
        // The temporary stream is destroyed, and so flushed and closed, at the end of this
        // statement, before the chmod below.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Hands everything below (and including) `relative` to another user.
    void chownTree(const fs::path& relative, uid_t uid) const {
        const auto top = root_ / relative;
        (void)!::lchown(top.c_str(), uid, uid);
        if (!fs::is_directory(fs::symlink_status(top))) return;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            (void)!::lchown(entry.path().c_str(), uid, uid);
        }
    }

private:
    fs::path root_;
};

// A minimal property list holding only CFBundleIdentifier.
inline std::string infoPlist(const std::string& bundleIdentifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           bundleIdentifier + "</string></dict></plist>\n";
}

struct ProgramRun {
    int exitCode = -1;  // -1 when it did not end by itself in time
    std::string output;
};

// Runs a program with its standard output captured; waits at most `limit`, then kills it.
inline ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // The pipe is close-on-exec. adddup2 gives the child a plain stdout copy of the write end
    // only.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const platform::UniqueFd reading(out[0]);
    platform::UniqueFd writing(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
    // argv[0] is the program's own path, followed by the given arguments.
    std::vector<std::string> argvStorage{program.string()};
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argvStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or read would never see end of file after the child
    // exits.
    writing.reset();
    ProgramRun run;
    // On a failed spawn, exitCode stays -1 and output stays empty.
    if (spawned != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        // The remaining budget is recomputed on every pass, so the whole run, reads and wait
        // together, is bounded by limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{reading.get(), POLLIN, 0};
        // The loop stops on timeout, a poll error, or no data within the time left.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
        // A read of 0 means every writer, the child included, has closed the pipe.
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    // Wait for the exit itself, still within the limit.
    platform::ProcessHandle::pin(pid).waitForExit(deadline - std::chrono::steady_clock::now());
    int status = 0;
    // If the child is still running, it is killed and reaped, and the run keeps exitCode -1.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    // A child ended by a signal leaves exitCode at -1, like a timeout.
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace velunor::testing
