#include "platform/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

PeerIdentity identify(const ProcessHandle& process) {
    PeerIdentity identity;
    identity.pid = process.pid();
    const auto path = processExecutablePath(process.pid());
    if (!path) return identity;
    identity.executablePath = path->string();

    const UniqueFd exe = openProcessExecutable(process.pid());
    if (exe.valid()) {
        auto code = readCodeIdentity(exe.get(), *path);
        identity.signingIdentifier = std::move(code.signingIdentifier);
        identity.teamIdentifier = std::move(code.teamIdentifier);
    }
    if (auto bundle = enclosingAppBundle(*path)) identity.bundleIdentifier = readTrustedBundleIdentifier(*bundle);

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

PeerIdentity identifyPeer(int fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return {};
    }
    PeerIdentity identity;
    if (credentials.pid >= 1) {
        identity = identify(connectedPeerProcess(fd, credentials.pid));
    }
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
    identity.hasCredentials = true;
    return identity;
}

}  // namespace velunor::platform
