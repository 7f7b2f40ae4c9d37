// The state file on disk, as root: what the protected reader refuses, and what a save leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "coordinator_fakes.h"
#include "helper/hold_state_persistence.h"
#include "helper/protected_file.h"

namespace velunor {
namespace {

using namespace fakes;
namespace fs = std::filesystem;

// Runs as root against the on-disk hold-state file, in two parts. The first is table-driven: each
// row reshapes a fresh TempStateDirectory, reads it with readProtectedFile, and expects one
// outcome. That outcome is no value, a given number of bytes, or a ProtectedResourceError of one
// kind with an exact message. The second part drives FileHoldStatePersistence: what save leaves in
// the file and directory, how a failed save, a symlinked directory, tolerant or bad JSON, and a
// repeated clear behave. Every test skips itself unless it runs as root.
enum class Expect { none, bytes, insecureDirectory, insecureFile, oversized };

// One case of the reader table. setup runs on the fresh directory before the read, and size is
// compared only when expect is Expect::bytes.
struct ReaderRow {
    const char* name;
    std::function<void(const TempStateDirectory&)> setup;
    Expect expect;
    size_t size = 0;  // bytes
};
// Lets gtest name a failing row by its name instead of printing the struct's raw bytes.
void PrintTo(const ReaderRow& row, std::ostream* out) { *out << row.name; }

// Turns a nonzero POSIX return into a std::system_error carrying errno. A failed fixture step then
// stops the test instead of letting it check a layout it never built.
void check(int result) {
    if (result != 0) throw std::system_error(errno, std::generic_category(), "fixture");
}

// The rows treat 65536 bytes as the largest accepted read and 65537 as refused. Because the
// oversized-and-insecure row expects oversized, size is reported ahead of ownership and mode. A
// dangling symlink reads as absent, while a symlink to an existing root-owned file is refused.
const ReaderRow readerRows[] = {
    {"no_directory", [](const TempStateDirectory& d) { fs::remove(d.directory()); }, Expect::none},
    {"no_file", [](const TempStateDirectory&) {}, Expect::none},
    {"group_writable_directory_without_file",
     [](const TempStateDirectory& d) { check(::chmod(d.directory().c_str(), 0775)); }, Expect::insecureDirectory},
    {"directory_owned_by_user",
     [](const TempStateDirectory& d) {
         // The file is written first, so the refusal comes from the directory owned by uid 501 and
         // not from a missing file.
         d.writeFixture("{}");
         check(::chown(d.directory().c_str(), 501, 0));
     },
     Expect::insecureDirectory},
    {"directory_is_a_symlink",
     [](const TempStateDirectory& d) {
         // The real root-owned directory survives under another name. Only the link at the
         // expected path differs, so the refusal is for the link itself.
         fs::rename(d.directory(), d.root() / "real");
         fs::create_directory_symlink(d.root() / "real", d.directory());
     },
     Expect::insecureDirectory},
    {"file_owned_by_user", [](const TempStateDirectory& d) { d.writeFixture("{}", 501); }, Expect::insecureFile},
    {"file_group_writable", [](const TempStateDirectory& d) { d.writeFixture("{}", 0, 0664); }, Expect::insecureFile},
    {"file_other_writable", [](const TempStateDirectory& d) { d.writeFixture("{}", 0, 0646); }, Expect::insecureFile},
    {"file_at_the_limit", [](const TempStateDirectory& d) { d.writeFixture(std::string(65536, 'x')); }, Expect::bytes,
     65536},
    {"file_one_byte_over", [](const TempStateDirectory& d) { d.writeFixture(std::string(65537, 'x')); },
     Expect::oversized},
    {"file_over_and_insecure", [](const TempStateDirectory& d) { d.writeFixture(std::string(65537, 'x'), 501, 0666); },
     Expect::oversized},
    {"empty_file", [](const TempStateDirectory& d) { d.writeFixture(""); }, Expect::bytes, 0},
    {"directory_at_the_file_path", [](const TempStateDirectory& d) { fs::create_directory(d.stateFile()); },
     Expect::insecureFile},
    {"symlink_to_a_root_file",
     [](const TempStateDirectory& d) {
         // The symlink's target is root-written valid JSON, so the refusal can only come from the
         // link.
         std::ofstream(d.root() / "elsewhere.json") << "{}";
         fs::create_symlink(d.root() / "elsewhere.json", d.stateFile());
     },
     Expect::insecureFile},
    {"dangling_symlink", [](const TempStateDirectory& d) { fs::create_symlink(d.root() / "gone.json", d.stateFile()); },
     Expect::none},
    {"fifo", [](const TempStateDirectory& d) { check(::mkfifo(d.stateFile().c_str(), 0644)); }, Expect::insecureFile},
};

class ProtectedReader : public testing::TestWithParam<ReaderRow> {};

TEST_P(ProtectedReader, RefusesWhatRootAloneDidNotWrite) {
    SKIP_UNLESS_ROOT();
    const ReaderRow& row = GetParam();
    TempStateDirectory dir;
    row.setup(dir);
    const fs::path file = dir.stateFile();

    // If the read returns normally, any row that expects a refusal fails through the default
    // branch.
    try {
        std::optional<std::string> bytes = readProtectedFile(file, protectedFileMaxBytes);
        switch (row.expect) {
            case Expect::none: EXPECT_FALSE(bytes.has_value()); break;
            case Expect::bytes:
                ASSERT_TRUE(bytes.has_value());
                EXPECT_EQ(bytes->size(), row.size);
                break;
            default: ADD_FAILURE() << "read succeeded";
        }
    } catch (const ProtectedResourceError& error) {
        // Directory refusals name the directory path in their message; file and size refusals name
        // the file path.
        switch (row.expect) {
            case Expect::insecureDirectory:
                EXPECT_EQ(error.kind(), ProtectedResourceError::Kind::insecureDirectory);
                EXPECT_EQ(std::string(error.what()), "Protected directory is insecure: " + dir.directory().string());
                break;
            case Expect::insecureFile:
                EXPECT_EQ(error.kind(), ProtectedResourceError::Kind::insecureFile);
                EXPECT_EQ(std::string(error.what()), "Protected file is insecure: " + file.string());
                break;
            case Expect::oversized:
                EXPECT_EQ(error.kind(), ProtectedResourceError::Kind::oversizedFile);
                EXPECT_EQ(std::string(error.what()), "Protected file is larger than expected: " + file.string());
                break;
            default: ADD_FAILURE() << "refused: " << error.what();
        }
    }
}

// gtest requires parameter names to be unique and made only of letters, digits and underscores, so
// every row name must obey that.
INSTANTIATE_TEST_SUITE_P(StateFile, ProtectedReader, testing::ValuesIn(readerRows),
                         [](const testing::TestParamInfo<ReaderRow>& info) { return std::string(info.param.name); });

// Fixed values let two calls compare equal and encode identically. One held target has pid 318 and
// one has none, so both forms of the optional pid pass through encoding.
HoldState sampleHolding() {
    HoldState state;
    state.mode = "holding";
    state.leaseID = "9F1C2B7E-0D4A-4C1B-9E8F-3A2B1C0D9E8F";
    state.heldTargets = {held(primaryLabel, 318), held(captureLabel, std::nullopt)};
    state.startedAt = state.lastHeartbeatAt = Date{std::chrono::seconds(1772356500)};
    state.sourceCameraID = "cam-1";
    state.micMuted = true;
    return state;
}

// Uses lstat, so a symlink reports its own mode. Masking with 07777 keeps the permission and
// setuid/setgid/sticky bits and drops the file-type bits.
mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}
uid_t ownerOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_uid;
}

// Directory order is unspecified, but every caller compares against a single name, so order does
// not matter.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

// The directory and old file start owned by uid 501 and writable by anyone. Save must end with
// root owning both, the file at 0644 and the directory at 0755. A second save must be
// byte-identical, load must return what was saved, and no extra entry may remain.
TEST(StateFilePersistence, SaveLeavesRootOwnedFileAndDirectory) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    check(::chown(dir.directory().c_str(), 501, 501));
    check(::chmod(dir.directory().c_str(), 0777));
    dir.writeFixture("old", 501, 0666);

    // The saved bytes must equal the protocol encoder's own output for the same state.
    FileHoldStatePersistence persistence(dir.stateFile());
    persistence.save(sampleHolding());
    EXPECT_EQ(ownerOf(dir.stateFile()), 0u);
    EXPECT_EQ(permissions(dir.stateFile()), 0644u);
    EXPECT_EQ(ownerOf(dir.directory()), 0u);
    EXPECT_EQ(permissions(dir.directory()), 0755u);
    const std::string first = *dir.readStateFile();
    EXPECT_EQ(first, makeProtocolEncoder().encode(sampleHolding()));

    persistence.save(sampleHolding());
    EXPECT_EQ(*dir.readStateFile(), first);
    EXPECT_EQ(persistence.load(), sampleHolding());
    EXPECT_EQ(entries(dir.directory()), std::vector<std::string>{"hold-state.json"});
}

// Both a and b are created by save; only the innermost directory's mode is checked.
TEST(StateFilePersistence, SaveCreatesMissingDirectories) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    const fs::path nested = dir.root() / "a" / "b" / "hold-state.json";
    FileHoldStatePersistence persistence(nested);
    persistence.save(HoldState::idle());
    EXPECT_EQ(persistence.load(), HoldState::idle());
    EXPECT_EQ(permissions(nested.parent_path()), 0755u);
}

// The replacement seam fails the way a refused chown would. The save must throw, keep the earlier
// file's bytes, and leave no extra file in the directory.
TEST(StateFilePersistence, FailureAtOwnerAndModeLeavesTheOldFile) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    FileHoldStatePersistence good(dir.stateFile());
    good.save(HoldState::idle());
    const std::string before = *dir.readStateFile();

    FileHoldStatePersistence failing(dir.stateFile(), [](int, const platform::ReplaceOptions&) {
        throw std::system_error(EPERM, std::generic_category(), "chown");
    });
    EXPECT_THROW(failing.save(sampleHolding()), std::system_error);
    EXPECT_EQ(*dir.readStateFile(), before);
    EXPECT_EQ(entries(dir.directory()), std::vector<std::string>{"hold-state.json"});
}

// Save must refuse the symlinked directory before writing anything, so the link's target stays
// empty.
TEST(StateFilePersistence, SaveRefusesASymlinkedDirectory) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    fs::remove(dir.directory());
    fs::create_directory(dir.root() / "elsewhere");
    fs::create_directory_symlink(dir.root() / "elsewhere", dir.directory());
    EXPECT_ANY_THROW(FileHoldStatePersistence(dir.stateFile()).save(HoldState::idle()));
    EXPECT_TRUE(fs::is_empty(dir.root() / "elsewhere"));
}

// A missing file loads as nullopt. A document holding only mode gets empty targets and an unmuted
// microphone. An empty file, and "{}", which lacks only the mode key, both throw DecodingError.
TEST(StateFilePersistence, LoadAppliesTolerantDefaultsAndRejectsBadJSON) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    FileHoldStatePersistence persistence(dir.stateFile());
    EXPECT_EQ(persistence.load(), std::nullopt);

    dir.writeFixture(R"({"mode":"holding"})");
    std::optional<HoldState> loaded = persistence.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->heldTargets.empty());
    EXPECT_FALSE(loaded->micMuted);

    dir.writeFixture("");
    EXPECT_THROW(persistence.load(), DecodingError);
    dir.writeFixture("{}");
    EXPECT_THROW(persistence.load(), DecodingError);
}

// The second clear finds no file and throws, so a missing file is reported rather than ignored.
TEST(StateFilePersistence, ClearRemovesAndReportsAMissingFile) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    FileHoldStatePersistence persistence(dir.stateFile());
    persistence.save(HoldState::idle());
    persistence.clear();
    EXPECT_FALSE(fs::exists(dir.stateFile()));
    EXPECT_THROW(persistence.clear(), std::system_error);
}

}  // namespace
}  // namespace velunor
