// Where the stand-in host is. The stand-in passes its own directory to every job it starts in one
// environment variable; this is the only place that reads it. Only the stand-in's own tools and the
// stand-in backends of the seams ask.
//
// The variable chooses the tools that root runs (launchctl, pgrep) and the files it writes, so a
// directory counts only where root alone could have placed it: it and every directory above it
// belong to root and no one else can change them, the rule that identity notes follow. Whatever an
// ordinary user names there is ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velunor::platform {

inline constexpr const char* standinHostVariable = "VELUNOR_STANDIN_HOST";

// The directory named by the variable, lexically normalised and without a trailing slash. None when
// the variable is unset or empty, when it is not an absolute path, and when that directory or one
// above it could be changed by someone other than root (then `problem`, when given, says why).
std::optional<std::filesystem::path> standinHostDirectory(std::string* problem = nullptr);

}  // namespace velunor::platform
