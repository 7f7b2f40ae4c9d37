// Where the stand-in host is. The stand-in passes its own directory to every job it starts in one
// environment variable; this is the only place that reads it. Only the stand-in's own tools and the
// stand-in backends of the seams ask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velunor::platform {

inline constexpr const char* standinHostVariable = "VELUNOR_STANDIN_HOST";

// The directory named by the variable, lexically normalised. None when the variable is unset or
// empty, and when it is not an absolute path (then `problem`, when given, says so).
std::optional<std::filesystem::path> standinHostDirectory(std::string* problem = nullptr);

}  // namespace velunor::platform
