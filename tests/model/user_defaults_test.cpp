#include <gtest/gtest.h>

#include <plist/plist.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/user_defaults.h"
#include "tests/support/malformed_plists.h"

using namespace velunor::platform;
using namespace std::chrono_literals;

namespace {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velunor-defaults-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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
