// The controller's microphone side over in-memory devices, and the stand-in host's device table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "helper/helper_log.h"
#include "platform/standin_host.h"
#include "tests/control/control_fakes.h"
#include "tests/support/root_requirement.h"
#include "tests/support/stderr_capture.h"

namespace velunor::testing {
namespace {

using platform::AudioStreamBuffer;
using Device = platform::InMemoryAudioHardware::Device;

// An input device has one stream of the given channel count; by default its mute exists and can be
// set.
Device input(uint32_t channels = 2, bool hasMute = true, bool settable = true) {
    Device device;
    device.inputStreams = std::vector<AudioStreamBuffer>{{channels}};
    device.hasMute = hasMute;
    device.settable = settable;
    return device;
}

// Its input stream list is empty, so even a settable mute does not make it an input.
Device outputOnly() {
    Device device;
    device.inputStreams = std::vector<AudioStreamBuffer>{};
    device.hasMute = true;
    device.settable = true;
    return device;
}

// An ordinary input whose mute write returns an error.
Device failingWrite() {
    Device device = input();
    device.writeStatus = platform::audioHardwareUnspecifiedError;
    return device;
}

// The camera-side fakes are fresh and unused; audio is the only seam these tests drive.
HelperServiceController controllerFor(std::shared_ptr<platform::AudioHardware> audio) {
    return HelperServiceController(
        HelperServiceControllerSeams{std::make_shared<FakeLaunchd>(), std::make_shared<FakeProcesses>(),
                                     std::make_shared<FakeMonotonicClock>(), std::move(audio)});
}

struct MuteCase {
    const char* name;
    std::vector<Device> devices;
    platform::AudioStatus listSizeStatus = platform::audioNoErr;
    platform::AudioStatus listReadStatus = platform::audioNoErr;
    // Three counts in order. The rows bear out the first as inputs in total (output-only devices
    // are left out) and the third as failed writes; InputWithoutMuteCountsOnlyInTotal gives 2, 1,
    // 0 for two inputs where one has no mute.
    std::optional<MicrophoneMuteOutcome> outcome;  // none: expectedError
    std::string expectedError;
};

void PrintTo(const MuteCase& row, std::ostream* out) { *out << row.name; }

// Each row is paired with true and false, so it runs as both a mute and an unmute.
class MuteTableTest : public ::testing::TestWithParam<std::tuple<MuteCase, bool>> {};

TEST_P(MuteTableTest, SelectsCountsAndFails) {
    const auto& [param, muted] = GetParam();
    auto audio = std::make_shared<platform::InMemoryAudioHardware>();
    uint32_t id = 40;
    // Every device starts in the other state, so each controllable one needs its write.
    for (auto device : param.devices) {
        // For a mute the devices start at 0, and for an unmute the devices with a mute start at 1.
        device.muted = device.hasMute && !muted ? 1 : 0;
        audio->devices.emplace_back(id++, device);
    }
    audio->listSizeStatus = param.listSizeStatus;
    audio->listReadStatus = param.listReadStatus;
    auto controller = controllerFor(audio);

    if (param.outcome) {
        EXPECT_EQ(controller.setInputMute(muted), *param.outcome);
    } else {
        try {
            controller.setInputMute(muted);
            FAIL() << "expected " << param.expectedError;
        } catch (const MicrophoneControlError& error) {
            EXPECT_EQ(std::string(error.what()), param.expectedError);
        }
    }
    // Every write made must carry the requested value, never the opposite one.
    for (const auto& [device, value] : audio->writes) EXPECT_EQ(value, muted ? 1u : 0u) << device;
}

// The input stream size reads as zero, so the device counts as no input.
Device zeroSizeStreams() {
    Device device = input();
    device.reportZeroStreamSize = true;
    return device;
}
// Reading the input streams fails, so the device counts as no input.
Device unreadableStreams() {
    Device device = input();
    device.streamReadStatus = platform::audioHardwareUnspecifiedError;
    return device;
}
// Two buffers of zero channels give zero input channels, so the device is no input.
Device zeroChannelBuffers() {
    Device device = input(0);
    device.inputStreams->push_back({0});
    return device;
}
// A failed settable query leaves the mute uncontrollable, like a mute that cannot be set.
Device settableQueryFails() {
    Device device = input();
    device.settableStatus = platform::audioHardwareUnspecifiedError;
    return device;
}

// The EnumerationFails row sets audioHardwareNotRunningError and expects this text, so the status
// is printed as a decimal number equal to fourCharCode("stop").
const std::string enumerationFailed =
    "Microphone setup failed: device enumeration failed (" + std::to_string(platform::fourCharCode("stop")) + ")";

// AllWritesFailing throws and does not return counts, whereas one success among failures
// (PartialWriteFailure) returns 3, 2, 1. DeviceReadFails prints -50 as it is.
INSTANTIATE_TEST_SUITE_P(
    Devices, MuteTableTest,
    ::testing::Combine(::testing::Values(MuteCase{"NoDevices",
                                                  {},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  std::nullopt,
                                                  "No input microphones detected."},
                                         MuteCase{"OutputsOnly",
                                                  {outputOnly(), outputOnly()},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  std::nullopt,
                                                  "No input microphones detected."},
                                         MuteCase{"NotInputsByTheirStreams",
                                                  {zeroSizeStreams(), unreadableStreams(), zeroChannelBuffers()},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  std::nullopt,
                                                  "No input microphones detected."},
                                         MuteCase{"InputsWithoutSettableMute",
                                                  {input(1, false), input(2, true, false), settableQueryFails()},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  std::nullopt,
                                                  "Microphone mute control is unavailable on this Mac."},
                                         MuteCase{"AllUpdated",
                                                  {input(), outputOnly(), input(1)},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  MicrophoneMuteOutcome{2, 2, 0},
                                                  ""},
                                         MuteCase{"PartialWriteFailure",
                                                  {input(), failingWrite(), input(1)},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  MicrophoneMuteOutcome{3, 2, 1},
                                                  ""},
                                         MuteCase{"InputWithoutMuteCountsOnlyInTotal",
                                                  {input(), input(2, false)},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  MicrophoneMuteOutcome{2, 1, 0},
                                                  ""},
                                         MuteCase{"AllWritesFailing",
                                                  {failingWrite(), failingWrite()},
                                                  platform::audioNoErr,
                                                  platform::audioNoErr,
                                                  std::nullopt,
                                                  "Microphone mute could not be applied."},
                                         MuteCase{"EnumerationFails",
                                                  {input()},
                                                  platform::audioHardwareNotRunningError,
                                                  platform::audioNoErr,
                                                  std::nullopt,
                                                  enumerationFailed},
                                         MuteCase{"DeviceReadFails",
                                                  {input()},
                                                  platform::audioNoErr,
                                                  -50,
                                                  std::nullopt,
                                                  "Microphone setup failed: device read failed (-50)"}),
                       ::testing::Bool()),
    [](const auto& info) {
        // Names read as row plus action, for example NoDevicesMute.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Mute" : "Unmute");
    });

// A device that already holds the value counts as updated without a write; one whose value cannot
// be read is written as before.
struct HeldValueCase {
    const char* name;
    bool holdsValue;
    platform::AudioStatus readStatus;
    platform::AudioStatus writeStatus;
    bool written;
    MicrophoneMuteOutcome outcome;
};

// Device 2 always starts in the opposite state, so it is always written; device 1 is written only
// when it does not hold the value or its value cannot be read. Where the read fails and the write
// fails as well, the counts become 2, 1, 1.
TEST(MicrophoneControlTest, WritesOnlyDevicesThatDoNotHoldTheValue) {
    const platform::AudioStatus failing = platform::audioHardwareUnspecifiedError;
    for (const auto& row : std::vector<HeldValueCase>{
             {"already held", true, platform::audioNoErr, platform::audioNoErr, false, {2, 2, 0}},
             {"already held, writes would fail", true, platform::audioNoErr, failing, false, {2, 2, 0}},
             {"not held", false, platform::audioNoErr, platform::audioNoErr, true, {2, 2, 0}},
             {"unreadable", true, failing, platform::audioNoErr, true, {2, 2, 0}},
             {"unreadable, write fails", true, failing, failing, true, {2, 1, 1}},
         }) {
        for (const bool muted : {true, false}) {
            auto audio = std::make_shared<platform::InMemoryAudioHardware>();
            Device device = input();
            // holdsValue true sets device 1 to the requested value: muted true gives 1 and muted
            // false gives 0. holdsValue false sets the opposite.
            device.muted = row.holdsValue == muted ? 1 : 0;
            device.muteReadStatus = row.readStatus;
            device.writeStatus = row.writeStatus;
            Device other = input();
            other.muted = muted ? 0 : 1;
            audio->devices = {{1, device}, {2, other}};
            auto controller = controllerFor(audio);

            EXPECT_EQ(controller.setInputMute(muted), row.outcome) << row.name << " muted " << muted;
            std::vector<std::pair<platform::AudioObjectID, uint32_t>> expected;
            // Writes are expected in device order, with device 1 only when the row says it is
            // written.
            if (row.written) expected.emplace_back(1, muted ? 1 : 0);
            expected.emplace_back(2, muted ? 1 : 0);
            EXPECT_EQ(audio->writes, expected) << row.name << " muted " << muted;
        }
    }
}

TEST(MicrophoneControlTest, EnforceMuteSwallowsEveryFailureWithADebugLine) {
    auto audio = std::make_shared<platform::InMemoryAudioHardware>();
    audio->listSizeStatus = platform::audioHardwareNotRunningError;
    auto controller = controllerFor(audio);
    // The same failing enumeration is run with debug logging off and on; only the debug run may
    // leave a line.
    for (bool debug : {false, true}) {
        setHelperDebugLogging(debug);
        StderrCapture log;
        EXPECT_NO_THROW(controller.enforceMute());
        log.restore();
        // Turned off before the expectation, so a failing check cannot leave the global debug flag
        // on for later tests.
        setHelperDebugLogging(false);
        const std::vector<std::string> line = {"[VelunorHelper] microphone mute enforcement failed, ignored: " +
                                               enumerationFailed};
        EXPECT_EQ(log.lines(), debug ? line : std::vector<std::string>{}) << "debug=" << debug;
    }

    audio->listSizeStatus = platform::audioNoErr;
    audio->devices.emplace_back(1, input());
    // Once enumeration works, enforceMute mutes the input it finds.
    controller.enforceMute();
    EXPECT_EQ(audio->find(1)->muted, 1u);
}

// MARK: Stand-in host table

class StandinAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velunor-audio-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of pattern in place and creates the directory; the table
        // file is not created here.
        directory_ = ::mkdtemp(pattern.data());
        file_ = directory_ / "devices.json";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The temporary stream is flushed and closed at the end of its statement, before chmod sets
    // the mode; the default is 0644.
    void writeTable(const std::string& text, mode_t mode = 0644) {
        std::ofstream(file_) << text;
        ::chmod(file_.c_str(), mode);
    }
    nlohmann::json readTable() const {
        std::ifstream in(file_);
        return nlohmann::json::parse(in);
    }

    std::filesystem::path directory_;
    std::filesystem::path file_;
};

// Device 1 is a settable input, device 2 an input whose mute cannot be set, and device 3 has
// outputs only.
const char* const threeDevices = R"({"devices":[
  {"id":1,"name":"Built-in Microphone","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false},
  {"id":2,"name":"USB Microphone","inputChannels":2,"outputChannels":0,"hasMute":true,"settable":false,"muted":false},
  {"id":3,"name":"Speakers","inputChannels":0,"outputChannels":2,"hasMute":true,"settable":true,"muted":false}]})";

TEST_F(StandinAudioTest, MutesTheSettableInputsAndKeepsOwnerAndMode) {
    writeTable(threeDevices, 0640);
    auto controller = controllerFor(std::make_shared<platform::StandinAudioHardware>(file_));
    // Two inputs in total, one updated: the unsettable USB input is counted as neither updated nor
    // failed.
    EXPECT_EQ(controller.setInputMute(true), (MicrophoneMuteOutcome{2, 1, 0}));

    auto table = readTable();
    EXPECT_TRUE(table["devices"][0]["muted"].get<bool>());
    EXPECT_FALSE(table["devices"][1]["muted"].get<bool>());
    EXPECT_FALSE(table["devices"][2]["muted"].get<bool>());
    EXPECT_EQ(table["devices"][0]["name"], "Built-in Microphone");
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    // The rewrite keeps the file's 0640 mode and the effective uid as its owner.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    controller.setInputMute(false);
    EXPECT_FALSE(readTable()["devices"][0]["muted"].get<bool>());
    // Nothing but the table and its lock is left in the directory.
    std::set<std::string> names;
    // After two writes the directory may hold only the table and its lock, so no temporary file is
    // left behind.
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"devices.json", "devices.json.lock"}));
}

TEST_F(StandinAudioTest, ReadsMuteAsTheTableSays) {
    writeTable(threeDevices);
    platform::StandinAudioHardware hardware(file_);
    uint32_t value = 7;
    // value starts at 7 so that the read's overwrite with the table's false is visible.
    EXPECT_EQ(hardware.inputMute(1, value), platform::audioNoErr);
    EXPECT_EQ(value, 0u);
    // A device whose mute cannot be set is refused, and an unknown id gets a bad-object status.
    EXPECT_EQ(hardware.setInputMute(2, 1), platform::audioHardwareIllegalOperationError);
    EXPECT_EQ(hardware.setInputMute(9, 1), platform::audioHardwareBadObjectError);
}

TEST_F(StandinAudioTest, SettingTheValueADeviceHoldsWritesNothing) {
    writeTable(threeDevices);  // not the table's own encoding, so a rewrite would show
    // Reads the whole file as bytes, to compare the text before and after.
    const auto text = [&] {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto inode = [&] {
        struct stat info {};
        EXPECT_EQ(::stat(file_.c_str(), &info), 0);
        return info.st_ino;
    };
    const std::string before = text();
    const ino_t original = inode();
    platform::StandinAudioHardware hardware(file_);

    EXPECT_EQ(hardware.setInputMute(1, 0), platform::audioNoErr);
    // Refused even though 0 is already its value: the settable check applies before any comparison
    // of values.
    EXPECT_EQ(hardware.setInputMute(2, 0), platform::audioHardwareIllegalOperationError) << "still refused";
    EXPECT_EQ(inode(), original);
    EXPECT_EQ(text(), before);

    EXPECT_EQ(hardware.setInputMute(1, 1), platform::audioNoErr);
    // A real change replaces the file, so the inode differs, and the new table holds the value.
    EXPECT_NE(inode(), original);
    EXPECT_TRUE(readTable()["devices"][0]["muted"].get<bool>());
}

TEST_F(StandinAudioTest, MissingOrMalformedTableFailsTheEnumeration) {
    // Each text must fail enumeration: empty, no devices key, a device missing fields, a negative
    // id, muted set without a mute, and an unknown top-level key.
    for (
        const char* text :
        {"", "{}", R"({"devices":[{"id":1}]})",
         R"({"devices":[{"id":-1,"name":"x","inputChannels":1,"outputChannels":0,"hasMute":true,"settable":true,"muted":false}]})",
         R"({"devices":[{"id":1,"name":"x","inputChannels":1,"outputChannels":0,"hasMute":false,"settable":true,"muted":true}]})",
         R"({"devices":[],"extra":1})"}) {
        writeTable(text);
        auto controller = controllerFor(std::make_shared<platform::StandinAudioHardware>(file_));
        try {
            controller.setInputMute(true);
            FAIL() << "accepted: " << text;
        } catch (const MicrophoneControlError& error) {
            EXPECT_EQ(std::string(error.what()), enumerationFailed) << text;
        }
    }
    std::filesystem::remove(file_);
    auto controller = controllerFor(std::make_shared<platform::StandinAudioHardware>(file_));
    // A table file that does not exist also fails; only the exception type is checked.
    EXPECT_THROW(controller.setInputMute(true), MicrophoneControlError);
}

TEST_F(StandinAudioTest, TableComesFromTheStandinHostOfTheEnvironment) {
    // Skipped unless the test runs as root.
    VELUNOR_REQUIRE_ROOT("a stand-in host counts only where root alone could have placed it");
    ::setenv(platform::standinHostVariable, directory_.c_str(), 1);
    // An absolute host directory gives <host>/audio/devices.json.
    EXPECT_EQ(platform::StandinAudioHardware::tableFileFromEnvironment(), directory_ / "audio" / "devices.json");
    ::setenv(platform::standinHostVariable, "relative/host", 1);
    // A relative host path gives an empty path, as does an unset variable below.
    EXPECT_EQ(platform::StandinAudioHardware::tableFileFromEnvironment(), std::filesystem::path());
    ::unsetenv(platform::standinHostVariable);
    EXPECT_EQ(platform::StandinAudioHardware::tableFileFromEnvironment(), std::filesystem::path());
}

}  // namespace
}  // namespace velunor::testing
