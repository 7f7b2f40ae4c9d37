#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace velunor::platform {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A replacement of <name> is written to ".<name>." and this many random letters and digits.
constexpr size_t temporarySuffixLength = 10;
constexpr char temporaryAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string temporaryPrefix(const std::string& name) { return "." + name + "."; }

std::string temporarySuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(temporaryAlphabet) - 2);
    std::string suffix(temporarySuffixLength, '0');
    for (char& c : suffix) c = temporaryAlphabet[pick(generator)];
    return suffix;
}

bool isTemporaryOf(std::string_view entry, const std::string& name) {
    const std::string prefix = temporaryPrefix(name);
    if (entry.size() != prefix.size() + temporarySuffixLength || !entry.starts_with(prefix)) return false;
    return entry.substr(prefix.size()).find_first_not_of(temporaryAlphabet) == std::string_view::npos;
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write " + file.string());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void applyFileAttributes(int fd, const ReplaceOptions& options) {
    if (options.owner && ::fchown(fd, options.owner->uid, options.owner->gid) != 0) throwErrno(errno, "chown");
    if (::fchmod(fd, options.mode) != 0) throwErrno(errno, "chmod");
}

std::optional<FileOwner> rootOwnerWhenRoot() {
    if (::geteuid() != 0) return std::nullopt;
    return FileOwner{0, 0};
}

namespace {

UniqueFd openDirectoryOf(const std::filesystem::path& directory, const ReplaceOptions& options) {
    const int noFollow = options.refuseLinkedDirectory ? O_NOFOLLOW : 0;
    UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
    if (!directoryFd.valid()) throwErrno(errno, "open " + directory.string());
    return directoryFd;
}

// A new temporary file for a replace of `name`; its name goes to `temporary`.
UniqueFd createTemporary(int directoryFd, const std::filesystem::path& directory, const std::string& name,
                         std::string& temporary) {
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temporary = temporaryPrefix(name) + temporarySuffix();
        fd.reset(::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) throwErrno(errno, "create " + (directory / temporary).string());
    }
    if (!fd.valid()) throwErrno(EEXIST, "create " + (directory / temporary).string());
    return fd;
}

// Whether `info` is of the file open as `heldFd`. Only a file held open keeps its inode number.
bool isFile(const struct stat& info, int heldFd) {
    struct stat held {};
    return heldFd >= 0 && ::fstat(heldFd, &held) == 0 && held.st_dev == info.st_dev && held.st_ino == info.st_ino;
}

bool hasAttributes(const struct stat& info, const ReplaceOptions& options) {
    if ((info.st_mode & 07777) != options.mode) return false;
    return !options.owner || (info.st_uid == options.owner->uid && info.st_gid == options.owner->gid);
}

// Writes the bytes, gives the file its attributes and syncs it (when durable), then closes it. A
// reused file keeps attributes it already has (hasItsAttributes): setting them again is a disk
// write too.
void fillTemporary(UniqueFd& fd, std::string_view bytes, const ReplaceOptions& options,
                   const std::filesystem::path& temporaryPath, bool hasItsAttributes = false) {
    writeAll(fd.get(), bytes, temporaryPath);
    if (hasItsAttributes && !options.setAttributes) {
        // as it should be
    } else if (options.setAttributes) {
        options.setAttributes(fd.get(), options);
    } else {
        applyFileAttributes(fd.get(), options);
    }
    if (options.durable && ::fsync(fd.get()) != 0) throwErrno(errno, "fsync " + temporaryPath.string());
    if (fd.close() != 0) throwErrno(errno, "close " + temporaryPath.string());
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, const ReplaceOptions& options) {
    const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
    const std::string name = file.filename().string();
    UniqueFd directoryFd = openDirectoryOf(directory, options);
    std::string temporary;
    UniqueFd fd = createTemporary(directoryFd.get(), directory, name, temporary);
    try {
        fillTemporary(fd, bytes, options, directory / temporary);
        if (::renameat(directoryFd.get(), temporary.c_str(), directoryFd.get(), name.c_str()) != 0) {
            throwErrno(errno, "replace " + file.string());
        }
    } catch (...) {
        fd.reset();
        ::unlinkat(directoryFd.get(), temporary.c_str(), 0);
        throw;
    }
    // The new file is in place; a failed directory sync cannot undo that, so it is not an error.
    if (options.durable) ::fsync(directoryFd.get());
}

RepeatedFileReplace::RepeatedFileReplace(std::filesystem::path file, ReplaceOptions options)
    : file_(std::move(file)), options_(std::move(options)) {}

void RepeatedFileReplace::replace(std::string_view bytes) {
    const std::filesystem::path directory = file_.parent_path().empty() ? "." : file_.parent_path();
    replace(openDirectoryOf(directory, options_).get(), bytes);
}

void RepeatedFileReplace::replace(int directoryFd, std::string_view bytes) {
    const std::filesystem::path directory = file_.parent_path().empty() ? "." : file_.parent_path();
    const std::string name = file_.filename().string();

    // The spare of the last replace, when it is still the plain file it was. It is written over in
    // place and cut only where it was longer: emptying a file first makes ext4 write it out on close.
    UniqueFd fd;
    std::string temporary;
    bool hasItsAttributes = false;
    if (spare_) {
        fd.reset(::openat(directoryFd, spare_->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        const auto size = static_cast<off_t>(bytes.size());
        if (fd.valid() && ::fstat(fd.get(), &info) == 0 && isFile(info, spareFile_.get()) && S_ISREG(info.st_mode) &&
            info.st_nlink == 1 && (info.st_size <= size || ::ftruncate(fd.get(), size) == 0)) {
            temporary = *spare_;
            hasItsAttributes = hasAttributes(info, options_);
        } else {
            // Not the spare as it was left (something else was put at its name, or it was linked
            // elsewhere): not ours to write into, nor to leave here.
            fd.reset();
            ::unlinkat(directoryFd, spare_->c_str(), 0);
        }
        spare_.reset();
        spareFile_.reset();
    }
    if (!fd.valid()) fd = createTemporary(directoryFd, directory, name, temporary);
    UniqueFd writing;
    try {
        writing.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!writing.valid()) throwErrno(errno, "hold " + (directory / temporary).string());
        fillTemporary(fd, bytes, options_, directory / temporary, hasItsAttributes);
        if (::renameat2(directoryFd, temporary.c_str(), directoryFd, name.c_str(), RENAME_EXCHANGE) == 0) {
            // What stood at the name goes on as the spare only when it is the file put there last;
            // anything else (a file from before, or one planted while others could write here) is
            // not ours to keep, and is removed, a link as itself.
            struct stat displaced {};
            if (placed_.valid() && ::fstatat(directoryFd, temporary.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                isFile(displaced, placed_.get())) {
                spare_ = temporary;
                spareFile_ = std::move(placed_);
            } else {
                ::unlinkat(directoryFd, temporary.c_str(), 0);
            }
        } else if (errno == ENOENT || errno == EINVAL || errno == ENOSYS) {
            // Nothing to trade places with yet, or a file system that can't: a plain replace.
            if (::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
                throwErrno(errno, "replace " + file_.string());
            }
        } else {
            throwErrno(errno, "replace " + file_.string());
        }
    } catch (...) {
        fd.reset();
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        throw;
    }
    placed_ = std::move(writing);
    if (options_.durable) ::fsync(directoryFd);
}

std::optional<std::string> readFileCapped(const std::filesystem::path& file, std::size_t maxBytes, std::string& error) {
    const auto fail = [&](std::string why) {
        error = std::move(why);
        return std::nullopt;
    };
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail("cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(file.string() + " is not a regular file");
    const std::string tooLarge = file.string() + " is larger than " + std::to_string(maxBytes) + " bytes";
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > maxBytes) return fail(tooLarge);
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot read " + file.string() + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) return fail(tooLarge);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void removeStaleTemporaryFiles(const std::filesystem::path& directory, const std::vector<std::string>& names) {
    UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directoryFd.valid()) return;
    // readdir gets a descriptor of its own; unlinking goes through the one kept here.
    DIR* listing = ::fdopendir(::fcntl(directoryFd.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        for (const std::string& name : names) {
            if (isTemporaryOf(entry->d_name, name)) stale.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    for (const std::string& entry : stale) ::unlinkat(directoryFd.get(), entry.c_str(), 0);
}

}  // namespace velunor::platform
