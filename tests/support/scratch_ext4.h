// A small ext4 file system that only the calling thread sees, for tests that depend on how ext4
// numbers files: it gives a new file the lowest free inode number, so a file made just after one was
// removed gets the removed one's number. On a shared /tmp that happens only when no other process
// makes a file in between; here nothing else does. The file system is mounted in a mount namespace of
// the calling thread's own, so no other process sees it, and the kernel takes it (and its loop
// device) away with the namespace however the test ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/process_runner.h"
#include "platform/unique_fd.h"

namespace velunor::testing {

class ScratchExt4 {
public:
    // Why this machine cannot make one (not root, no mkfs.ext4 or mount, no loop devices), if so.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "mounting needs root";
        for (const char* needed : {mkfsTool, mountTool, "/dev/loop-control"}) {
            if (!std::filesystem::exists(needed)) return std::string("no ") + needed;
        }
        return std::nullopt;
    }

    // A fresh file system mounted at `mountPoint` (made; its image goes beside it); none, with the
    // failure added to the test, where it could not be made. The calling thread must not start
    // threads while it holds one.
    static std::unique_ptr<ScratchExt4> make(const std::filesystem::path& mountPoint) {
        const std::filesystem::path image = mountPoint.string() + ".img";
        std::filesystem::create_directories(mountPoint);
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 4 << 20);
        const auto made = runProcess(mkfsTool, {"-q", "-F", "-N", "64", image.string()}, 30);
        if (made.terminationStatus != 0) return fail("mkfs.ext4 failed: " + made.stderr);

        std::unique_ptr<ScratchExt4> scratch(new ScratchExt4(mountPoint));
        scratch->home_.reset(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
        if (!scratch->home_.valid()) return fail(std::string("no mount namespace: ") + std::strerror(errno));
        if (::unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare: ") + std::strerror(errno));
        scratch->entered_ = true;
        // Private, or the mount below would reach the namespace the thread came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return fail(std::string("private mounts: ") + std::strerror(errno));
        }
        // mount(8) attaches a loop device that detaches itself when the file system is gone.
        const auto mounted =
            runProcess(mountTool, {"-t", "ext4", "-o", "loop", image.string(), mountPoint.string()}, 30);
        if (mounted.terminationStatus != 0) return fail("mount failed: " + mounted.stderr);
        return scratch;
    }

    // Back to the thread's own mount namespace; the scratch one, no longer entered, goes.
    ~ScratchExt4() {
        if (entered_ && ::setns(home_.get(), CLONE_NEWNS) != 0) {
            ADD_FAILURE() << "could not leave the scratch mount namespace: " << std::strerror(errno);
        }
    }

    const std::filesystem::path& root() const { return root_; }

private:
    static constexpr const char* mkfsTool = "/usr/sbin/mkfs.ext4";
    static constexpr const char* mountTool = "/usr/bin/mount";

    explicit ScratchExt4(std::filesystem::path root) : root_(std::move(root)) {}
    static std::unique_ptr<ScratchExt4> fail(const std::string& why) {
        ADD_FAILURE() << "no scratch ext4: " << why;
        return nullptr;
    }

    std::filesystem::path root_;
    platform::UniqueFd home_;
    bool entered_ = false;
};

}  // namespace velunor::testing
