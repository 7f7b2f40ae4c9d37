#pragma once

#include <filesystem>

namespace velunor::platform {

// A regular file (after following links) that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace velunor::platform
