// The build identity of a program: the same from the running image as from its file, kept by bytes
// added after linking, different for another program, and none for what is not an executable.
#include "platform/build_identity.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace velunor::platform {
namespace {

namespace fs = std::filesystem;

// One note: its header, its name and its description, each padded to `alignment`.
std::string note(uint32_t type, std::string_view name, std::string_view description, std::size_t alignment = 4) {
    // The header holds the unpadded lengths of the name and the description, then the type, as
    // three 32-bit words in the 64-bit ELF note layout, so it is 12 bytes; each part is padded
    // after it is appended.
    const Elf64_Nhdr header{static_cast<Elf64_Word>(name.size()), static_cast<Elf64_Word>(description.size()), type};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    // Pads the note so far to the next multiple of `alignment`, and the outer modulo makes the
    // padding zero when it is already aligned. With the name "GNU\0", header and name come to 16
    // bytes and need no padding; the three-byte id then makes 19 bytes, padded by 1 to 20 at
    // alignment 4.
    const auto pad = [&] { bytes.append((alignment - bytes.size() % alignment) % alignment, '\0'); };
    bytes.append(name);
    pad();
    bytes.append(description);
    pad();
    return bytes;
}

// The 17 bytes of "cut short" keep the 12-byte header, the 4-byte name and one of the three
// description bytes. In "eight-byte alignment" the first note is 12 + 4 + 12 = 28 bytes, padded to
// 32, so the build ID note starts at 32 rather than 28.
TEST(BuildIDNote, FoundOnlyInAWellFormedGnuBuildIDNote) {
    const std::string gnu("GNU\0", 4);
    const std::string id("\x01\xab\xff", 3);
    const struct {
        const char* name;
        std::string notes;
        std::size_t alignment;
        std::optional<std::string> expected;
    } cases[] = {
        {"alone", note(NT_GNU_BUILD_ID, gnu, id), 4, "01abff"},
        {"after another note", note(NT_GNU_ABI_TAG, gnu, std::string(16, '\0')) + note(NT_GNU_BUILD_ID, gnu, id), 4,
         "01abff"},
        {"eight-byte alignment", note(5, gnu, std::string(12, '\x07'), 8) + note(NT_GNU_BUILD_ID, gnu, id, 8), 8,
         "01abff"},
        {"another owner", note(NT_GNU_BUILD_ID, std::string("GNUX\0", 5), id), 4, std::nullopt},
        {"another type", note(NT_GNU_ABI_TAG, gnu, id), 4, std::nullopt},
        {"empty description", note(NT_GNU_BUILD_ID, gnu, ""), 4, std::nullopt},
        {"cut short", note(NT_GNU_BUILD_ID, gnu, id).substr(0, 17), 4, std::nullopt},
        {"nothing", "", 4, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseBuildIDNote(c.notes, c.alignment), c.expected) << c.name;
}

class ProgramBuildID : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velunor-build-id-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it is given the string's writable buffer; each
        // test gets a fresh directory that TearDown removes whole.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
};

TEST_F(ProgramBuildID, TheRunningImageAndItsFileAgreeAndAddedBytesKeepIt) {
    const auto own = ownProgramBuildID();
    ASSERT_TRUE(own);
    EXPECT_GE(own->size(), 16u);
    EXPECT_EQ(programBuildIDOfFile("/proc/self/exe"), own);

    const auto copy = directory_ / "copy";
    fs::copy_file("/proc/self/exe", copy);
    // Text appended after the image leaves the identity unchanged, so it does not depend on the
    // whole file's contents.
    std::ofstream(copy, std::ios::app) << "\nanother build\n";
    EXPECT_EQ(programBuildIDOfFile(copy), own);
}

TEST_F(ProgramBuildID, AnotherProgramOrNoProgramDiffers) {
    const auto other = programBuildIDOfFile("/bin/sh");
    const auto own = ownProgramBuildID();
    // /bin/sh may carry no build ID, so the comparison is made only when one is read.
    if (other) {
        EXPECT_NE(other, own);
    }

    const auto text = directory_ / "text";
    std::ofstream(text) << "#!/bin/sh\nexit 0\n";
    const auto fifo = directory_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {text, fifo, directory_ / "missing", directory_}) {
        EXPECT_EQ(programBuildIDOfFile(path), std::nullopt) << path;  // a FIFO is refused, not waited on
    }
}

}  // namespace
}  // namespace velunor::platform
