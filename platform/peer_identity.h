// Who is on the other end of a local socket: credentials from the kernel, the executable the peer
// process runs, the identifier of the application bundle around it, and its code identity. Every
// value comes from a source the peer cannot forge: the kernel, files only root can change.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/code_identity.h"
#include "platform/process_handle.h"

namespace velunor::platform {

struct PeerIdentity {
    pid_t pid = 0;  // 0 when the kernel named none
    uid_t uid = static_cast<uid_t>(-1);
    bool hasCredentials = false;  // pid and uid came from SO_PEERCRED
    std::optional<std::string> executablePath;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;

    // False when none of the four identity values could be established.
    bool isResolvable() const { return executablePath || bundleIdentifier || signingIdentifier || teamIdentifier; }
    bool operator==(const PeerIdentity&) const = default;
};

inline constexpr std::size_t maxBundleInfoPlistBytes = 256 * 1024;

// The identity of the process connected to the socket `fd`, which `process` pins (as
// connectedPeerProcess gives it); when it has gone by the time its files were read, the four
// identity values are absent.
PeerIdentity identifyPeer(int fd, const ProcessHandle& process);

// The process connected to the socket `fd` as the kernel pinned it (SO_PEERPIDFD), else pinned by
// `pid` (its SO_PEERCRED pid) now; on older kernels a pid reused in between can't be told apart.
ProcessHandle connectedPeerProcess(int fd, pid_t pid);

// The identity values of the process `pid` (no credentials), pinned as soon as it is named: values
// are kept only when that process was still running after they were read, so a reused pid can't
// lend its identity.
PeerIdentity identifyProcess(pid_t pid);

// X.app when `executable` is X.app/<dir>/<dir>/<name> (extension exactly "app").
std::optional<std::filesystem::path> enclosingAppBundle(const std::filesystem::path& executable);

// CFBundleIdentifier of X.app/Contents/Info.plist, read only when the file and every directory above
// it are root's alone (see code_identity.h), the file is regular and at most maxBundleInfoPlistBytes.
std::optional<std::string> readTrustedBundleIdentifier(const std::filesystem::path& appBundle);
// The same, judging the directories through `chains`.
std::optional<std::string> readTrustedBundleIdentifier(const std::filesystem::path& appBundle, TrustedChains& chains);

}  // namespace velunor::platform
