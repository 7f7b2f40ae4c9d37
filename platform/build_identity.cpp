/*
 * Reads the GNU build ID from ELF note segments. ownProgramBuildID gets them from the running
 * image's program headers through dl_iterate_phdr, and programBuildIDOfFile gets them from an
 * opened file. Both pass each segment's bytes to parseBuildIDNote, which steps from note to note
 * and hex-encodes the first build-ID description it finds.
 */
#include "platform/build_identity.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>

#include <cstring>

#include "platform/elf_section.h"
#include "platform/unique_fd.h"

namespace velunor::platform {
namespace {

constexpr std::size_t kMaxNoteSegmentBytes = 64 * 1024;

// A segment alignment of 8 means the notes are padded to 8; any other value is read as the usual
// 4.
std::size_t noteAlignment(uint64_t segmentAlignment) { return segmentAlignment == 8 ? 8 : 4; }

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// dl_iterate_phdr calls this for each loaded object. A segment's notes sit at the load bias plus
// its virtual address and are p_memsz bytes long. The loop stops at the first ID found.
int searchOwnImage(dl_phdr_info* info, std::size_t, void* result) {
    auto& found = *static_cast<std::optional<std::string>*>(result);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !found; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        const auto* notes = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
        found = parseBuildIDNote({notes, segment.p_memsz}, noteAlignment(segment.p_align));
    }
    return 1;  // the first object listed is the program itself
}

}  // namespace

std::optional<std::string> parseBuildIDNote(std::string_view notes, std::size_t alignment) {
    // The name and the description each start at an offset aligned within the segment; a note that
    // runs past its end ends the search.
    const auto aligned = [alignment](std::size_t offset) { return (offset + alignment - 1) / alignment * alignment; };
    std::size_t at = 0;
    // With alignment 4 and the 12-byte header, a note named "GNU\0" (4 bytes) with a 20-byte ID
    // has its name at 12, its description at 16 and the next note at 36. Bounds are compared by
    // subtraction so that a huge size cannot overflow, and the break below keeps at under the
    // size.
    while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header{};
        std::memcpy(&header, notes.data() + at, sizeof header);
        const std::size_t nameAt = at + sizeof header;
        if (header.n_namesz > notes.size() - nameAt) return std::nullopt;
        const std::size_t descriptionAt = aligned(nameAt + header.n_namesz);
        if (descriptionAt > notes.size() || header.n_descsz > notes.size() - descriptionAt) return std::nullopt;
        const std::string_view name = notes.substr(nameAt, header.n_namesz);
        const std::string_view description = notes.substr(descriptionAt, header.n_descsz);
        if (header.n_type == NT_GNU_BUILD_ID && name == std::string_view("GNU\0", 4) && !description.empty())
            return hex(description);
        at = aligned(descriptionAt + header.n_descsz);
        if (at >= notes.size()) break;
    }
    return std::nullopt;
}

std::optional<std::string> ownProgramBuildID() {
    std::optional<std::string> found;
    ::dl_iterate_phdr(searchOwnImage, &found);
    return found;
}

std::optional<std::string> programBuildIDOfFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    // The first segment that holds a build ID decides, and later segments are not parsed.
    for (const auto& segment : readElfNoteSegments(fd.get(), kMaxNoteSegmentBytes)) {
        if (auto found = parseBuildIDNote(segment.notes, segment.alignment)) return found;
    }
    return std::nullopt;
}

}  // namespace velunor::platform
