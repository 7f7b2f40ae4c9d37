#include "platform/code_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/elf_section.h"
#include "platform/process_handle.h"
#include "platform/unique_fd.h"

namespace velunor::platform {
namespace {

constexpr std::string_view noteHeader = "velunor-identity 1";

bool noOneElseCanWrite(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Identifiers are plain tokens; anything else means the note was not written by our build.
bool isIdentifierText(std::string_view text) {
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Absolute, with no ".", ".." or empty components: every ancestor then is a real directory entry.
// "/" itself passes only where `rootAllowed`.
bool isCanonicalAbsolute(const std::filesystem::path& path, bool rootAllowed = false) {
    if (!path.is_absolute()) return false;
    if (path == path.root_path()) return rootAllowed && path.native() == "/";
    const std::string& text = path.native();
    if (text.back() == '/' || text.find("//") != std::string::npos) return false;
    for (const auto& part : path.relative_path()) {
        if (part == "." || part == "..") return false;
    }
    return true;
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

bool isTrustedDirectory(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // In a root-owned sticky directory others may add entries but never rename or remove root's.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::optional<std::filesystem::path> untrustedDirectoryInChain(const std::filesystem::path& directory) {
    if (!isCanonicalAbsolute(directory, true)) return directory;
    std::optional<std::filesystem::path> highest;
    for (auto current = directory;; current = current.parent_path()) {
        if (!isTrustedDirectory(current)) highest = current;
        if (current == current.root_path()) return highest;
    }
}

bool isTrustedFile(int fd, const std::filesystem::path& path) {
    if (!isCanonicalAbsolute(path)) return false;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !noOneElseCanWrite(opened)) return false;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return false;
    }
    return !untrustedDirectoryInChain(path.parent_path());
}

CodeIdentity readCodeIdentity(int fd, const std::filesystem::path& path) {
    if (!isTrustedFile(fd, path)) return {};
    auto note = readElfSection(fd, identityNoteSectionName, maxIdentityNoteBytes);
    if (!note) return {};
    return parseIdentityNote(*note);
}

CodeIdentity readCodeIdentityOfFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return {};
    return readCodeIdentity(fd.get(), path);
}

CodeIdentity readOwnCodeIdentity() {
    const auto path = ownExecutablePath();
    if (!path) return {};
    const UniqueFd fd = openOwnExecutable();
    if (!fd.valid()) return {};
    return readCodeIdentity(fd.get(), *path);
}

}  // namespace velunor::platform
