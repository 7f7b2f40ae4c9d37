/*
 * Tests the audio device table: its JSON encoding and strict decoding, the setAudioDeviceMuted
 * edit, and the functions that write, read and update it as a file. Decoding rejects each
 * malformed or inconsistent table with a message containing a phrase that names the fault. A
 * refused write or update must leave the file's bytes unchanged. A written file must have mode
 * 0644 with no temporary file left beside it, and a failed read of a truncated file must name the
 * path. The file tests each work in a fresh directory made by mkdtemp and removed afterwards.
 */
#include "platform/audio_device_table.h"

#include "standin_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velunor::standin {
namespace {

using namespace velunor::platform;
using ::testing::HasSubstr;
using velunor::standin::testing::readText;

class AudioDeviceTableFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable, and
        // afterwards it holds the created path.
        char pattern[] = "/tmp/velunor-audio-table-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ / "devices.json";
    }
    // remove_all also clears any file a failed test left behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

TEST(AudioDeviceTable, DefaultTableEncodesAndDecodesUnchanged) {
    const AudioDeviceTable table = defaultAudioDeviceTable();
    ASSERT_EQ(table.devices.size(), 3u);
    EXPECT_TRUE(table.devices[0].isInput());
    EXPECT_FALSE(table.devices[2].isInput());  // the output-only device

    std::string error;
    auto decoded = decodeAudioDeviceTable(encodeAudioDeviceTable(table), error);
    ASSERT_TRUE(decoded) << error;
    // Comparing the whole table shows the encode-then-decode pair loses no field.
    EXPECT_EQ(*decoded, table);
}

TEST(AudioDeviceTable, EncodingHasSortedKeys) {
    // Fields in aggregate order are id, name, inputChannels, outputChannels, hasMute, settable,
    // muted, as the expected JSON bears out: 7, "Mic", 1, 0, true, false, true.
    AudioDeviceTable table{{{7, "Mic", 1, 0, true, false, true}}};
    // Keys are sorted alphabetically at each level, with a two-space indent and a trailing
    // newline, so equal tables always give identical text.
    EXPECT_EQ(encodeAudioDeviceTable(table),
              "{\n  \"devices\": [\n    {\n      \"hasMute\": true,\n      \"id\": 7,\n      \"inputChannels\": 1,\n"
              "      \"muted\": true,\n      \"name\": \"Mic\",\n      \"outputChannels\": 0,\n"
              "      \"settable\": false\n    }\n  ]\n}\n");
}

TEST(AudioDeviceTable, DecodingIsStrict) {
    // good holds every key but muted, so a case can append muted, or muted plus an extra key, to
    // it.
    const std::string good =
        R"("id":1,"name":"Mic","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true)";
    struct Case {
        std::string json;
        std::string error;
    };
    // Each case breaks one rule, and the error need only contain the listed phrase. The id cases
    // show -1, 1.5, 4294967296 and the string "1" all fail as ids. Other rules: a device without a
    // mute control may not be muted, names must be non-empty, and ids must be unique.
    const std::vector<Case> cases = {
        {"not json", "not valid JSON"},
        {"[]", "exactly one key"},
        {R"({"devices":{}})", "exactly one key"},
        {R"({"devices":[],"extra":1})", "exactly one key"},
        {R"({"devices":[1]})", "must be a JSON object"},
        {R"({"devices":[{)" + good + "}]}", "\"muted\" is missing"},
        {R"({"devices":[{)" + good + R"(,"muted":false,"color":"red"}]})", "unknown device key \"color\""},
        {R"({"devices":[{"id":-1,"name":"Mic","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false}]})",
         "\"id\" must be a whole number"},
        {R"({"devices":[{"id":1.5,"name":"Mic","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false}]})",
         "\"id\" must be a whole number"},
        {R"({"devices":[{"id":4294967296,"name":"Mic","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false}]})",
         "\"id\" must be a whole number"},
        {R"({"devices":[{"id":"1","name":"Mic","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false}]})",
         "\"id\" must be a whole number"},
        {R"({"devices":[{)" + good + R"(,"muted":0}]})", "\"muted\" must be true or false"},
        {R"({"devices":[{"id":1,"name":5,"inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false}]})",
         "\"name\" must be a string"},
        {R"({"devices":[{)" + good + R"(,"muted":false},{)" + good + R"(,"muted":false}]})", "id 1 is used twice"},
        {R"({"devices":[{"id":1,"name":"Mic","inputChannels":1,"outputChannels":0,"hasMute":false,"settable":false,"muted":true}]})",
         "muted but has no mute control"},
        {R"({"devices":[{"id":1,"name":"","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false}]})",
         "empty name"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(decodeAudioDeviceTable(c.json, error)) << c.json;
        EXPECT_THAT(error, HasSubstr(c.error)) << c.json;
    }
    std::string error;
    // An empty device list is valid; only the top-level shape and each listed device are checked.
    auto empty = decodeAudioDeviceTable(R"({"devices":[]})", error);
    ASSERT_TRUE(empty) << error;
    EXPECT_TRUE(empty->devices.empty());
}

TEST(AudioDeviceTable, SetMutedNeedsAKnownDeviceWithMute) {
    AudioDeviceTable table{{{1, "Mic", 1, 0, true, true, false}, {2, "Plain", 1, 0, false, false, false}}};
    std::string error;
    EXPECT_TRUE(setAudioDeviceMuted(table, 1, true, error));
    EXPECT_TRUE(table.find(1)->muted);
    // A refused change leaves the device untouched, as the last check on device 2 confirms.
    EXPECT_FALSE(setAudioDeviceMuted(table, 2, true, error));
    EXPECT_THAT(error, HasSubstr("has no mute control"));
    EXPECT_FALSE(setAudioDeviceMuted(table, 9, true, error));
    EXPECT_THAT(error, HasSubstr("no audio device with id 9"));
    EXPECT_FALSE(table.find(2)->muted);
}

TEST_F(AudioDeviceTableFileTest, WriteThenReadGivesTheSameTable) {
    std::string error;
    ASSERT_TRUE(writeAudioDeviceTable(file_, defaultAudioDeviceTable(), error)) << error;
    auto read = readAudioDeviceTable(file_, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, defaultAudioDeviceTable());

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // Only the permission bits are compared; 07777 masks off the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Ownership by root is checked only when the test itself runs as root, because only then could
    // the file be root's.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) EXPECT_EQ(entry.path(), file_);
}

TEST_F(AudioDeviceTableFileTest, AnInvalidTableIsNeverWritten) {
    std::string error;
    ASSERT_TRUE(writeAudioDeviceTable(file_, defaultAudioDeviceTable(), error));
    const std::string before = readText(file_);
    // Two devices share id 1, so the writer must reject the table before touching the file.
    AudioDeviceTable bad{{{1, "A", 1, 0, true, true, false}, {1, "B", 1, 0, true, true, false}}};
    EXPECT_FALSE(writeAudioDeviceTable(file_, bad, error));
    EXPECT_THAT(error, HasSubstr("used twice"));
    // Byte for byte the same as before the refused write.
    EXPECT_EQ(readText(file_), before);
}

TEST_F(AudioDeviceTableFileTest, UpdateAppliesOrLeavesTheFileAlone) {
    std::string error;
    // With no file yet, update reports unreadable with a "cannot open" message.
    EXPECT_EQ(updateAudioDeviceTable(
                  file_, [](AudioDeviceTable&, std::string&) { return true; }, error),
              AudioTableUpdate::unreadable);
    EXPECT_THAT(error, HasSubstr("cannot open"));

    ASSERT_TRUE(writeAudioDeviceTable(file_, defaultAudioDeviceTable(), error));
    ASSERT_EQ(
        updateAudioDeviceTable(
            file_, [](AudioDeviceTable& table, std::string& why) { return setAudioDeviceMuted(table, 2, true, why); },
            error),
        AudioTableUpdate::updated)
        << error;
    auto read = readAudioDeviceTable(file_, error);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->find(2)->muted);
    EXPECT_FALSE(read->find(1)->muted);

    // The refusing function clears the table and sets its own reason. Update must return
    // changeRefused, hand that reason back unchanged as error, and write nothing.
    const std::string before = readText(file_);
    EXPECT_EQ(updateAudioDeviceTable(
                  file_,
                  [](AudioDeviceTable& table, std::string& why) {
                      table.devices.clear();
                      why = "changed my mind";
                      return false;
                  },
                  error),
              AudioTableUpdate::changeRefused);
    EXPECT_EQ(error, "changed my mind");
    EXPECT_EQ(readText(file_), before);
}

TEST_F(AudioDeviceTableFileTest, ReadReportsACorruptFile) {
    // A truncated document: the array is opened but never closed.
    std::ofstream(file_) << "{\"devices\":[";
    std::string error;
    EXPECT_FALSE(readAudioDeviceTable(file_, error));
    // The message must name the file's path as well as the JSON failure.
    EXPECT_THAT(error, HasSubstr(file_.string()));
    EXPECT_THAT(error, HasSubstr("not valid JSON"));
}

}  // namespace
}  // namespace velunor::standin
