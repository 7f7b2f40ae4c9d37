/*
 * Replaces files by writing a hidden temporary beside them and renaming it into place, and reads
 * regular files up to a byte cap. Both report failures as text built from errno in the error
 * out-parameter.
 */
#include "standin/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace velunor::standin {
namespace {

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A single write may take fewer bytes than asked, so it loops until everything is written; EINTR
// retries, and any other error leaves errno set for the caller's message.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool writeFileAtomically(const std::filesystem::path& file, std::string_view contents, mode_t mode,
                         std::string& error) {
    // A bare file name such as "state.json" has an empty parent, so the current directory is used.
    const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
    // The dot-prefixed temporary sits in the same directory, so the later rename stays within one
    // filesystem; mkostemp replaces the six X's and creates the file exclusively.
    std::string temp = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errnoText("cannot create a temporary file beside " + file.string(), errno);
        return false;
    }
    // Formats errno before close and unlink run, since either call could overwrite it.
    auto fail = [&](const std::string& what) {
        error = errnoText(what + " " + temp, errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    if (!writeAll(fd, contents)) return fail("cannot write");
    // Only root can give the file to 0:0; other users keep their own ownership.
    if (::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) return fail("cannot set owner 0:0 of");
    if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
    // Flushes the data before the rename, so the name never points at contents that are not yet on
    // disk.
    if (::fsync(fd) != 0) return fail("cannot flush");
    // Closed here rather than through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        error = errnoText("cannot close " + temp, errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        error = errnoText("cannot replace " + file.string(), errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The directory fsync makes the rename itself durable; if the directory cannot be opened, the
    // write still counts as successful.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::optional<std::string> readFileCapped(const std::filesystem::path& file, std::size_t maxBytes, std::string& error) {
    // O_NOFOLLOW refuses a final symbolic link, and O_NONBLOCK keeps the open from waiting on a
    // FIFO, which fstat then rejects as not regular.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText("cannot open " + file.string(), errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = file.string() + " is not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errnoText("cannot read " + file.string(), errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before appending, so data never grows past maxBytes: with a cap of 20000, reads
        // of 16384 and 3616 bytes pass, and any further byte fails. An empty file gives an empty
        // string.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
            error = file.string() + " is larger than " + std::to_string(maxBytes) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace velunor::standin
