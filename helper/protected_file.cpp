#include "helper/protected_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace velunor {

namespace {

using platform::UniqueFd;

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string describeKind(ProtectedResourceError::Kind kind) {
    switch (kind) {
        case ProtectedResourceError::Kind::insecureDirectory: return "Protected directory is insecure: ";
        case ProtectedResourceError::Kind::insecureFile: return "Protected file is insecure: ";
        case ProtectedResourceError::Kind::oversizedFile: break;
    }
    return "Protected file is larger than expected: ";
}

bool writableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool entryExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Opens the directory itself (not a link to one) and accepts it only when root alone can change it.
UniqueFd openProtectedDirectory(const std::filesystem::path& directory, bool& missing) {
    missing = false;
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int error = errno;
        if (error == ENOENT) {
            missing = true;
            return fd;
        }
        if (error == ELOOP || error == ENOTDIR) {
            // Something that is not a directory stands there (a link, a file): refuse it. A path
            // whose parent is missing or not a directory simply has no state directory.
            if (!entryExists(directory)) {
                missing = true;
                return fd;
            }
            throw ProtectedResourceError(ProtectedResourceError::Kind::insecureDirectory, directory.string());
        }
        throwErrno(error, "open " + directory.string());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno(errno, "stat " + directory.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || writableByOthers(info)) {
        throw ProtectedResourceError(ProtectedResourceError::Kind::insecureDirectory, directory.string());
    }
    return fd;
}

}  // namespace

ProtectedResourceError::ProtectedResourceError(Kind kind, std::string path)
    : std::runtime_error(describeKind(kind) + path), kind_(kind), path_(std::move(path)) {}

namespace {

constexpr mode_t stateDirectoryMode = 0755;

bool preparedAlready(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == 0 && info.st_gid == 0 && (info.st_mode & 07777) == stateDirectoryMode;
}

// prepareStateDirectory, keeping the directory open; `info` is what it found before setting anything.
UniqueFd openPreparedStateDirectory(const std::filesystem::path& directory, struct stat& info) {
    std::filesystem::create_directories(directory);
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throwErrno(errno, "open " + directory.string());
    // Set only what differs: a change of owner or mode is a write to the disk even when it changes
    // nothing.
    if (::fstat(fd.get(), &info) != 0) throwErrno(errno, "stat " + directory.string());
    if ((info.st_uid != 0 || info.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0) {
        throwErrno(errno, "chown " + directory.string());
    }
    if ((info.st_mode & 07777) != stateDirectoryMode && ::fchmod(fd.get(), stateDirectoryMode) != 0) {
        throwErrno(errno, "chmod " + directory.string());
    }
    return fd;
}

}  // namespace

void prepareStateDirectory(const std::filesystem::path& directory) {
    struct stat info {};
    openPreparedStateDirectory(directory, info);
}

KeptStateDirectory::KeptStateDirectory(std::filesystem::path directory) : directory_(std::move(directory)) {}

int KeptStateDirectory::prepare() {
    struct stat info {};
    if (fd_.valid() && ::lstat(directory_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_ &&
        preparedAlready(info)) {
        return fd_.get();
    }
    fd_.reset();
    UniqueFd fd = openPreparedStateDirectory(directory_, info);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    fd_ = std::move(fd);
    return fd_.get();
}

std::optional<std::string> readProtectedFile(const std::filesystem::path& file, int64_t maxBytes) {
    const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
    const std::filesystem::path name = file.filename();
    bool directoryMissing = false;
    UniqueFd directoryFd = openProtectedDirectory(directory, directoryMissing);
    if (directoryMissing) return std::nullopt;

    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is refused below.
    UniqueFd fd(::openat(directoryFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        int error = errno;
        if (error == ENOENT) return std::nullopt;
        if (error == ELOOP) {
            // A link is never read through; one whose target is gone counts as no file.
            struct stat target {};
            if (::fstatat(directoryFd.get(), name.c_str(), &target, 0) != 0 && errno == ENOENT) {
                return std::nullopt;
            }
            throw ProtectedResourceError(ProtectedResourceError::Kind::insecureFile, file.string());
        }
        throwErrno(error, "open " + file.string());
    }

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno(errno, "stat " + file.string());
    if (!S_ISREG(info.st_mode)) {
        throw ProtectedResourceError(ProtectedResourceError::Kind::insecureFile, file.string());
    }
    if (info.st_size < 0 || static_cast<int64_t>(info.st_size) > maxBytes) {
        throw ProtectedResourceError(ProtectedResourceError::Kind::oversizedFile, file.string());
    }
    if (info.st_uid != 0 || writableByOthers(info)) {
        throw ProtectedResourceError(ProtectedResourceError::Kind::insecureFile, file.string());
    }

    // Read one byte past the limit so a file that grew after the check is still refused.
    std::string bytes;
    bytes.resize(static_cast<size_t>(maxBytes) + 1);
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "read " + file.string());
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (static_cast<int64_t>(filled) > maxBytes) {
        throw ProtectedResourceError(ProtectedResourceError::Kind::oversizedFile, file.string());
    }
    bytes.resize(filled);
    return bytes;
}

platform::ReplaceOptions rootFileOptions(mode_t mode) {
    platform::ReplaceOptions options;
    options.mode = mode;
    options.owner = platform::FileOwner{0, 0};
    options.refuseLinkedDirectory = true;
    return options;
}

}  // namespace velunor
