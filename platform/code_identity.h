// Code identity of our executables: the signing identifier and team identifier written into each
// executable at link time (an ELF section, see velunor_embed_identity_note). The note counts only
// where no one but root could have put or replaced the file: the file and every directory above it
// must be owned by root and not writable by group or others (a root-owned sticky directory such as
// /tmp counts as safe). Anywhere else both values are absent.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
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

// Whether directories pass isTrustedDirectory together with every directory above them, each
// looked at once: the files of one tree (an executable and its bundle's Info.plist) are then judged
// from one walk of the directories they share. What it saw holds for that moment only, so one
// serves a single judgement and is then dropped.
class TrustedChains {
public:
    // True when `directory` is absolute and normalised ("/" included) and it and every directory
    // above it pass isTrustedDirectory.
    bool hold(const std::string& directory);

private:
    std::map<std::string, bool, std::less<>> seen_;
};

// True when the open file `fd` is a regular file owned by root without group or other write,
// `path` (absolute) names that very file, and every directory above it passes isTrustedDirectory.
bool isTrustedFile(int fd, const std::filesystem::path& path);
bool isTrustedFile(int fd, const std::filesystem::path& path, TrustedChains& chains);
// The same for a file whose status was taken already: `opened` of the open file, `named` of `path`
// not following a final link.
bool isTrustedFile(const struct stat& opened, const struct stat& named, const std::filesystem::path& path,
                   TrustedChains& chains);

// The note of the open executable `fd` whose absolute path is `path`; both absent unless
// isTrustedFile holds and the note is well formed.
CodeIdentity readCodeIdentity(int fd, const std::filesystem::path& path);
// The note of an executable that isTrustedFile already passed.
CodeIdentity readTrustedCodeIdentity(int fd);

// The same for the executable at `path` (opened without following a final symbolic link).
CodeIdentity readCodeIdentityOfFile(const std::filesystem::path& path);

// The running process's own identity, through /proc/self/exe.
CodeIdentity readOwnCodeIdentity();

}  // namespace velunor::platform
