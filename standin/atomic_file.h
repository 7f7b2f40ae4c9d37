#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velunor::standin {

// Replaces `file` with `contents` so that readers see either the old or the new file, never a part:
// a temporary file in the same directory, owner 0:0 when running as root, `mode`, fsync, rename,
// fsync of the directory.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view contents, mode_t mode, std::string& error);

// Reads a regular file of at most `maxBytes` without following a final symbolic link.
std::optional<std::string> readFileCapped(const std::filesystem::path& file, std::size_t maxBytes, std::string& error);

}  // namespace velunor::standin
