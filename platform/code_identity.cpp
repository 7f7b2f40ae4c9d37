/*
 * Decides whether an executable's embedded identity note counts, then parses it.
 * readCodeIdentityOfFile and readOwnCodeIdentity open a file and hand it to readCodeIdentity. That
 * function first requires isTrustedFile: a root-owned regular file, a path that names that very
 * inode, and ancestor directories that all pass. Only then does it read and parse the ELF section.
 * TrustedChains caches each ancestor's verdict, so files in one tree share a single walk.
 */
#include "platform/code_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/elf_section.h"
#include "platform/process_handle.h"
#include "platform/unique_fd.h"

namespace velunor::platform {
namespace {

constexpr std::string_view noteHeader = "velunor-identity 1";

// Root must own the file, and neither group nor others may write to it; the owner's own bits are
// not examined.
bool noOneElseCanWrite(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Identifiers are plain tokens; anything else means the note was not written by our build.
bool isIdentifierText(std::string_view text) {
    // An empty value passes here, and parseIdentityNote then records it as absent.
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Absolute, with no ".", ".." or empty components: every ancestor then is a real directory entry.
// "/" itself passes only where `rootAllowed`.
bool isCanonicalAbsolute(std::string_view text, bool rootAllowed = false) {
    if (text.empty() || text.front() != '/') return false;
    if (text == "/") return rootAllowed;
    if (text.back() == '/') return false;
    // "/usr/bin" splits into "usr" and "bin", while "/usr//bin" yields an empty part and fails.
    // After the last part, start moves past the end and the loop stops.
    for (std::size_t start = 1; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The directory holding `path` (canonical, not "/").
std::string_view parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

bool isTrustedDirectoryAt(const char* path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory is not S_ISDIR and fails.
    if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // In a root-owned sticky directory others may add entries but never rename or remove root's.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

CodeIdentity parseIdentityNote(std::string_view bytes) {
    // The section holds a C string: drop the terminator and any padding after it.
    if (auto end = bytes.find('\0'); end != std::string_view::npos) bytes = bytes.substr(0, end);

    CodeIdentity identity;
    bool sawHeader = false;
    bool sawSigning = false;
    bool sawTeam = false;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        // For example, "velunor-identity 1\nsigningIdentifier=com.x\nteamIdentifier=\n" gives
        // signing "com.x" and an absent team. Both values become absent on an unknown key, a
        // repeated key, a line without '=', or text after the last line break.
        if (end == std::string_view::npos) return {};  // every line ends with a line break
        const std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);

        if (!sawHeader) {
            if (line != noteHeader) return {};
            sawHeader = true;
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return {};
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (!isIdentifierText(value)) return {};
        std::optional<std::string> parsed;
        if (!value.empty()) parsed = std::string(value);
        if (key == "signingIdentifier" && !sawSigning) {
            identity.signingIdentifier = std::move(parsed);
            sawSigning = true;
        } else if (key == "teamIdentifier" && !sawTeam) {
            identity.teamIdentifier = std::move(parsed);
            sawTeam = true;
        } else {
            return {};
        }
    }
    if (!sawHeader) return {};
    return identity;
}

bool isTrustedDirectory(const std::filesystem::path& path) { return isTrustedDirectoryAt(path.c_str()); }

std::optional<std::filesystem::path> untrustedDirectoryInChain(const std::filesystem::path& directory) {
    if (!isCanonicalAbsolute(directory.native(), true)) return directory;
    std::optional<std::filesystem::path> highest;
    for (auto current = directory;; current = current.parent_path()) {
        // Each failure overwrites highest, so the one nearest "/" is what remains. For /a/b/c
        // where /a and /a/b/c fail, the answer is /a.
        if (!isTrustedDirectory(current)) highest = current;
        if (current == current.root_path()) return highest;
    }
}

bool TrustedChains::hold(const std::string& directory) {
    if (!isCanonicalAbsolute(directory, true)) return false;
    // Up to the nearest directory already seen, or "/", then back down: a directory holds when it
    // passes and the one above it holds.
    std::vector<std::string_view> unseen;
    bool above = true;
    // The views in unseen point into directory or at the literal "/". The first call for
    // /opt/app/bin collects all four levels. A later call for /opt/app/lib stops at the cached
    // /opt/app and checks only itself.
    for (std::string_view current = directory;; current = parentOf(current)) {
        if (const auto found = seen_.find(current); found != seen_.end()) {
            above = found->second;
            break;
        }
        unseen.push_back(current);
        if (current == "/") break;
    }
    for (auto it = unseen.rbegin(); it != unseen.rend(); ++it) {
        std::string name(*it);
        // Once a level fails, every level below it is cached as false without another lstat.
        above = above && isTrustedDirectoryAt(name.c_str());
        seen_.emplace(std::move(name), above);
    }
    return above;
}

bool isTrustedFile(int fd, const std::filesystem::path& path) {
    TrustedChains chains;
    return isTrustedFile(fd, path, chains);
}

bool isTrustedFile(int fd, const std::filesystem::path& path, TrustedChains& chains) {
    if (!isCanonicalAbsolute(path.native())) return false;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return isTrustedFile(opened, named, path, chains);
}

bool isTrustedFile(const struct stat& opened, const struct stat& named, const std::filesystem::path& path,
                   TrustedChains& chains) {
    if (!isCanonicalAbsolute(path.native())) return false;
    if (!S_ISREG(opened.st_mode) || !noOneElseCanWrite(opened)) return false;
    // opened comes from fstat of the descriptor and named from lstat of the path. Matching device
    // and inode proves that the path names that very file, so a final symbolic link or a different
    // file at the path fails.
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
    return chains.hold(std::string(parentOf(path.native())));
}

CodeIdentity readTrustedCodeIdentity(int fd) {
    // The section is read up to maxIdentityNoteBytes. A missing or unreadable section gives both
    // values absent.
    auto note = readElfSection(fd, identityNoteSectionName, maxIdentityNoteBytes);
    if (!note) return {};
    return parseIdentityNote(*note);
}

CodeIdentity readCodeIdentity(int fd, const std::filesystem::path& path) {
    if (!isTrustedFile(fd, path)) return {};
    return readTrustedCodeIdentity(fd);
}

CodeIdentity readCodeIdentityOfFile(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail on a final symbolic link, and O_NONBLOCK keeps a FIFO at the
    // path from blocking it.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return {};
    return readCodeIdentity(fd.get(), path);
}

CodeIdentity readOwnCodeIdentity() {
    const auto path = ownExecutablePath();
    if (!path) return {};
    // The path and the descriptor are obtained separately. readCodeIdentity checks that they name
    // the same inode, and when they differ both values are absent.
    const UniqueFd fd = openOwnExecutable();
    if (!fd.valid()) return {};
    return readCodeIdentity(fd.get(), *path);
}

}  // namespace velunor::platform
