// Atomic replace and capped reads: a failed replace leaves the old file and no temporary file, a
// successful one sets the mode (and the owner, as root), and reads refuse what is not a small
// regular file.
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include "tests/support/root_requirement.h"

namespace velunor::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velunor-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        // Each test works in its own fresh directory, so names() sees only what the test and the
        // code under test created.
        file_ = directory_ / "table.json";
    }
    void TearDown() override { fs::remove_all(directory_); }

    std::string read() const {
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Lists only the directory's direct entries, so a temporary file left beside table.json shows
    // up here.
    std::set<std::string> names() const {
        std::set<std::string> result;
        for (const auto& entry : fs::directory_iterator(directory_)) result.insert(entry.path().filename());
        return result;
    }
    // lstat reports a link at file_ itself rather than its target; a failed call records a failure
    // and returns the zeroed struct.
    struct stat info() const {
        struct stat st {};
        EXPECT_EQ(::lstat(file_.c_str(), &st), 0);
        return st;
    }

    fs::path directory_;
    fs::path file_;
};

TEST_F(FilesTest, ReplaceWritesTheBytesWithTheModeAndLeavesNothingElse) {
    std::ofstream(file_) << "old";
    ::chmod(file_.c_str(), 0600);
    // The old file's 0600 must not carry over: the mode of the result comes from the options.
    ReplaceOptions options;
    options.mode = 0640;
    replaceFileAtomically(file_, "new contents", options);
    EXPECT_EQ(read(), "new contents");
    EXPECT_EQ(info().st_mode & 07777, 0640u);
    EXPECT_EQ(info().st_uid, ::geteuid());
    // Only table.json remains, so the replace left no temporary file behind.
    EXPECT_EQ(names(), std::set<std::string>{"table.json"});
}

TEST_F(FilesTest, ReplaceGivesTheOwnerAsRoot) {
    VELUNOR_REQUIRE_ROOT();
    std::ofstream(file_) << "old";
    // Starting from owner 501 shows that owner 0 is really set, and the second replace shows the
    // owner moves again, to 501:20.
    ASSERT_EQ(::chown(file_.c_str(), 501, 501), 0);
    ReplaceOptions options;
    options.owner = FileOwner{0, 0};
    replaceFileAtomically(file_, "root's", options);
    EXPECT_EQ(info().st_uid, 0u);
    EXPECT_EQ(info().st_gid, 0u);
    options.owner = FileOwner{501, 20};
    replaceFileAtomically(file_, "someone's", options);
    EXPECT_EQ(info().st_uid, 501u);
    EXPECT_EQ(info().st_gid, 20u);
}

TEST_F(FilesTest, AFailedReplaceLeavesTheOldFile) {
    struct Case {
        const char* name;
        // Sets the options up and answers the file to replace, inside `directory`.
        std::function<fs::path(ReplaceOptions&, const fs::path& directory)> arrange;
    };
    const std::vector<Case> cases = {
        {"attributes_fail",
         [](ReplaceOptions& options, const fs::path& directory) {
             // The attribute step throws EPERM the way a failed chown would, and that exception
             // must reach the caller.
             options.setAttributes = [](int, const ReplaceOptions&) {
                 throw std::system_error(EPERM, std::generic_category(), "chown");
             };
             return directory / "table.json";
         }},
        {"linked_directory_refused",
         [](ReplaceOptions& options, const fs::path& directory) {
             fs::create_directory(directory / "real");
             fs::create_directory_symlink(directory / "real", directory / "linked");
             options.refuseLinkedDirectory = true;
             return directory / "linked" / "table.json";
         }},
    };
    for (const auto& c : cases) {
        // Each case has its own subdirectory, so its before and after listings see only its own
        // files.
        const fs::path directory = directory_ / c.name;
        fs::create_directory(directory);
        ReplaceOptions options;
        const fs::path file = c.arrange(options, directory);
        std::ofstream(file) << "old";
        std::set<fs::path> before;
        // Without follow_directory_symlink the iterator lists "linked" itself but does not descend
        // through it, so each file is counted once, under real/.
        for (const auto& entry : fs::recursive_directory_iterator(directory)) before.insert(entry.path());

        // The replace must throw, leave "old" in place and leave the listing exactly as before,
        // with no temporary file.
        EXPECT_THROW(replaceFileAtomically(file, "new", options), std::system_error) << c.name;
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old") << c.name;
        std::set<fs::path> after;
        for (const auto& entry : fs::recursive_directory_iterator(directory)) after.insert(entry.path());
        EXPECT_EQ(after, before) << c.name;
    }
}

TEST_F(FilesTest, ReplaceThroughALinkedDirectoryWhenAllowed) {
    fs::create_directory(directory_ / "real");
    fs::create_directory_symlink(directory_ / "real", directory_ / "linked");
    // With default options the path through the link is allowed, and the file lands in real/.
    replaceFileAtomically(directory_ / "linked" / "table.json", "through the link");
    file_ = directory_ / "real" / "table.json";
    EXPECT_EQ(read(), "through the link");
}

// A file replaced every second: two files trade places, so no file is created or removed per
// replace, and whatever happens to the spare or the file in between, the next replace is whole.
TEST_F(FilesTest, RepeatedReplaceTradesPlacesWithOneSpare) {
    ReplaceOptions options;
    options.mode = 0640;
    options.durable = false;
    RepeatedFileReplace heartbeat(file_, options);
    std::set<ino_t> inodes;
    // The last text is shorter than the others, so stale trailing bytes left in a reused file
    // would fail the read check.
    for (const char* text : {"2026-03-01T09:15:07Z", "2026-03-01T09:15:08Z", "2026-03-01T09:15:09Z", "09:15:10"}) {
        heartbeat.replace(text);
        EXPECT_EQ(read(), text);
        EXPECT_EQ(info().st_mode & 07777, 0640u);
        EXPECT_LE(names().size(), 2u) << "the file and at most one spare";
        inodes.insert(info().st_ino);
    }
    // Four replaces over only two inodes: the file and the spare swap roles.
    EXPECT_EQ(inodes.size(), 2u) << "the same two files, each time";

    // Someone removes the spare, then the file itself: the next replaces still land whole.
    for (const auto& name : names()) {
        // Removes every entry other than the file, that is, the spare.
        if (name != file_.filename()) fs::remove(directory_ / name);
    }
    heartbeat.replace("after the spare went");
    EXPECT_EQ(read(), "after the spare went");
    fs::remove(file_);
    heartbeat.replace("after the file went");
    EXPECT_EQ(read(), "after the file went");
    // The file recreated after its removal still gets the mode from the options.
    EXPECT_EQ(info().st_mode & 07777, 0640u);
}

TEST_F(FilesTest, ReadRefusesWhatIsNotASmallRegularFile) {
    std::ofstream(file_) << "12345";
    std::string error;
    // The cap is inclusive: five bytes read with a cap of 5 and are refused with a cap of 4.
    EXPECT_EQ(readFileCapped(file_, 5, error), "12345");
    EXPECT_FALSE(readFileCapped(file_, 4, error));
    EXPECT_THAT(error, HasSubstr("is larger than 4 bytes"));

    fs::create_symlink(file_, directory_ / "link");
    // A link to a regular file is refused at open rather than followed.
    EXPECT_FALSE(readFileCapped(directory_ / "link", 100, error));
    EXPECT_THAT(error, HasSubstr("cannot open"));
    ASSERT_EQ(::mkfifo((directory_ / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(readFileCapped(directory_ / "fifo", 100, error));  // does not block
    EXPECT_THAT(error, HasSubstr("is not a regular file"));
    EXPECT_FALSE(readFileCapped(directory_ / "missing", 100, error));
    EXPECT_THAT(error, HasSubstr("cannot open"));
}

}  // namespace
}  // namespace velunor::platform
