// Comparing the bundle's daemon with the installed one: a remembered answer is given again only while
// neither file changed, however the change keeps its size or modification time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "app/service/smjobbless_installer.h"
#include "installer_test_support.h"

namespace velunor {
namespace {

using namespace installer_test;

// Puts a file's modification time back to what it was.
struct timespec modifiedTime(const fs::path& path) {
    // Reads st_mtim, the modification time to the nanosecond. A failed stat is recorded as a test
    // failure, and the zero-initialised time is returned.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mtim;
}
// Sets both the access and the modification time to the given value. Flag 0 follows a symlink at
// path rather than changing the link itself.
void setModifiedTime(const fs::path& path, struct timespec modified) {
    const struct timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A change made between two comparisons, with what the second comparison must answer and whether
// it must read the files again to get it.
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& bundled, const fs::path& installed)> change;
    bool same;   // the answer afterwards
    bool reads;  // whether the files are read again for it
};

class ComparisonChange : public ::testing::TestWithParam<ChangeCase> {
protected:
    TempRoot root_;
};

// The injected clock runs 10 s ahead, so both files, written moments ago, already count as settled
// and the first answer can be remembered. Without that, every call would read again and the
// readCount checks would tell nothing.
TEST_P(ComparisonChange, AnswersAsAFreshComparisonWould) {
    const auto bundled = root_.path() / "VelunorHelper";
    const auto installed = root_.path() / "installed";
    writeFile(bundled, "daemon version 1", fs::perms(0755));
    writeFile(installed, "daemon version 1", fs::perms(0755));
    // Files written now settle for the comparison only once the clock is past their resolution.
    FileContentsComparison comparison([] { return std::chrono::system_clock::now() + std::chrono::seconds(10); });
    ASSERT_TRUE(comparison.sameContents(bundled, installed));
    ASSERT_EQ(comparison.readCount(), 1);

    GetParam().change(bundled, installed);
    EXPECT_EQ(comparison.sameContents(bundled, installed), GetParam().same);
    // readCount tells whether the remembered answer was reused: still 1 means it was, 2 means the
    // second call read both files again.
    EXPECT_EQ(comparison.readCount(), GetParam().reads ? 2 : 1);
    EXPECT_EQ(FileContentsComparison().sameContents(bundled, installed), GetParam().same);  // never remembered
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComparisonChange,
    ::testing::Values(ChangeCase{"Unchanged", [](const fs::path&, const fs::path&) {}, true, false},
                      ChangeCase{"RewrittenInPlaceSameSizeAndModifiedTime",
                                 [](const fs::path&, const fs::path& installed) {
                                     // "daemon version 1" and "daemon version 2" are both 16
                                     // bytes. With the old time put back, size and time match and
                                     // only the bytes differ, yet the change must be seen.
                                     const auto modified = modifiedTime(installed);
                                     writeFile(installed, "daemon version 2", fs::perms(0755));
                                     setModifiedTime(installed, modified);
                                 },
                                 false, true},
                      ChangeCase{"BundledRewrittenInPlaceSameSizeAndModifiedTime",
                                 [](const fs::path& bundled, const fs::path&) {
                                     // The same in-place change as above, made to the bundled
                                     // side, must be noticed as well.
                                     const auto modified = modifiedTime(bundled);
                                     writeFile(bundled, "daemon version 2", fs::perms(0755));
                                     setModifiedTime(bundled, modified);
                                 },
                                 false, true},
                      ChangeCase{"ReplacedByAnotherInodeSameBytes",
                                 [](const fs::path&, const fs::path& installed) {
                                     // The rename puts a new inode at the path with identical
                                     // bytes. The files are read again and still compare equal.
                                     writeFile(installed.string() + ".new", "daemon version 1", fs::perms(0755));
                                     fs::rename(installed.string() + ".new", installed);
                                 },
                                 true, true},
                      ChangeCase{"ReplacedByAnotherInodeSameSizeAndModifiedTime",
                                 [](const fs::path&, const fs::path& installed) {
                                     // A new inode with the old size and modification time but
                                     // different bytes, and the answer must turn to false.
                                     const auto modified = modifiedTime(installed);
                                     writeFile(installed.string() + ".new", "daemon version 3", fs::perms(0755));
                                     setModifiedTime(installed.string() + ".new", modified);
                                     fs::rename(installed.string() + ".new", installed);
                                 },
                                 false, true},
                      ChangeCase{"OnlyTouched",
                                 [](const fs::path&, const fs::path& installed) {
                                     // Only the time moves, to a fixed past second. That forces a
                                     // fresh read, but the bytes still match.
                                     setModifiedTime(installed, {1'000'000'000, 0});
                                 },
                                 true, true},
                      ChangeCase{"Removed", [](const fs::path&, const fs::path& installed) { fs::remove(installed); },
                                 false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Files whose times lie within timestampResolution of the clock could change again without their
// times moving, so each call reads afresh: two calls, two reads.
TEST(FileContentsComparison, FilesChangedJustBeforeAreReadAgain) {
    TempRoot root;
    const auto bundled = root.path() / "VelunorHelper";
    const auto installed = root.path() / "installed";
    writeFile(bundled, "daemon", fs::perms(0755));
    writeFile(installed, "daemon", fs::perms(0755));
    auto now = std::chrono::system_clock::now();
    FileContentsComparison comparison([&] { return now; });
    EXPECT_TRUE(comparison.sameContents(bundled, installed));
    EXPECT_TRUE(comparison.sameContents(bundled, installed));
    EXPECT_EQ(comparison.readCount(), 2);  // a change now could keep the times they show

    // Once the clock is past the resolution plus one second, the first call reads and remembers
    // and the second reuses that answer, giving 3 reads in all.
    now += FileContentsComparison::timestampResolution + std::chrono::seconds(1);
    EXPECT_TRUE(comparison.sameContents(bundled, installed));
    EXPECT_TRUE(comparison.sameContents(bundled, installed));
    EXPECT_EQ(comparison.readCount(), 3);
    // Against a path that does not exist the answer is false rather than an error.
    EXPECT_FALSE(comparison.sameContents(installed, root.path() / "missing"));
}

}  // namespace
}  // namespace velunor
