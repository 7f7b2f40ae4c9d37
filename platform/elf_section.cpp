/*
 * Reads parts of an ELF64 file with pread, checking every offset and size that a header gives
 * against the file's size before reading. readElfSection loads the section header table, then the
 * section-name string table (capped at 1 MiB), and returns the first section whose name matches.
 * readElfNoteSegments loads the program header table and returns the bytes of every PT_NOTE
 * segment that fits maxBytes. Both take the file's size once via fstat and reject anything that is
 * not a regular file.
 */
#include "platform/elf_section.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace velunor::platform {
namespace {

// Far more than any executable has; a header naming more is not one of ours.
constexpr std::size_t kMaxProgramHeaders = 256;

// Loops until every byte is read: a short read carries on at the advanced offset, EINTR retries,
// and end of file or an error gives false.
bool readAt(int fd, void* buffer, std::size_t size, off_t offset) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

std::optional<std::string> readElfSection(int fd, std::string_view name, std::size_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto fileSize = static_cast<uint64_t>(st.st_size);

    Elf64_Ehdr header{};
    if (!readAt(fd, &header, sizeof header, 0)) return std::nullopt;
    // The entry size must equal Elf64_Shdr so the table can be read straight into the vector, and
    // the name-table index must lie inside the table.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    const uint64_t tableBytes = uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    // Compared by subtraction so offset plus size cannot overflow: e_shoff 100 in a 90-byte file
    // fails the first test before fileSize - e_shoff could wrap.
    if (header.e_shoff > fileSize || tableBytes > fileSize - header.e_shoff) return std::nullopt;

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(fd, sections.data(), tableBytes, static_cast<off_t>(header.e_shoff))) return std::nullopt;

    auto contents = [&](const Elf64_Shdr& section, std::size_t cap) -> std::optional<std::string> {
        // An SHT_NOBITS section has no bytes in the file, so its offset and size cannot be read
        // from.
        if (section.sh_type == SHT_NOBITS || section.sh_size > cap) return std::nullopt;
        if (section.sh_offset > fileSize || section.sh_size > fileSize - section.sh_offset) return std::nullopt;
        std::string bytes(section.sh_size, '\0');
        if (!bytes.empty() && !readAt(fd, bytes.data(), bytes.size(), static_cast<off_t>(section.sh_offset))) {
            return std::nullopt;
        }
        return bytes;
    };

    const auto names = contents(sections[header.e_shstrndx], 1 << 20);
    if (!names) return std::nullopt;
    for (const auto& section : sections) {
        // An index past the table is skipped; a name running to the table's end still stops at the
        // string's own terminator.
        if (section.sh_name >= names->size()) continue;
        const char* sectionName = names->c_str() + section.sh_name;
        if (name == sectionName) return contents(section, maxBytes);
    }
    return std::nullopt;
}

std::vector<ElfNoteSegment> readElfNoteSegments(int fd, std::size_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto fileSize = static_cast<uint64_t>(st.st_size);

    Elf64_Ehdr header{};
    if (!readAt(fd, &header, sizeof header, 0)) return {};
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders) {
        return {};
    }
    const uint64_t tableBytes = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (header.e_phoff > fileSize || tableBytes > fileSize - header.e_phoff) return {};
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!readAt(fd, segments.data(), tableBytes, static_cast<off_t>(header.e_phoff))) return {};

    std::vector<ElfNoteSegment> found;
    for (const auto& segment : segments) {
        if (segment.p_type != PT_NOTE || segment.p_filesz > maxBytes) continue;
        if (segment.p_offset > fileSize || segment.p_filesz > fileSize - segment.p_offset) continue;
        // Only p_align 8 gives 8; any other value, 0 or 16 included, is taken as 4.
        ElfNoteSegment note{std::string(segment.p_filesz, '\0'), segment.p_align == 8 ? 8u : 4u};
        // A failed read drops every segment already found, not just this one.
        if (!readAt(fd, note.notes.data(), note.notes.size(), static_cast<off_t>(segment.p_offset))) return {};
        found.push_back(std::move(note));
    }
    return found;
}

}  // namespace velunor::platform
