// Which program a process runs: the build identity that the linker writes into every executable (the
// GNU build ID, a digest of the linked code and data), read from the running program's own image or
// from an executable file. Two executables share one only when they were linked from the same code
// and data; bytes added to a file after linking leave it unchanged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velunor::platform {

// The build ID among the ELF notes `notes` (the contents of one note segment, each note padded to
// `alignment`, 4 or 8), as lower-case hex; none when no well-formed note holds one.
std::optional<std::string> parseBuildIDNote(std::string_view notes, std::size_t alignment);

// The running program's, from its own loaded image: what runs, whatever has become of its file since.
std::optional<std::string> ownProgramBuildID();

// The executable file's, from its note segments (regular files only, reads bounded); none when it has
// none or cannot be read.
std::optional<std::string> programBuildIDOfFile(const std::filesystem::path& path);

}  // namespace velunor::platform
