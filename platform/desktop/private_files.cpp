#include "platform/desktop/private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace velunor::platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail(written < 0 ? errno : EIO, "cannot write " + file.string());
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// Runs fill on a new 0600 file at file; removes the file when fill or the flush fails. When locked,
// the file is locked before anything is written to it, and the returned descriptor holds the lock.
template <typename Fill>
UniqueFd createPrivateFile(const std::filesystem::path& file, Fill fill, bool locked = false) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) fail(errno, "cannot create " + file.string());
    UniqueFd held;
    if (locked) {
        // Whoever clears away unlocked copies may have taken the lock first, and then removed the
        // file: the name may be someone else's by now, so nothing is removed.
        struct stat info {};
        if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &info) == 0 && info.st_nlink == 0)
            fail(ENOENT, "removed while it was created: " + file.string());
    }
    try {
        if (locked) {
            // A second descriptor of the same open file keeps the lock once the first is closed.
            held.reset(::dup(fd.get()));
            if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0)
                fail(errno, "cannot lock " + file.string());
        }
        // The creation mode is narrowed by the umask only; this also drops a stray owner bit it left.
        if (::fchmod(fd.get(), 0600) != 0) fail(errno, "cannot restrict " + file.string());
        fill(fd.get());
        if (::fsync(fd.get()) != 0) fail(errno, "cannot flush " + file.string());
        if (fd.close() != 0) fail(errno, "cannot write " + file.string());
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
    return held;
}

}  // namespace

void writeNewPrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    createPrivateFile(file, [&](int fd) { writeAll(fd, bytes, file); });
}

namespace {

UniqueFd copyPrivately(const std::filesystem::path& source, const std::filesystem::path& file, bool locked) {
    UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) fail(errno, "cannot read " + source.string());
    const auto copy = [&](int fd) {
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t count = ::read(input.get(), chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) fail(errno, "cannot read " + source.string());
            if (count == 0) break;
            writeAll(fd, std::string_view(chunk, static_cast<size_t>(count)), file);
        }
    };
    return createPrivateFile(file, copy, locked);
}

}  // namespace

void copyToNewPrivateFile(const std::filesystem::path& source, const std::filesystem::path& file) {
    copyPrivately(source, file, false);
}

UniqueFd copyToNewLockedPrivateFile(const std::filesystem::path& source, const std::filesystem::path& file) {
    return copyPrivately(source, file, true);
}

void replacePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    ReplaceOptions options;
    options.mode = 0600;
    replaceFileAtomically(file, bytes, options);
}

void ensurePrivateDirectory(const std::filesystem::path& directory) {
    if (!directory.is_absolute()) fail(EINVAL, "not an absolute path: " + directory.string());
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) fail(errno, "cannot inspect " + directory.string());
        std::error_code error;
        std::filesystem::create_directories(directory.parent_path(), error);
        if (error) fail(error.value(), "cannot create " + directory.parent_path().string());
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            fail(errno, "cannot create " + directory.string());
    }
    // Opened without following a link, so the checks and the mode apply to what is really there.
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) fail(errno == ELOOP ? ENOTDIR : errno, "not a private directory: " + directory.string());
    if (::fstat(fd.get(), &info) != 0) fail(errno, "cannot inspect " + directory.string());
    if (info.st_uid != ::geteuid()) fail(EPERM, "belongs to another user: " + directory.string());
    if (::fchmod(fd.get(), 0700) != 0) fail(errno, "cannot restrict " + directory.string());
}

}  // namespace velunor::platform
