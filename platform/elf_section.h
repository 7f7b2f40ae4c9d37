// Reads one named section out of an ELF64 executable: how our executables carry their Info.plist
// and their identity note without a separate file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::platform {

// The bytes of the section named `name` read from the open file `fd` (pread, the offset is not
// moved). nullopt when the file is not ELF64, has no such section, or the section exceeds maxBytes.
std::optional<std::string> readElfSection(int fd, std::string_view name, std::size_t maxBytes);

// The contents of the note segments (PT_NOTE) of the ELF64 executable `fd`, each with the alignment of
// its notes (4 or 8), read with pread. Segments larger than maxBytes are left out; none when the file is
// not ELF64 or its program headers cannot be read.
struct ElfNoteSegment {
    std::string notes;
    std::size_t alignment = 4;
};
std::vector<ElfNoteSegment> readElfNoteSegments(int fd, std::size_t maxBytes);

}  // namespace velunor::platform
