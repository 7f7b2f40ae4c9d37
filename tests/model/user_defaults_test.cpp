#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/property_list.h"
#include "platform/unique_fd.h"
#include "platform/user_defaults.h"
#include "tests/support/malformed_plists.h"
#include "tests/support/root_requirement.h"

using namespace velunor::platform;
using namespace std::chrono_literals;

namespace {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // The files the tests plant are the user's alone, whatever umask the run inherited.
        ::umask(022);
        std::string pattern = (std::filesystem::temp_directory_path() / "velunor-defaults-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A group no one has as a private group: Debian's "nogroup", also the primary group of "nobody".
constexpr gid_t sharedGroup = 65534;

std::string userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

// What the problem asks to run, as its second sentence.
std::string toRun(const std::string& command) { return " To use it, run \"" + command + "\"."; }

// The process's group when it is its user's private group with no other member (root's group on
// Debian, and each user's own under its default of a group per user); none otherwise.
std::optional<gid_t> ownPrivateGroup() {
    const gid_t group = ::getegid();
    const struct group* entry = ::getgrgid(group);
    if (!entry || userName() != entry->gr_name || (entry->gr_mem && entry->gr_mem[0])) return std::nullopt;
    ::setpwent();
    bool alone = true;
    while (const passwd* user = ::getpwent())
        if (user->pw_gid == group && user->pw_uid != ::geteuid()) alone = false;
    ::endpwent();
    return alone ? std::optional(group) : std::nullopt;
}

const DefaultsDate sampleDate =
    DefaultsDate(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch() + 9h + 15min + 7s + 250ms);

// What each typed getter returns for each kind of stored value: only the matching kind reads.
void expectTypedReads(UserDefaults& defaults) {
    defaults.set("flag", true);
    defaults.set("count", int64_t{-42});
    defaults.set("ratio", 0.5);
    defaults.set("name", std::string("Velunor"));
    defaults.set("when", sampleDate);
    defaults.set("json", DefaultsData{std::string("{\"a\":1}\0x", 9)});

    EXPECT_EQ(defaults.boolean("flag"), true);
    EXPECT_EQ(defaults.integer("count"), -42);
    EXPECT_EQ(defaults.number("count"), -42.0);
    EXPECT_EQ(defaults.number("ratio"), 0.5);
    EXPECT_EQ(defaults.string("name"), "Velunor");
    EXPECT_EQ(defaults.date("when"), sampleDate);
    EXPECT_EQ(defaults.data("json"), std::string("{\"a\":1}\0x", 9));

    for (const char* key : {"count", "ratio", "name", "when", "json"}) EXPECT_FALSE(defaults.boolean(key)) << key;
    for (const char* key : {"flag", "ratio", "name", "when", "json"}) EXPECT_FALSE(defaults.integer(key)) << key;
    for (const char* key : {"flag", "count", "ratio", "when", "json"}) EXPECT_FALSE(defaults.string(key)) << key;
    for (const char* key : {"flag", "count", "ratio", "name", "json"}) EXPECT_FALSE(defaults.date(key)) << key;
    for (const char* key : {"flag", "count", "name", "when"}) EXPECT_FALSE(defaults.data(key)) << key;
    EXPECT_FALSE(defaults.number("name"));
    EXPECT_FALSE(defaults.object("missing"));

    defaults.remove("name");
    defaults.remove("missing");
    EXPECT_FALSE(defaults.object("name"));
}

TEST(UserDefaultsTest, InMemoryStoreReadsOnlyTheStoredType) {
    InMemoryUserDefaults defaults;
    expectTypedReads(defaults);
}

TEST(UserDefaultsTest, PlistFileStoreReadsOnlyTheStoredTypeAndKeepsItAcrossInstances) {
    TemporaryDirectory directory;
    {
        PlistFileUserDefaults defaults("app.velunor.mac", directory.path() / "nested");
        expectTypedReads(defaults);
        EXPECT_EQ(std::filesystem::status(defaults.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    PlistFileUserDefaults reopened("app.velunor.mac", directory.path() / "nested");
    EXPECT_EQ(reopened.date("when"), sampleDate);
    EXPECT_EQ(reopened.integer("count"), -42);
    EXPECT_FALSE(reopened.object("name"));
    // Only the suite file is left behind: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path() / "nested"), {}), 1);
}

// A property-list date is a double of seconds; each of these fractions comes back a microsecond
// short when read through the property-list library's own date getter.
TEST(UserDefaultsTest, DatesReadBackEqualToTheDatesWrittenAfterAReopen) {
    TemporaryDirectory directory;
    const std::vector<DefaultsDate> dates = {
        sampleDate + 1us,
        sampleDate + 654'321us,
        sampleDate + 100'001us,
        DefaultsDate(std::chrono::sys_days(std::chrono::year(1999) / 12 / 31).time_since_epoch() + 23h + 1us),
        DefaultsDate(std::chrono::sys_days(std::chrono::year(2060) / 1 / 1).time_since_epoch() + 999'999us),
    };
    {
        PlistFileUserDefaults writer("suite", directory.path());
        for (std::size_t index = 0; index < dates.size(); ++index)
            writer.set("date" + std::to_string(index), dates[index]);
    }
    PlistFileUserDefaults reader("suite", directory.path());
    for (std::size_t index = 0; index < dates.size(); ++index)
        EXPECT_EQ(reader.date("date" + std::to_string(index)), dates[index]) << index;
}

DefaultsDate utc(int year, unsigned month, unsigned day, std::chrono::microseconds time) {
    return DefaultsDate(std::chrono::sys_days(std::chrono::year(year) / month / day).time_since_epoch() + time);
}

std::string xmlOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return {};
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text(xml, length);
    plist_to_xml_free(xml);
    plist_free(root);
    return text;
}

// A property-list date is a double of seconds since 2001; whole seconds hold exactly over the whole
// range, and microseconds over the nearly three centuries around 2001 where a double has them.
TEST(UserDefaultsTest, DatesKeepTheirInstantAcrossTheWholeRange) {
    using std::chrono::hours;
    using std::chrono::microseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    const struct {
        DefaultsDate date;
        const char* stored;  // a whole second as the list's XML form shows it
    } dates[] = {
        {utc(1901, 12, 13, hours(20) + minutes(45) + seconds(52)), "1901-12-13T20:45:52Z"},
        {utc(1901, 12, 13, hours(20) + minutes(45) + seconds(51) + microseconds(1)), nullptr},
        {utc(1931, 12, 31, hours(23) + minutes(59) + seconds(59)), "1931-12-31T23:59:59Z"},
        {utc(1931, 12, 31, hours(23) + minutes(59) + seconds(59) + microseconds(999'999)), nullptr},
        {utc(1970, 1, 1, microseconds(0)), "1970-01-01T00:00:00Z"},
        {utc(1969, 12, 31, hours(23) + minutes(59) + seconds(59) + microseconds(123'457)), nullptr},
        {utc(2038, 1, 19, hours(3) + minutes(14) + seconds(8)), "2038-01-19T03:14:08Z"},
        {utc(2038, 1, 19, hours(3) + minutes(14) + seconds(8) + microseconds(654'321)), nullptr},
        {utc(2069, 1, 19, hours(3) + minutes(14) + seconds(8)), "2069-01-19T03:14:08Z"},
        {utc(2069, 1, 19, hours(3) + minutes(14) + seconds(8) + microseconds(500'001)), nullptr},
        {utc(2100, 3, 1, microseconds(0)), "2100-03-01T00:00:00Z"},
        {utc(2100, 3, 1, microseconds(999'999)), nullptr},
        {utc(9999, 12, 31, hours(23) + minutes(59) + seconds(59)), "9999-12-31T23:59:59Z"},
        {utc(9999, 12, 31, hours(23) + minutes(59) + seconds(59) + microseconds(500'000)), nullptr},
        {utc(1, 1, 1, microseconds(0)), "1-01-01T00:00:00Z"},
    };
    TemporaryDirectory directory;
    {
        PlistFileUserDefaults writer("suite", directory.path());
        for (std::size_t index = 0; index < std::size(dates); ++index) {
            writer.set("date" + std::to_string(index), dates[index].date);
            // Each write rewrites every date already stored.
            for (std::size_t earlier = 0; earlier <= index; ++earlier)
                ASSERT_EQ(writer.date("date" + std::to_string(earlier)), dates[earlier].date)
                    << index << " " << earlier;
        }
    }
    PlistFileUserDefaults reader("suite", directory.path());
    const std::string xml = xmlOf(reader.path());
    for (std::size_t index = 0; index < std::size(dates); ++index) {
        EXPECT_EQ(reader.date("date" + std::to_string(index)), dates[index].date) << index;
        if (dates[index].stored) {
            EXPECT_NE(xml.find(std::string("<date>") + dates[index].stored + "</date>"), std::string::npos)
                << dates[index].stored;
        }
    }
}

TEST(UserDefaultsTest, ReadsSeeAFileReplacedByAnotherWriter) {
    TemporaryDirectory directory;
    PlistFileUserDefaults reader("suite", directory.path());
    PlistFileUserDefaults writer("suite", directory.path());
    EXPECT_FALSE(reader.object("launchAtLogin"));
    writer.set("launchAtLogin", true);
    EXPECT_EQ(reader.boolean("launchAtLogin"), true);
    // A write through the reader keeps the other writer's key.
    reader.set("other", int64_t{1});
    EXPECT_EQ(writer.boolean("launchAtLogin"), true);
}

TEST(UserDefaultsTest, UnmodelledValuesSurviveAndUnreadableFilesAreSetAside) {
    TemporaryDirectory directory;
    PlistFileUserDefaults defaults("suite", directory.path());
    {
        plist_t root = plist_new_dict();
        plist_t list = plist_new_array();
        plist_array_append_item(list, plist_new_string("kept"));
        plist_dict_set_item(root, "list", list);
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        std::ofstream(defaults.path()) << std::string(xml, length);
        plist_to_xml_free(xml);
        plist_free(root);
    }
    EXPECT_FALSE(defaults.object("list"));
    defaults.set("flag", true);
    {
        std::ifstream file(defaults.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), {});
        plist_t root = nullptr;
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(plist_array_get_size(plist_dict_get_item(root, "list")), 1u);
        plist_free(root);
    }

    std::ofstream(defaults.path(), std::ios::trunc) << "not a property list";
    EXPECT_FALSE(defaults.object("flag"));
    defaults.set("flag", false);
    EXPECT_EQ(defaults.boolean("flag"), false);
    std::ifstream aside(defaults.path().string() + ".unreadable");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), {}), "not a property list");
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

TEST(UserDefaultsTest, MalformedListIsSetAsideWholeAndNothingLeaksIntoTheRewrite) {
    for (const auto& fixture : velunor::fixtures::malformedPlists()) {
        TemporaryDirectory directory;
        PlistFileUserDefaults defaults("suite", directory.path());
        std::ofstream(defaults.path(), std::ios::binary) << fixture.bytes;
        EXPECT_FALSE(defaults.object("b")) << fixture.name;

        defaults.set("flag", true);
        EXPECT_EQ(fileBytes(defaults.path().string() + ".unreadable"), fixture.bytes) << fixture.name;
        // The rewrite holds the one key set since, and nothing else.
        plist_t root = nullptr;
        const std::string rewritten = fileBytes(defaults.path());
        plist_from_memory(rewritten.data(), static_cast<uint32_t>(rewritten.size()), &root);
        ASSERT_NE(root, nullptr) << fixture.name;
        EXPECT_EQ(plist_dict_get_size(root), 1u) << fixture.name;
        EXPECT_NE(plist_dict_get_item(root, "flag"), nullptr) << fixture.name;
        plist_free(root);
    }
}

TEST(UserDefaultsTest, BinaryUTF16TextReadsAndSurvivesARewrite) {
    TemporaryDirectory directory;
    PlistFileUserDefaults defaults("suite", directory.path());
    std::ofstream(defaults.path(), std::ios::binary) << velunor::fixtures::soundBinaryPlist();
    EXPECT_EQ(defaults.string("a"), "\u00e9t\u00e9 \U0001F600");
    defaults.set("flag", true);
    PlistFileUserDefaults reopened("suite", directory.path());
    EXPECT_EQ(reopened.string("a"), "\u00e9t\u00e9 \U0001F600");
    EXPECT_EQ(reopened.string("b"), "ok");
    EXPECT_FALSE(std::filesystem::exists(defaults.path().string() + ".unreadable"));
}

TEST(UserDefaultsTest, EveryUnreadableFileIsKeptUnderANameOfItsOwn) {
    TemporaryDirectory directory;
    PlistFileUserDefaults defaults("suite", directory.path());
    for (const char* content : {"first unreadable", "second unreadable", "third unreadable"}) {
        std::ofstream(defaults.path(), std::ios::trunc) << content;
        defaults.set("flag", true);
    }
    const std::string aside = defaults.path().string() + ".unreadable";
    EXPECT_EQ(fileBytes(aside), "first unreadable");
    EXPECT_EQ(fileBytes(aside + ".2"), "second unreadable");
    EXPECT_EQ(fileBytes(aside + ".3"), "third unreadable");
    EXPECT_EQ(defaults.boolean("flag"), true);
}

// What sits at the settings path but cannot be read as a file of this user's is left alone: reads
// find nothing, writes fail, and the reason is one sentence. None of it blocks.
TEST(UserDefaultsTest, ASettingsFileThatCannotBeReadIsNeitherUsedNorReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> plant;
        const char* problem;  // part of problem()
    } cases[] = {
        {"FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "is not a regular file"},
        {"link to a list",
         [](const std::filesystem::path& file) {
             PlistFileUserDefaults("elsewhere", file.parent_path()).set("key", true);
             std::filesystem::create_symlink("elsewhere.plist", file);
         },
         "cannot open"},
        {"directory", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         "is not a regular file"},
        {"larger than the cap",
         [](const std::filesystem::path& file) {
             std::ofstream(file).close();
             std::filesystem::resize_file(file, PlistFileUserDefaults::maxFileBytes + 1);
         },
         "is larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        PlistFileUserDefaults defaults("suite", directory.path());
        c.plant(defaults.path());
        struct stat before {};
        ASSERT_EQ(::lstat(defaults.path().c_str(), &before), 0);

        auto read = std::async(std::launch::async, [&] { return defaults.object("key"); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Blocked on the FIFO: a writer that opens and closes it lets the read end.
            const velunor::platform::UniqueFd writer(::open(defaults.path().c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "the read blocked";
        }
        EXPECT_FALSE(read.get());
        const auto problem = defaults.problem();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find("The settings file could not be read ("), std::string::npos) << *problem;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        EXPECT_NE(
            problem->find("so it is left as it is. To use it, move " + defaults.path().string() + " out of the way."),
            std::string::npos)
            << *problem;

        try {
            defaults.set("key", false);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), *problem);
        }
        struct stat after {};
        ASSERT_EQ(::lstat(defaults.path().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(std::filesystem::exists(defaults.path().string() + ".unreadable"));
    }
}

// A settings folder that another user owns, or that others may write into, could hold anything;
// it is neither read nor written, and the problem says what to change.
TEST(UserDefaultsTest, ASettingsFolderOthersControlIsNotUsed) {
    struct Case {
        const char* name;
        uid_t owner;  // -1: this process's user
        std::optional<gid_t> group;  // none: the process's own
        mode_t mode;
        std::string problem;  // "{dir}" stands for the folder
    } cases[] = {
        {"writable by others", static_cast<uid_t>(-1), std::nullopt, 0707,
         "The settings folder {dir} can be changed by other users, so it is not used." + toRun("chmod o-w {dir}")},
        {"another user's", 65534, 65534, 0777,
         "The settings folder {dir} belongs to another user (uid 65534), so it is not used." +
             toRun("sudo chown " + userName() + " {dir}")},
        {"another user's, closed", 65534, 65534, 0755,
         "The settings folder {dir} belongs to another user (uid 65534), so it is not used." +
             toRun("sudo chown " + userName() + " {dir}")},
        {"writable by a shared group", static_cast<uid_t>(-1), sharedGroup, 0770,
         "The settings folder {dir} can be changed by other users, so it is not used." + toRun("chmod g-w {dir}")},
        {"writable by everyone", static_cast<uid_t>(-1), sharedGroup, 0777,
         "The settings folder {dir} can be changed by other users, so it is not used." + toRun("chmod go-w {dir}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) || c.group) VELUNOR_REQUIRE_ROOT("hands a folder to another user");
        TemporaryDirectory root;
        const auto folder = root.path() / "velunor";
        // What its owner left in it: a readable list.
        PlistFileUserDefaults("suite", folder).set("launchAtLogin", true);
        const std::string planted = fileBytes(folder / "suite.plist");
        if (c.owner != static_cast<uid_t>(-1) || c.group) {
            ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group.value_or(-1)), 0);
            ASSERT_EQ(::chown((folder / "suite.plist").c_str(), c.owner, c.group.value_or(-1)), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        std::string expected = c.problem;
        for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}"))
            expected.replace(at, 5, folder.string());

        PlistFileUserDefaults defaults("suite", folder);
        EXPECT_FALSE(defaults.object("launchAtLogin"));
        EXPECT_EQ(defaults.problem(), expected);
        try {
            defaults.set("launchAtLogin", false);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
        EXPECT_EQ(fileBytes(folder / "suite.plist"), planted);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    }
}

// A settings file that another user owns, or that others may write, could hold anything, as in a
// folder others control: it is neither read nor written.
TEST(UserDefaultsTest, ASettingsFileOthersControlIsNotUsed) {
    struct Case {
        const char* name;
        uid_t owner;  // -1: this process's user
        std::optional<gid_t> group;  // none: the process's own
        mode_t mode;
        std::string problem;  // "{file}" stands for the file
    } cases[] = {
        {"writable by others", static_cast<uid_t>(-1), std::nullopt, 0602,
         "The settings file {file} can be changed by other users, so it is not used." + toRun("chmod o-w {file}")},
        {"writable by everyone", static_cast<uid_t>(-1), sharedGroup, 0666,
         "The settings file {file} can be changed by other users, so it is not used." + toRun("chmod go-w {file}")},
        {"writable by a shared group", static_cast<uid_t>(-1), sharedGroup, 0620,
         "The settings file {file} can be changed by other users, so it is not used." + toRun("chmod g-w {file}")},
        {"another user's", 65534, std::nullopt, 0600,
         "The settings file {file} belongs to another user (uid 65534), so it is not used." +
             toRun("sudo chown " + userName() + " {file}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) || c.group) VELUNOR_REQUIRE_ROOT("hands a file to another user");
        TemporaryDirectory directory;
        PlistFileUserDefaults("suite", directory.path()).set("launchAtLogin", true);
        const auto file = directory.path() / "suite.plist";
        const std::string planted = fileBytes(file);
        if (c.owner != static_cast<uid_t>(-1) || c.group) {
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.group.value_or(-1)), 0);
        }
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        std::string expected = c.problem;
        for (auto at = expected.find("{file}"); at != std::string::npos; at = expected.find("{file}"))
            expected.replace(at, 6, file.string());

        PlistFileUserDefaults defaults("suite", directory.path());
        EXPECT_FALSE(defaults.object("launchAtLogin"));
        EXPECT_EQ(defaults.problem(), expected);
        try {
            defaults.set("launchAtLogin", false);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expected);
        }
        EXPECT_EQ(fileBytes(file), planted);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1);
    }
}

// Only the mode changes, not the contents: the store still notices, and uses the file again once
// it is the user's alone.
TEST(UserDefaultsTest, ASettingsFileMadeWritableByOthersIsDroppedUntilItIsPrivateAgain) {
    TemporaryDirectory directory;
    PlistFileUserDefaults defaults("suite", directory.path());
    defaults.set("launchAtLogin", true);
    ASSERT_EQ(::chmod(defaults.path().c_str(), 0666), 0);
    EXPECT_FALSE(defaults.object("launchAtLogin"));
    EXPECT_TRUE(defaults.problem());
    ASSERT_EQ(::chmod(defaults.path().c_str(), 0600), 0);
    EXPECT_EQ(defaults.boolean("launchAtLogin"), true);
    EXPECT_FALSE(defaults.problem());
}

// More nodes than settings ever hold: not read, and kept whole beside the next write.
TEST(UserDefaultsTest, ASettingsFileBeyondItsBudgetIsSetAsideWhole) {
    TemporaryDirectory directory;
    PlistFileUserDefaults defaults("suite", directory.path());
    const auto listOf = [](uint64_t items) {
        std::string list = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>flag</key><true/><key>list</key><array>";
        for (uint64_t i = 0; i < items; ++i) list += "<string>x</string>";
        return list + "</array></dict></plist>";
    };
    // The dictionary, two keys, the flag and the array: five nodes besides the items.
    const uint64_t nodes = PlistFileUserDefaults::settingsBudget().nodes;
    std::ofstream(defaults.path(), std::ios::binary) << listOf(nodes - 5);
    EXPECT_EQ(defaults.boolean("flag"), true);
    const std::string over = listOf(nodes - 4);
    std::ofstream(defaults.path(), std::ios::binary | std::ios::trunc) << over;
    EXPECT_FALSE(defaults.object("flag"));
    defaults.set("other", true);
    EXPECT_EQ(fileBytes(defaults.path().string() + ".unreadable"), over);
    EXPECT_FALSE(defaults.object("flag"));
}

// The user's settings gone without a word is what the log must not allow: each file set aside is
// said once, with where it went, in the sentences the store's other problems use.
TEST(UserDefaultsTest, ASettingsFileSetAsideSaysWhereItWentOnce) {
    TemporaryDirectory directory;
    PlistFileUserDefaults defaults("suite", directory.path());
    std::vector<std::string> notices;
    defaults.setNoticeHandler([&](const std::string& notice) { notices.push_back(notice); });
    const std::string file = defaults.path().string();

    // Over the budget: a binary dictionary of more entries than settings ever hold.
    PlistNode big(plist_new_dict());
    for (int i = 0; i < 5000; ++i) plist_dict_set_item(big.get(), ("k" + std::to_string(i)).c_str(), plist_new_bool(1));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(big.get(), &bytes, &length);
    std::ofstream(file, std::ios::binary) << std::string(bytes, length);
    plist_to_bin_free(bytes);
    EXPECT_FALSE(defaults.object("k1"));
    EXPECT_TRUE(notices.empty());  // read, not yet set aside

    defaults.set("launchAtLogin", true);
    EXPECT_EQ(notices, std::vector<std::string>{"The settings file " + file + " could not be read, so it was moved to " +
                                                file + ".unreadable and the settings start from their defaults."});
    defaults.set("launchAtLogin", false);
    EXPECT_EQ(notices.size(), 1u);  // once

    // Not a property list at all: the next name, said again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a list";
    defaults.set("launchAtLogin", true);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices.back(), "The settings file " + file + " could not be read, so it was moved to " + file +
                                  ".unreadable.2 and the settings start from their defaults.");
    EXPECT_EQ(fileBytes(file + ".unreadable.2"), "not a list");
}

// ssh's rule for the folders above its files: a folder above the settings, up to the home
// directory, that others may write or that another user owns could put a folder or a link of their
// choosing where the settings are looked for. Such a folder is named in the problem with what to
// change, nothing is read through it and nothing is written.
TEST(UserDefaultsTest, ASettingsFolderInsideAFolderOthersControlIsNotUsed) {
    struct Case {
        const char* name;
        uid_t owner;                 // of the folder above; -1: this process's user
        std::optional<gid_t> group;  // none: the process's own
        mode_t mode;
        bool folderIsALink;  // the settings folder is a link, planted there, to a folder the user owns
        std::string problem;  // "{dir}" stands for the settings folder, "{parent}" for the one above
    } cases[] = {
        {"writable by others", static_cast<uid_t>(-1), std::nullopt, 0757, false,
         "The settings folder {dir} is inside {parent}, which can be changed by other users, so it is not used." +
             toRun("chmod o-w {parent}")},
        {"writable by others, a link planted in it", static_cast<uid_t>(-1), std::nullopt, 0757, true,
         "The settings folder {dir} is inside {parent}, which can be changed by other users, so it is not used." +
             toRun("chmod o-w {parent}")},
        {"writable by others, even with the sticky bit", static_cast<uid_t>(-1), std::nullopt, 01757, false,
         "The settings folder {dir} is inside {parent}, which can be changed by other users, so it is not used." +
             toRun("chmod o-w {parent}")},
        {"writable by a shared group", static_cast<uid_t>(-1), sharedGroup, 0775, false,
         "The settings folder {dir} is inside {parent}, which can be changed by other users, so it is not used." +
             toRun("chmod g-w {parent}")},
        {"writable by everyone", static_cast<uid_t>(-1), sharedGroup, 0777, false,
         "The settings folder {dir} is inside {parent}, which can be changed by other users, so it is not used." +
             toRun("chmod go-w {parent}")},
        {"another user's", 65534, 65534, 0755, false,
         "The settings folder {dir} is inside {parent}, which belongs to another user (uid 65534), so it is not used." +
             toRun("sudo chown " + userName() + " {parent}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) || c.group) VELUNOR_REQUIRE_ROOT("hands a folder to another user");
        // Run as root, a folder of the user's own is root's, which with the sticky bit counts as
        // safe, as /tmp does.
        if ((c.mode & S_ISVTX) != 0 && ::geteuid() == 0) continue;
        TemporaryDirectory home;
        const auto config = home.path() / "config";
        const auto folder = config / "velunor";
        const auto elsewhere = home.path() / "Documents";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(c.folderIsALink ? elsewhere : folder);
        if (c.folderIsALink) std::filesystem::create_directory_symlink(elsewhere, folder);
        // What the user left there: a readable list.
        const auto target = c.folderIsALink ? elsewhere : folder;
        PlistFileUserDefaults("suite", target).set("launchAtLogin", true);
        const std::string planted = fileBytes(target / "suite.plist");
        if (c.owner != static_cast<uid_t>(-1) || c.group) {
            ASSERT_EQ(::chown(config.c_str(), c.owner, c.group.value_or(-1)), 0);
        }
        ASSERT_EQ(::chmod(config.c_str(), c.mode), 0);
        const auto expectedFor = [&](const std::filesystem::path& settingsFolder) {
            std::string expected = c.problem;
            expected.replace(expected.find("{dir}"), 5, settingsFolder.string());
            for (auto at = expected.find("{parent}"); at != std::string::npos; at = expected.find("{parent}"))
                expected.replace(at, 8, config.string());
            return expected;
        };

        PlistFileUserDefaults defaults("suite", folder);
        EXPECT_FALSE(defaults.object("launchAtLogin"));
        EXPECT_EQ(defaults.problem(), expectedFor(folder));
        try {
            defaults.set("launchAtLogin", false);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expectedFor(folder));
        }
        EXPECT_EQ(fileBytes(target / "suite.plist"), planted);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), {}), 1);

        // Not there yet: nothing is made in it either.
        PlistFileUserDefaults later("suite", config / "later");
        EXPECT_EQ(later.problem(), expectedFor(config / "later"));
        EXPECT_THROW(later.set("launchAtLogin", true), std::runtime_error);
        EXPECT_FALSE(std::filesystem::exists(config / "later"));

        // Once the folder above is the user's alone again, the settings are there.
        if (c.owner != static_cast<uid_t>(-1) || c.group) {
            ASSERT_EQ(::chown(config.c_str(), ::geteuid(), ::getegid()), 0);
        }
        ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
        EXPECT_FALSE(defaults.problem());
        EXPECT_EQ(defaults.boolean("launchAtLogin"), true);
    }
}

// A home that its group may write is the user's alone when the group is the user's private group
// with no other member, as Debian's ssh accepts; another group, or others who may write, make it
// unsafe; and a folder on the way that is a link leading nowhere is named as such.
TEST(UserDefaultsTest, AGroupWritableHomeIsUsedWhenItsGroupIsTheUsersPrivateGroup) {
    enum class Group { userPrivate, shared, linkInstead };  // the home's; or its config folder a link
    struct Case {
        const char* name;
        Group group;
        mode_t mode;
        std::string problem;  // empty: used; "{home}", "{dir}", "{link}", "{missing}" stand for those
    } cases[] = {
        {"the user's private group", Group::userPrivate, 0775, ""},
        {"writable by others too", Group::userPrivate, 0777,
         "The settings folder {dir} is inside {home}, which can be changed by other users, so it is not used." +
             toRun("chmod o-w {home}")},
        {"a config folder linked to a missing one", Group::linkInstead, 0755,
         "The settings folder {dir} cannot be made: {link} is a link to {missing}, which does not exist. To use it, "
         "run \"mkdir -p {missing}\" or remove the link."},
        {"a shared group", Group::shared, 0775,
         "The settings folder {dir} is inside {home}, which can be changed by other users, so it is not used." +
             toRun("chmod g-w {home}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto privateGroup = ownPrivateGroup();
        if (c.group == Group::userPrivate && !privateGroup) {
            ADD_FAILURE() << "the process's group is not its user's private group: cannot show the rule here";
            continue;
        }
        if (c.group == Group::shared) VELUNOR_REQUIRE_ROOT("gives the home a group the user is not in");
        TemporaryDirectory top;
        const auto home = top.path() / "home";
        const auto config = home / ".config";
        const auto missing = top.path() / "elsewhere" / "config";
        const auto folder = config / "velunor";
        std::filesystem::create_directories(home);
        if (c.group == Group::linkInstead) {
            std::filesystem::create_directory_symlink(missing, config);
        } else {
            const gid_t group = c.group == Group::shared ? sharedGroup : *privateGroup;
            ASSERT_EQ(::chown(home.c_str(), static_cast<uid_t>(-1), group), 0);
        }
        ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
        std::string expected = c.problem;
        for (const auto& [name, path] : {std::pair<std::string, std::filesystem::path>{"{home}", home},
                                         {"{dir}", folder},
                                         {"{link}", config},
                                         {"{missing}", missing}})
            for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name))
                expected.replace(at, name.size(), path.string());

        PlistFileUserDefaults defaults("suite", folder);
        if (expected.empty()) {
            EXPECT_FALSE(defaults.problem());
            EXPECT_NO_THROW(defaults.set("launchAtLogin", true));
            EXPECT_EQ(PlistFileUserDefaults("suite", folder).boolean("launchAtLogin"), true);
            continue;
        }
        EXPECT_EQ(defaults.problem(), expected);
        EXPECT_THROW(defaults.set("launchAtLogin", true), std::runtime_error);
        EXPECT_FALSE(std::filesystem::exists(folder));
        if (c.group == Group::linkInstead) {
            // Once the folder it leads to is made, the settings are kept there.
            std::filesystem::create_directories(missing);
            EXPECT_FALSE(defaults.problem());
            EXPECT_NO_THROW(defaults.set("launchAtLogin", true));
            EXPECT_EQ(PlistFileUserDefaults("suite", missing / "velunor").boolean("launchAtLogin"), true);
        }
    }
}

// A link in the path, to folders others control, is as unsafe as those folders in the path.
TEST(UserDefaultsTest, ALinkInThePathLeadsToFoldersThatMustBeSafeToo) {
    TemporaryDirectory home;
    const auto shared = home.path() / "shared";
    std::filesystem::create_directories(shared / "config" / "velunor");
    ASSERT_EQ(::chmod(shared.c_str(), 0757), 0);
    std::filesystem::create_directory_symlink(shared / "config", home.path() / "config");
    const auto folder = home.path() / "config" / "velunor";
    PlistFileUserDefaults defaults("suite", folder);
    EXPECT_EQ(defaults.problem(), "The settings folder " + folder.string() + " is inside " + shared.string() +
                                      ", which can be changed by other users, so it is not used." +
                                      toRun("chmod o-w " + shared.string()));
    EXPECT_THROW(defaults.set("launchAtLogin", true), std::runtime_error);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    EXPECT_FALSE(defaults.problem());
    defaults.set("launchAtLogin", true);
    EXPECT_EQ(defaults.boolean("launchAtLogin"), true);
}

TEST(UserDefaultsTest, SuiteNamesMustBePlainFileNames) {
    for (const char* bad : {"", ".", "..", "../escape", "a/b"})
        EXPECT_THROW(PlistFileUserDefaults(bad, "/tmp"), std::invalid_argument) << bad;
}

TEST(UserDefaultsTest, DefaultDirectoryFollowsXDGConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string restore = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(PlistFileUserDefaults::defaultDirectory(), "/srv/config/velunor");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(PlistFileUserDefaults::defaultDirectory().filename(), "velunor");
    EXPECT_EQ(PlistFileUserDefaults::defaultDirectory().parent_path().filename(), ".config");
    if (saved)
        setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
