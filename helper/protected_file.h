// Root-owned files of the daemon: reading only what root alone could have written, and writing them
// so that a reader sees the old file or the new one, never a partial or wrongly owned one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace velunor {

class ProtectedResourceError : public std::runtime_error {
public:
    enum class Kind { insecureDirectory, insecureFile, oversizedFile };

    ProtectedResourceError(Kind kind, std::string path);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

private:
    Kind kind_;
    std::string path_;
};

// Largest state file the daemon accepts.
inline constexpr int64_t protectedFileMaxBytes = 65536;

// Creates the directory (with intermediates) and sets it to 0:0, mode 0755, every time. The final
// component must not be a symbolic link. Throws std::system_error / std::filesystem::filesystem_error.
void prepareStateDirectory(const std::filesystem::path& directory);

// The state directory held open for a writer that prepares it again and again (the heartbeat, every
// second). Each prepare() leaves the directory as prepareStateDirectory does, but while the path still
// names the directory held open, owned 0:0 with mode 0755, one look at the path is all it costs; a
// directory removed, replaced or changed is prepared and opened anew. Not thread-safe.
class KeptStateDirectory {
public:
    explicit KeptStateDirectory(std::filesystem::path directory);
    // The prepared directory, open for *at() calls until the next prepare(). Throws as
    // prepareStateDirectory does.
    int prepare();
    const std::filesystem::path& path() const { return directory_; }

private:
    std::filesystem::path directory_;
    platform::UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Reads `file` only when its directory is a root-owned directory without group/other write and the
// file itself is a regular, root-owned file without group/other write of at most maxBytes. The
// checks are made on the opened descriptors (the file is opened without following a final symbolic
// link) and the bytes are read from the same descriptor. Returns none when there is no file (a
// dangling symbolic link counts as none). Throws ProtectedResourceError or std::system_error.
std::optional<std::string> readProtectedFile(const std::filesystem::path& file, int64_t maxBytes);

// How the daemon replaces its root-owned files (platform::replaceFileAtomically): owner 0:0, `mode`,
// never through a directory that is a symbolic link.
platform::ReplaceOptions rootFileOptions(mode_t mode);

}  // namespace velunor
