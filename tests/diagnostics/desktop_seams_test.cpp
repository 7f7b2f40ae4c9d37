// The desktop seams the diagnostics export stands on: lossy UTF-8 decoding, the machine facts, the
// journal reader, the libzip archiver and private files and directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <string>

#include "platform/desktop/directory_archiver.h"
#include "platform/desktop/host_system_facts.h"
#include "platform/desktop/journal_log.h"
#include "platform/desktop/private_files.h"
#include "platform/desktop/utf8_text.h"
#include "tests/diagnostics/diagnostics_test_support.h"

namespace velunor::platform {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// The marker decodeUtf8Lossy is expected to put in place of each maximal invalid subpart; expected
// texts below are built by joining it with the valid bytes.
const std::string R = "\xEF\xBF\xBD";

// Sets the umask for one test, so modes cannot come from a strict umask of the machine.
class Umask {
public:
    // umask returns the old mask, which the destructor restores, so one test's mask never reaches
    // the next test.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(Utf8TextTest, ReplacesEachMaximalInvalidSubpartOnce) {
    // Each case pairs input bytes with the decoded text; the literal cut before "A" keeps that
    // letter from being read as a further hex digit of the preceding escape, since a hex escape
    // takes every hex digit that follows it.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\x80z", "a" + R + "z"},            // a lone continuation byte
        {"\xC0\xAF", R + R},                  // an overlong form: neither byte can start one
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82"
         "A",
         R + "A"},                     // a character cut short, then a letter
        {"ab\xF0\x9F\x98", "ab" + R},  // cut at the end
    };
    // Two bytes that can start no sequence give two markers, while a lead byte with a valid
    // continuation followed by a letter is one cut-short subpart and gives one marker.
    for (const auto& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text);
}

TEST(HostSystemFactsTest, ReadsTheOperatingSystemTheModelAndTheKernel) {
    ScratchDirectory scratch;
    const auto pretty = scratch.path() / "pretty";
    const auto plain = scratch.path() / "plain";
    const auto product = scratch.path() / "product_name";
    // Double-quoted values carry backslash escapes, which must be removed, giving the expected
    // PRETTY_NAME with bare quotes.
    writeFile(pretty, "# comment\nNAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian \\\"GNU\\\"/Linux 12\"\n");
    // No PRETTY_NAME here, so the version is NAME and VERSION_ID joined by a space: "Other OS
    // 7.1"; the single quotes are stripped and the unquoted value is taken as it stands.
    writeFile(plain, "NAME='Other OS'\nVERSION_ID=7.1\n");
    writeFile(product, "ThinkPad X1 Carbon\n");
    // Kernel release and machine come from uname, not from the sources, so they are expected in
    // every case, even the one where nothing is readable.
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);

    // The sources hold a list of os-release candidates and the model file; in the second case the
    // missing first candidate is passed over for the next one.
    const struct {
        const char* name;
        HostSystemFactSources sources;
        std::string version;
        std::string model;
    } cases[] = {
        {"pretty name", {{pretty}, product}, "Debian \"GNU\"/Linux 12", "ThinkPad X1 Carbon"},
        {"name and version", {{scratch.path() / "missing", plain}, product}, "Other OS 7.1", "ThinkPad X1 Carbon"},
        {"nothing readable", {{scratch.path() / "missing"}, scratch.path() / "missing"}, "", ""},
    };
    for (const auto& c : cases) {
        // Labels each failure with its case name.
        SCOPED_TRACE(c.name);
        const auto facts = readHostSystemFacts(c.sources);
        EXPECT_EQ(facts.operatingSystemVersion, c.version);
        EXPECT_EQ(facts.hardwareModel, c.model);
        EXPECT_EQ(facts.operatingSystemBuild, names.release);
        EXPECT_EQ(facts.architecture, names.machine);
    }
}

TEST(JournalLogTest, QueriesTheNewestEntriesFirstAndParsesTheirFields) {
    const auto query = journalQuery(std::chrono::minutes(15));
    // Arguments are checked for presence only, so their order and any further arguments are left
    // free.
    EXPECT_EQ(query.executable, "/usr/bin/journalctl");
    for (const char* argument : {"--reverse", "--since=-15min", "--output=json", "--no-pager"})
        EXPECT_NE(std::find(query.arguments.begin(), query.arguments.end(), argument), query.arguments.end())
            << argument;

    // Two complete entries, a line that is not JSON and a final object cut off without a newline;
    // only two entries are expected, so the last two lines are dropped.
    const std::string output =
        R"({"__REALTIME_TIMESTAMP":"1738314902123456","SYSLOG_IDENTIFIER":"app.velunor.mac","_COMM":"Velunor","_PID":"42","MESSAGE":"bootstrap-complete"})"
        "\n"
        R"({"__REALTIME_TIMESTAMP":"1738314901000000","SYSLOG_IDENTIFIER":"cameracaptured","MESSAGE":[104,105,255]})"
        "\n"
        "-- not an entry --\n"
        R"({"__REALTIME_TIMESTAMP":"1738314900000000","_COMM":"cut)";
    const auto entries = parseJournalJSONLines(output);
    ASSERT_EQ(entries.size(), 2u);
    // The first entry has both _COMM and SYSLOG_IDENTIFIER, and _COMM wins; the second has no
    // _COMM, so its identifier is used, and having no _PID its pid is nullopt.
    EXPECT_EQ(entries[0].process, "Velunor");
    EXPECT_EQ(entries[0].pid, 42);
    // __REALTIME_TIMESTAMP is read as microseconds since the epoch, with its sub-second part kept.
    EXPECT_EQ(entries[0].time, std::chrono::system_clock::time_point(std::chrono::microseconds(1738314902123456)));
    EXPECT_EQ(entries[0].message, "bootstrap-complete");
    EXPECT_EQ(entries[1].process, "cameracaptured");
    EXPECT_EQ(entries[1].pid, std::nullopt);
    // A MESSAGE given as an array of byte values is decoded lossily, its invalid byte becoming one
    // marker.
    EXPECT_EQ(entries[1].message, "hi" + R);
}

// The entries of a zip file: name, content and unix mode.
struct ZipEntry {
    std::string name;
    std::string content;
    mode_t mode;
    // Defaulted equality lets a whole list of entries be compared in one EXPECT_EQ.
    bool operator==(const ZipEntry&) const = default;
};

// Opens read-only with a consistency check; a failure is reported through EXPECT and yields an
// empty list, so the caller's comparison fails rather than crashing.
std::vector<ZipEntry> zipEntries(const fs::path& file) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(archive, nullptr) << "zip error " << error;
    std::vector<ZipEntry> entries;
    if (!archive) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        // Sized from the entry's uncompressed size so one read fills it.
        std::string content(stat.size, '\0');
        zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(entry, content.data(), stat.size);
        zip_fclose(entry);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes);
        // The unix mode sits in the top 16 bits of the external attributes; masking with 07777
        // keeps the permission and special bits and drops the file type.
        entries.push_back({stat.name, content, static_cast<mode_t>((attributes >> 16) & 07777)});
    }
    zip_close(archive);
    return entries;
}

TEST(LibzipDirectoryArchiverTest, PacksTheRegularFilesIntoANewPrivateArchive) {
    ScratchDirectory scratch;
    // With umask 022 a plain create gives 0644, so 0600 shows the archiver sets the mode itself.
    const Umask permissive(022);
    const auto report = scratch.path() / "report";
    fs::create_directories(report / "sub");
    writeFile(report / "b.txt", "bee");
    writeFile(report / "a.json", "{}");
    writeFile(report / "sub" / "c.log", std::string(100000, 'c'));
    // The symlink must not be packed: only regular files appear, the subdirectory's file under the
    // relative name sub/c.log.
    fs::create_symlink("/etc/hostname", report / "link");
    const auto zip = scratch.path() / "report.zip";

    const auto outcome = LibzipDirectoryArchiver().archiveDirectory(report, zip);
    ASSERT_TRUE(outcome.succeeded) << outcome.errorText;
    EXPECT_EQ(modeOf(zip), 0600u);
    // Expected in name order, though b.txt was written before a.json, and each entry at 0600
    // whatever its source mode.
    const std::vector<ZipEntry> expected = {
        {"a.json", "{}", 0600}, {"b.txt", "bee", 0600}, {"sub/c.log", std::string(100000, 'c'), 0600}};
    EXPECT_EQ(zipEntries(zip), expected);

    // An archive is never written over something that is already there.
    const auto again = LibzipDirectoryArchiver().archiveDirectory(report, zip);
    EXPECT_FALSE(again.succeeded);
    // The error text names the archive path that was refused.
    EXPECT_NE(again.errorText.find(zip.string()), std::string::npos);
}

TEST(LibzipDirectoryArchiverTest, AnEmptyDirectoryGivesAnEmptyArchiveAndAMissingOneAnError) {
    ScratchDirectory scratch;
    fs::create_directories(scratch.path() / "empty");
    ASSERT_TRUE(
        LibzipDirectoryArchiver().archiveDirectory(scratch.path() / "empty", scratch.path() / "e.zip").succeeded);
    EXPECT_TRUE(zipEntries(scratch.path() / "e.zip").empty());

    const auto missing =
        LibzipDirectoryArchiver().archiveDirectory(scratch.path() / "missing", scratch.path() / "m.zip");
    EXPECT_FALSE(missing.succeeded);
    // A failed archive leaves no partial file behind.
    EXPECT_FALSE(fs::exists(scratch.path() / "m.zip"));
}

TEST(PrivateFilesTest, FilesAreOwnerOnlyWhateverTheUmask) {
    ScratchDirectory scratch;
    // Under umask 0 a plain create gives 0666, so each 0600 below shows the mode is set outright.
    const Umask permissive(0);
    const auto fresh = scratch.path() / "fresh";
    writeNewPrivateFile(fresh, "one");
    EXPECT_EQ(readFile(fresh), "one");
    EXPECT_EQ(modeOf(fresh), 0600u);
    // An existing path is refused with system_error and its content stays as it was.
    EXPECT_THROW(writeNewPrivateFile(fresh, "two"), std::system_error);
    EXPECT_EQ(readFile(fresh), "one");

    const auto replaced = scratch.path() / "replaced";
    writeFile(replaced, "old");
    ::chmod(replaced.c_str(), 0644);
    // The file was made 0644 first, so 0600 afterwards shows that replacing also tightens the
    // mode.
    replacePrivateFile(replaced, "new");
    EXPECT_EQ(readFile(replaced), "new");
    EXPECT_EQ(modeOf(replaced), 0600u);

    const auto copy = scratch.path() / "copy";
    copyToNewPrivateFile(replaced, copy);
    EXPECT_EQ(readFile(copy), "new");
    EXPECT_EQ(modeOf(copy), 0600u);
    // A missing source throws and creates no target.
    EXPECT_THROW(copyToNewPrivateFile(scratch.path() / "missing", scratch.path() / "copy2"), std::system_error);
    EXPECT_FALSE(fs::exists(scratch.path() / "copy2"));

    // No temporary file is left beside the replaced one.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 3);
}

// Another process sees the copy locked from the moment it exists until its descriptor is closed.
TEST(PrivateFilesTest, ALockedCopyStaysLockedWhileItsDescriptorIsOpen) {
    ScratchDirectory scratch;
    const auto source = scratch.path() / "source";
    writeFile(source, "archive");
    const auto copy = scratch.path() / "copy";
    // Opens a second description of the file; flock locks belong to the open description, so this
    // one conflicts with the held lock, and LOCK_NB makes it fail at once with EWOULDBLOCK. A
    // failed open counts as not locked.
    const auto lockedByOthers = [&copy] {
        const UniqueFd other(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        return other.valid() && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    };
    {
        // The descriptor closes at the end of this block, which releases the lock.
        const UniqueFd held = copyToNewLockedPrivateFile(source, copy);
        EXPECT_EQ(readFile(copy), "archive");
        EXPECT_EQ(modeOf(copy), 0600u);
        EXPECT_TRUE(lockedByOthers());
    }
    EXPECT_FALSE(lockedByOthers());
    // The copy already exists, so a second locked copy is refused and the first copy's content is
    // kept.
    EXPECT_THROW(copyToNewLockedPrivateFile(source, copy), std::system_error);
    EXPECT_EQ(readFile(copy), "archive");
}

TEST(PrivateFilesTest, PrivateDirectoriesAreCreatedOrRestrictedAndLinksRefused) {
    ScratchDirectory scratch;
    const Umask permissive(022);
    const auto created = scratch.path() / "a" / "b";
    // Missing parent a is created too; only the leaf's mode is checked.
    ensurePrivateDirectory(created);
    EXPECT_EQ(modeOf(created), 0700u);

    const auto existing = scratch.path() / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    // An existing directory is tightened from 0755 to 0700.
    ensurePrivateDirectory(existing);
    EXPECT_EQ(modeOf(existing), 0700u);

    const auto elsewhere = scratch.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directory_symlink(elsewhere, scratch.path() / "link");
    // A link to a directory is refused, and its target keeps mode 0755.
    EXPECT_THROW(ensurePrivateDirectory(scratch.path() / "link"), std::system_error);
    EXPECT_EQ(modeOf(elsewhere), 0755u);

    writeFile(scratch.path() / "file", "x");
    // A regular file and a relative path are both refused.
    EXPECT_THROW(ensurePrivateDirectory(scratch.path() / "file"), std::system_error);
    EXPECT_THROW(ensurePrivateDirectory("relative/dir"), std::system_error);
}

TEST(PrivateFilesTest, AnotherUsersDirectoryIsRefused) {
    VELUNOR_REQUIRE_ROOT();
    ScratchDirectory scratch;
    const auto foreign = scratch.path() / "foreign";
    fs::create_directory(foreign);
    // Hands the directory to a uid and gid other than root's, which only root can do.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ::chmod(foreign.c_str(), 0755);
    // Refused even for root, and its mode is left untouched.
    EXPECT_THROW(ensurePrivateDirectory(foreign), std::system_error);
    EXPECT_EQ(modeOf(foreign), 0755u);
}

}  // namespace
}  // namespace velunor::platform
