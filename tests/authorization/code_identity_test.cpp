/*
 * Tests the identity note that a build writes into executables, and the conditions under which a
 * reader will believe it. parseIdentityNote is checked against raw byte strings.
 * readCodeIdentityOfFile and readCodeIdentity are checked against copies staged in root-owned
 * trees. Only those staged cases need root. noteOf reads the ELF section straight from the built
 * fixture and product executables, with no trust checks. The constants absent, adhocNote and
 * teamNote are the three expected results that every case compares against.
 */
#include "platform/code_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/elf_section.h"
#include "platform/unique_fd.h"
#include "tests/authorization/staging.h"
#include "tests/support/root_requirement.h"

namespace velunor::platform {
namespace {

using velunor::testing::StagedTree;

// Both values empty. This is the answer for any rejected note, untrusted file or missing section,
// so a refusal and "no note" look the same.
const CodeIdentity absent{};
// A signing identifier with no team, the shape a note with an empty teamIdentifier= line parses
// to.
const CodeIdentity adhocNote{"Velunor", std::nullopt};
const CodeIdentity teamNote{"app.velunor.mac", "TEAMX"};

// The cases show that parsing is all or nothing. Any deviation yields absent rather than a partial
// identity: a missing or other header version, an unknown or repeated key, a blank inside a value,
// a missing final newline or a line without '='. Trailing NUL bytes after the last newline are
// accepted, as the note is stored.
TEST(CodeIdentity, ParsesTheNote) {
    const struct {
        const char* name;
        std::string bytes;
        CodeIdentity expected;
    } cases[] = {
        {"both values", "velunor-identity 1\nsigningIdentifier=app.velunor.mac\nteamIdentifier=TEAMX\n", teamNote},
        {"as stored, with its terminator",
         std::string("velunor-identity 1\nsigningIdentifier=Velunor\nteamIdentifier=\n") + std::string(2, '\0'),
         adhocNote},
        {"empty values are absent", "velunor-identity 1\nsigningIdentifier=\nteamIdentifier=\n", absent},
        {"header only", "velunor-identity 1\n", absent},
        {"no header", "signingIdentifier=Velunor\n", absent},
        {"other version", "velunor-identity 2\nsigningIdentifier=Velunor\n", absent},
        {"unknown key", "velunor-identity 1\nsigningIdentifier=Velunor\nflavour=x\n", absent},
        {"repeated key", "velunor-identity 1\nsigningIdentifier=a\nsigningIdentifier=b\n", absent},
        {"value with a blank", "velunor-identity 1\nsigningIdentifier=a b\n", absent},
        {"missing final line break", "velunor-identity 1\nsigningIdentifier=Velunor", absent},
        {"line without =", "velunor-identity 1\nsigningIdentifier\n", absent},
        {"empty", "", absent},
    };
    // The case name is streamed into the failure message so a failing row can be told apart from
    // the others.
    for (const auto& c : cases) EXPECT_EQ(parseIdentityNote(c.bytes), c.expected) << c.name;
}

class StagedCodeIdentity : public ::testing::Test {
protected:
    // Staging chowns files and relies on root ownership, so the requirement is checked before each
    // test body.
    void SetUp() override { VELUNOR_REQUIRE_ROOT("trust needs root-owned files"); }
    StagedTree tree;
};

// Each case loosens exactly one thing in an otherwise root-owned a/b/tool tree. A root-owned
// sticky directory above still counts. A group-writable executable, another owner, an
// other-writable or foreign-owned directory (sticky or not), or a writable tree top all make the
// note absent.
TEST_F(StagedCodeIdentity, NoteCountsOnlyWhereOnlyRootCanChangeTheFile) {
    const struct {
        const char* name;
        void (*stage)(const StagedTree&);
        CodeIdentity expected;
    } cases[] = {
        {"root-owned tree", [](const StagedTree&) {}, adhocNote},
        {"root-owned sticky directory above", [](const StagedTree& t) { ::chmod(t.directory("a").c_str(), 01777); },
         adhocNote},
        {"executable group-writable", [](const StagedTree& t) { ::chmod((t.root() / "a/b/tool").c_str(), 0775); },
         absent},
        {"executable owned by another user", [](const StagedTree& t) { t.chownTree("a/b/tool", 65534); }, absent},
        {"directory writable by others", [](const StagedTree& t) { ::chmod(t.directory("a").c_str(), 0757); }, absent},
        {"directory owned by another user",
         [](const StagedTree& t) {
             // Hands a/b and everything in it to another uid, then gives the tool itself back to
             // root, so only the directory is foreign.
             t.chownTree("a/b", 65534);
             (void)!::lchown((t.root() / "a/b/tool").c_str(), 0, 0);
         },
         absent},
        {"sticky directory owned by another user",
         [](const StagedTree& t) {
             ::chmod(t.directory("a").c_str(), 01777);
             (void)!::lchown(t.directory("a").c_str(), 65534, 65534);
         },
         absent},
        {"tree top writable by others", [](const StagedTree& t) { ::chmod(t.root().c_str(), 0777); }, absent},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case keeps one case's chmod or chown from carrying into the next.
        // The fixture's own tree is not used here.
        StagedTree t;
        const auto tool = t.copy(PEER_CLIENT_ADHOC, "a/b/tool");
        c.stage(t);
        // The expected value depends only on the staged permissions, since the copied binary is
        // the same ad hoc client in every case.
        EXPECT_EQ(readCodeIdentityOfFile(tool), c.expected) << c.name;
    }
}

// readCodeIdentity pairs an open descriptor with a path. It answers only when the path is
// absolute, canonical, passes through real directories and names the very file that is open.
TEST_F(StagedCodeIdentity, PathMustNameTheOpenedFileThroughRealDirectories) {
    const auto tool = tree.copy(PEER_CLIENT_TEAM, "a/b/tool");
    const auto other = tree.copy(PEER_CLIENT_ADHOC, "a/b/other");
    std::filesystem::create_directory_symlink(tree.root() / "a/b", tree.root() / "a/link");

    const UniqueFd file(::open(tool.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // One descriptor for the team client is reused with each path, so only the path varies between
    // the checks below.
    const int fd = file.get();
    EXPECT_EQ(readCodeIdentity(fd, tool), teamNote);
    // The other path is a trusted file in the same directory, and it is still refused because it
    // is not the opened file.
    EXPECT_EQ(readCodeIdentity(fd, other), absent) << "a path naming another file";
    EXPECT_EQ(readCodeIdentity(fd, tree.root() / "a/link/tool"), absent) << "through a symbolic link";
    EXPECT_EQ(readCodeIdentity(fd, tree.root() / "a/b/../b/tool"), absent) << "not canonical";
    EXPECT_EQ(readCodeIdentity(fd, "a/b/tool"), absent) << "relative";

    // The link is the last path component and points at a trusted file. Reading through it still
    // gives absent.
    std::filesystem::create_symlink(tool, tree.root() / "a/b/final-link");
    EXPECT_EQ(readCodeIdentityOfFile(tree.root() / "a/b/final-link"), absent);
}

TEST_F(StagedCodeIdentity, ExecutableWithoutANoteHasNoIdentity) {
    // /bin/true is an ELF with no note section. The script is not ELF at all. Both end in absent
    // rather than an error.
    const auto tool = tree.copy("/bin/true", "a/true");
    EXPECT_EQ(readCodeIdentityOfFile(tool), absent);
    const auto notElf = tree.write("a/script", "#!/bin/sh\n", 0755);
    EXPECT_EQ(readCodeIdentityOfFile(notElf), absent);
}

// The notes the build writes into the product's executables (read directly: where they were built
// need not be a trusted place).
std::optional<CodeIdentity> noteOf(const char* path) {
    // Opens the file directly, so a build directory that fails the trust walk still yields its
    // note. A failed open or a missing section gives nullopt, which is distinct from a parsed but
    // empty identity.
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    // The read is capped at maxIdentityNoteBytes, whatever the section claims.
    auto bytes = readElfSection(fd.get(), identityNoteSectionName, maxIdentityNoteBytes);
    if (!bytes) return std::nullopt;
    // A section that fails to parse yields absent rather than nullopt, so the comparison reports a
    // bad note differently from a missing one.
    return parseIdentityNote(*bytes);
}

// An empty configured team maps to nullopt, matching what parseIdentityNote gives for an empty
// teamIdentifier= value. It is marked unused because its only callers sit under #if.
[[maybe_unused]] std::optional<std::string> configuredTeam() {
    const std::string team = VELUNOR_TEAM_IDENTIFIER_VALUE;
    if (team.empty()) return std::nullopt;
    return team;
}

TEST(BuiltNotes, FixtureClientsCarryTheirNotes) {
    EXPECT_EQ(noteOf(PEER_CLIENT_ADHOC), adhocNote);
    EXPECT_EQ(noteOf(PEER_CLIENT_TEAM), teamNote);
    // The control-tool fixture carries its own identifier and no team.
    EXPECT_EQ(noteOf(PEER_CLIENT_CTL), (CodeIdentity{"velunorctl", std::nullopt}));
}

// Each expectation is compiled only when that executable is part of the build. The test skips only
// when neither is present.
TEST(BuiltNotes, ProductExecutablesCarryTheirNotes) {
#if defined(VELUNOR_HAS_velunorctl)
    EXPECT_EQ(noteOf(VELUNOR_velunorctl_PATH), (CodeIdentity{"velunorctl", configuredTeam()}));
#endif
#if defined(VELUNOR_HAS_VelunorHelper)
    EXPECT_EQ(noteOf(VELUNOR_VelunorHelper_PATH), (CodeIdentity{"app.velunor.helper", configuredTeam()}));
#endif
#if !defined(VELUNOR_HAS_velunorctl) && !defined(VELUNOR_HAS_VelunorHelper)
    GTEST_SKIP() << "neither product executable is built yet";
#endif
}

// The test binary is not given a note, so reading its own identity must come back absent.
TEST(OwnIdentity, ReadsThroughProcSelfExe) {
    // This test program carries no note: wherever it runs, both values are absent.
    EXPECT_EQ(readOwnCodeIdentity(), absent);
}

}  // namespace
}  // namespace velunor::platform
