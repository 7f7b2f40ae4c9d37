#include "platform/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/bundle_info.h"
#include "platform/code_identity.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack the name
#endif

namespace velunor::platform {
namespace {

// The target of /proc/<pid>/exe as the kernel gives it (" (deleted)" and all).
std::optional<std::string> exeLinkTarget(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Each file is opened and looked at once, and each directory above them once for the executable and
// its bundle's Info.plist together.
PeerIdentity identify(const ProcessHandle& process) {
    PeerIdentity identity;
    identity.pid = process.pid();
    if (process.pid() < 1) return identity;
    // The file the process runs, and the path that names that very file now (a deleted or replaced
    // executable, or one seen through another mount namespace, has none).
    const UniqueFd exe = openProcessExecutable(process.pid());
    struct stat running {};
    if (!exe.valid() || ::fstat(exe.get(), &running) != 0) return identity;
    const auto target = exeLinkTarget(process.pid());
    struct stat named {};
    if (!target || target->front() != '/' || ::lstat(target->c_str(), &named) != 0 || named.st_dev != running.st_dev ||
        named.st_ino != running.st_ino) {
        return identity;
    }
    const std::filesystem::path path(*target);
    identity.executablePath = *target;

    TrustedChains chains;
    if (isTrustedFile(running, named, path, chains)) {
        auto code = readTrustedCodeIdentity(exe.get());
        identity.signingIdentifier = std::move(code.signingIdentifier);
        identity.teamIdentifier = std::move(code.teamIdentifier);
    }
    if (auto bundle = enclosingAppBundle(path)) identity.bundleIdentifier = readTrustedBundleIdentifier(*bundle, chains);

    if (!process.isRunning()) {
        PeerIdentity gone;
        gone.pid = process.pid();
        return gone;
    }
    return identity;
}

// What the last bytes read from each bundle's Info.plist said, so that a connection from an unchanged
// bundle skips the parse. The answer is a function of the bytes alone, and every call still opens,
// checks and reads the whole file: a file changed in any way has other bytes and is parsed anew, and
// only bytes equal to those parsed reuse their answer.
class ParsedBundleIdentifiers {
public:
    std::optional<std::optional<std::string>> find(const std::string& plist, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(plist);
        if (found == entries_.end() || found->second.bytes != bytes) return std::nullopt;
        return found->second.identifier;
    }
    void remember(const std::string& plist, const std::string& bytes, const std::optional<std::string>& identifier) {
        if (bytes.size() > maxRememberedBytes) return;
        std::lock_guard lock(mutex_);
        if (entries_.size() >= maxEntries && !entries_.contains(plist)) entries_.clear();
        entries_[plist] = Entry{bytes, identifier};
    }

private:
    // A few bundles connect (the application, its tool); their Info.plist is a few KB.
    static constexpr std::size_t maxEntries = 8;
    static constexpr std::size_t maxRememberedBytes = 16 * 1024;
    struct Entry {
        std::string bytes;
        std::optional<std::string> identifier;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

ParsedBundleIdentifiers& parsedBundleIdentifiers() {
    static ParsedBundleIdentifiers parsed;
    return parsed;
}

}  // namespace

std::optional<std::filesystem::path> enclosingAppBundle(const std::filesystem::path& executable) {
    auto bundle = executable.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle;
}

std::optional<std::string> readTrustedBundleIdentifier(const std::filesystem::path& appBundle) {
    TrustedChains chains;
    return readTrustedBundleIdentifier(appBundle, chains);
}

std::optional<std::string> readTrustedBundleIdentifier(const std::filesystem::path& appBundle, TrustedChains& chains) {
    const auto plistPath = appBundle / "Contents" / "Info.plist";
    const UniqueFd fd(::open(plistPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    struct stat named {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || ::lstat(plistPath.c_str(), &named) != 0 ||
        !isTrustedFile(opened, named, plistPath, chains)) {
        return std::nullopt;
    }
    if (opened.st_size < 0 || static_cast<std::size_t>(opened.st_size) > maxBundleInfoPlistBytes) return std::nullopt;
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
    auto& parsed = parsedBundleIdentifiers();
    if (auto known = parsed.find(plistPath.native(), bytes)) return *known;
    const auto info = InfoDictionary::parse(bytes);
    std::optional<std::string> identifier = info ? info->string("CFBundleIdentifier") : std::nullopt;
    parsed.remember(plistPath.native(), bytes, identifier);
    return identifier;
}

ProcessHandle connectedPeerProcess(int fd, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return ProcessHandle(pid, UniqueFd(pidfd));
    }
    return ProcessHandle::pin(pid);
}

PeerIdentity identifyProcess(pid_t pid) { return identify(ProcessHandle::pin(pid)); }

PeerIdentity identifyPeer(int fd, const ProcessHandle& process) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return {};
    }
    PeerIdentity identity;
    if (credentials.pid >= 1) {
        identity = process.pid() == credentials.pid ? identify(process)
                                                    : identify(connectedPeerProcess(fd, credentials.pid));
    }
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
    identity.hasCredentials = true;
    return identity;
}

}  // namespace velunor::platform
