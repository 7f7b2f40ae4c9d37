// Files only their owner may read, from the moment they exist: what the diagnostics export writes
// (its report files, its archive and the archive's staging copy beside the user's destination).
// Every function throws std::system_error naming the path.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/unique_fd.h"

namespace velunor::platform {

// A new file with mode 0600 holding bytes, flushed to disk; fails when anything exists at the path,
// a symbolic link included. A file left half written is removed.
void writeNewPrivateFile(const std::filesystem::path& file, std::string_view bytes);

// Replaces file (or creates it) with mode 0600 through a temporary file in the same directory, so a
// reader sees the old content or the new, never a mix.
void replacePrivateFile(const std::filesystem::path& file, std::string_view bytes);

// A new private file (as writeNewPrivateFile) with the content of source.
void copyToNewPrivateFile(const std::filesystem::path& source, const std::filesystem::path& file);

// The same, locked (flock, exclusive) from before its first byte for as long as the returned
// descriptor stays open: a copy that is moved into place, whose lock tells others that whoever
// writes it still runs.
UniqueFd copyToNewLockedPrivateFile(const std::filesystem::path& source, const std::filesystem::path& file);

// Creates the directory with mode 0700 when missing (missing parents with default modes), then
// makes sure it is a real directory of this user, not a symbolic link or another user's, and sets
// its mode to 0700.
void ensurePrivateDirectory(const std::filesystem::path& directory);

}  // namespace velunor::platform
