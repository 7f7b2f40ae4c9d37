// Code identity of our executables: the signing identifier and team identifier written into each
// executable at link time (an ELF section, see velunor_embed_identity_note). The note counts only
// where no one but root could have put or replaced the file: the file and every directory above it
// must be owned by root and not writable by group or others (a root-owned sticky directory such as
// /tmp counts as safe). Anywhere else both values are absent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velunor::platform {

inline constexpr std::string_view identityNoteSectionName = ".velunor_identity";
inline constexpr std::size_t maxIdentityNoteBytes = 4096;

struct CodeIdentity {
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;

    bool operator==(const CodeIdentity&) const = default;
};

// The two values of a note's bytes ("velunor-identity 1" line, then "signingIdentifier=" and
// "teamIdentifier=" lines). Empty values are absent; a malformed note yields both absent.
CodeIdentity parseIdentityNote(std::string_view bytes);

// True when `path` is a directory owned by root that no one else can change: no group or other
// write bit, or a root-owned directory with the sticky bit. Symbolic links never pass.
bool isTrustedDirectory(const std::filesystem::path& path);

// Of `directory` and every directory above it, the one nearest to "/" that fails isTrustedDirectory;
// none when all pass, so that only root could have placed anything below `directory`. A path that
// is not absolute and normalised (no ".", ".." or empty component) is itself the answer.
std::optional<std::filesystem::path> untrustedDirectoryInChain(const std::filesystem::path& directory);

// True when the open file `fd` is a regular file owned by root without group or other write,
// `path` (absolute) names that very file, and every directory above it passes isTrustedDirectory.
bool isTrustedFile(int fd, const std::filesystem::path& path);

// The note of the open executable `fd` whose absolute path is `path`; both absent unless
// isTrustedFile holds and the note is well formed.
CodeIdentity readCodeIdentity(int fd, const std::filesystem::path& path);

// The same for the executable at `path` (opened without following a final symbolic link).
CodeIdentity readCodeIdentityOfFile(const std::filesystem::path& path);

// The running process's own identity, through /proc/self/exe.
CodeIdentity readOwnCodeIdentity();

}  // namespace velunor::platform
