#include "platform/peer_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/bundle_info.h"
#include "platform/code_identity.h"
#include "platform/unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack the name
#endif

namespace velunor::platform {
namespace {

std::filesystem::path procExe(pid_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

bool stillAlive(int pidfd) {
    if (pidfd < 0) return true;  // nothing pins the process; the caller accepted that
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
    return errno == EPERM;
}

int peerPidfd(int fd, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return pidfd;
    // Older kernels: pin the pid as soon as we learnt it; a pid reused in between can't be told apart.
    const long opened = ::syscall(SYS_pidfd_open, pid, 0);
    return opened >= 0 ? static_cast<int>(opened) : -1;
}

}  // namespace

std::optional<std::filesystem::path> processExecutablePath(pid_t pid) {
    if (pid < 1) return std::nullopt;
    std::error_code error;
    const auto link = procExe(pid);
    auto path = std::filesystem::read_symlink(link, error);
    if (error || !path.is_absolute()) return std::nullopt;
    struct stat running {};
    struct stat named {};
    if (::stat(link.c_str(), &running) != 0) return std::nullopt;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
        return std::nullopt;  // deleted, replaced, or a path of another mount namespace
    }
    return path;
}

std::optional<std::filesystem::path> enclosingAppBundle(const std::filesystem::path& executable) {
    auto bundle = executable.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle;
}

std::optional<std::string> readTrustedBundleIdentifier(const std::filesystem::path& appBundle) {
    const auto plistPath = appBundle / "Contents" / "Info.plist";
    const UniqueFd fd(::open(plistPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0 || !isTrustedFile(fd.get(), plistPath)) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > maxBundleInfoPlistBytes) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > maxBundleInfoPlistBytes) return std::nullopt;
    }
    const auto info = InfoDictionary::parse(bytes);
    if (!info) return std::nullopt;
    return info->string("CFBundleIdentifier");
}

PeerIdentity identifyProcess(pid_t pid, int pidfd) {
    PeerIdentity identity;
    identity.pid = pid;
    const auto path = processExecutablePath(pid);
    if (!path) return identity;
    identity.executablePath = path->string();

    const UniqueFd exe(::open(procExe(pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (exe.get() >= 0) {
        auto code = readCodeIdentity(exe.get(), *path);
        identity.signingIdentifier = std::move(code.signingIdentifier);
        identity.teamIdentifier = std::move(code.teamIdentifier);
    }
    if (auto bundle = enclosingAppBundle(*path)) identity.bundleIdentifier = readTrustedBundleIdentifier(*bundle);

    if (!stillAlive(pidfd)) {
        PeerIdentity gone;
        gone.pid = pid;
        return gone;
    }
    return identity;
}

PeerIdentity identifyPeer(int fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return {};
    }
    PeerIdentity identity;
    if (credentials.pid >= 1) {
        const UniqueFd pidfd(peerPidfd(fd, credentials.pid));
        identity = identifyProcess(credentials.pid, pidfd.get());
    }
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
    identity.hasCredentials = true;
    return identity;
}

}  // namespace velunor::platform
