// The audio hardware as the daemon's microphone control sees it: a list of device objects, each
// with an input stream configuration (buffers and their channel counts) and an input mute that may
// be settable. Every call answers a status code like the audio HAL it stands for, so the codes reach
// the same messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velunor::platform {

using AudioObjectID = uint32_t;
using AudioStatus = int32_t;

constexpr AudioStatus audioNoErr = 0;

// Four-character status codes as the HAL defines them.
constexpr AudioStatus fourCharCode(const char (&code)[5]) {
    return static_cast<AudioStatus>((static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
                                    (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
                                    (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
                                    static_cast<uint32_t>(static_cast<unsigned char>(code[3])));
}
constexpr AudioStatus audioHardwareNotRunningError = fourCharCode("stop");
constexpr AudioStatus audioHardwareUnspecifiedError = fourCharCode("what");
constexpr AudioStatus audioHardwareUnknownPropertyError = fourCharCode("who?");
constexpr AudioStatus audioHardwareBadObjectError = fourCharCode("!obj");
constexpr AudioStatus audioHardwareIllegalOperationError = fourCharCode("nope");

// The device-level properties the microphone control touches, all in the input scope.
enum class AudioDeviceProperty { inputStreamConfiguration, inputMute };

// One buffer of an input stream configuration.
struct AudioStreamBuffer {
    uint32_t numberChannels = 0;
};

// Byte sizes as the HAL reports them: 4 per device id; a stream configuration is a 4-byte buffer
// count plus 16 bytes per buffer (8 when it lists none).
constexpr uint32_t audioObjectIDSize = 4;
constexpr uint32_t streamConfigurationSize(std::size_t bufferCount) {
    return bufferCount == 0 ? 8u : static_cast<uint32_t>(8 + 16 * bufferCount);
}

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // Size in bytes of the system object's device list.
    virtual AudioStatus deviceListDataSize(uint32_t& size) = 0;
    // Reads at most capacity ids into ids (resized to what was read).
    virtual AudioStatus deviceList(uint32_t capacity, std::vector<AudioObjectID>& ids) = 0;

    virtual bool hasProperty(AudioObjectID device, AudioDeviceProperty property) = 0;
    virtual AudioStatus propertyDataSize(AudioObjectID device, AudioDeviceProperty property, uint32_t& size) = 0;
    virtual AudioStatus isPropertySettable(AudioObjectID device, AudioDeviceProperty property, bool& settable) = 0;

    // Reads the input stream configuration into a buffer of size bytes.
    virtual AudioStatus inputStreamConfiguration(AudioObjectID device, uint32_t size,
                                                 std::vector<AudioStreamBuffer>& buffers) = 0;
    // 1 muted, 0 unmuted.
    virtual AudioStatus inputMute(AudioObjectID device, uint32_t& value) = 0;
    virtual AudioStatus setInputMute(AudioObjectID device, uint32_t value) = 0;

    // The hardware as one pass over every device sees it. A pass asks several properties of each
    // device; where every answer costs a read of its own, one reading taken now answers them all,
    // while writes still reach the hardware. None: this hardware answers every call afresh.
    virtual std::unique_ptr<AudioHardware> pinnedForPass() { return nullptr; }
};

// Devices held in memory, with failures that can be scripted per call.
class InMemoryAudioHardware final : public AudioHardware {
public:
    struct Device {
        std::optional<std::vector<AudioStreamBuffer>> inputStreams;  // none: no input stream property
        bool hasMute = false;
        bool settable = false;
        uint32_t muted = 0;
        // Scripted failures (audioNoErr: none).
        AudioStatus streamSizeStatus = audioNoErr;
        AudioStatus streamReadStatus = audioNoErr;
        bool reportZeroStreamSize = false;
        AudioStatus settableStatus = audioNoErr;
        AudioStatus muteReadStatus = audioNoErr;
        AudioStatus writeStatus = audioNoErr;
    };

    // Devices in list order.
    std::vector<std::pair<AudioObjectID, Device>> devices;
    AudioStatus listSizeStatus = audioNoErr;
    AudioStatus listReadStatus = audioNoErr;
    // Every setInputMute call, in order.
    std::vector<std::pair<AudioObjectID, uint32_t>> writes;

    Device* find(AudioObjectID id);

    AudioStatus deviceListDataSize(uint32_t& size) override;
    AudioStatus deviceList(uint32_t capacity, std::vector<AudioObjectID>& ids) override;
    bool hasProperty(AudioObjectID device, AudioDeviceProperty property) override;
    AudioStatus propertyDataSize(AudioObjectID device, AudioDeviceProperty property, uint32_t& size) override;
    AudioStatus isPropertySettable(AudioObjectID device, AudioDeviceProperty property, bool& settable) override;
    AudioStatus inputStreamConfiguration(AudioObjectID device, uint32_t size,
                                         std::vector<AudioStreamBuffer>& buffers) override;
    AudioStatus inputMute(AudioObjectID device, uint32_t& value) override;
    AudioStatus setInputMute(AudioObjectID device, uint32_t value) override;
};

struct AudioDevice;

// The stand-in host's device table, <host>/audio/devices.json. Every call reads the table afresh (a
// pinned copy answers from the one reading it was made with); a mute write is a read-modify-write
// under an exclusive lock on "<file>.lock" and replaces the file atomically, keeping its owner and
// mode, and writes nothing when the device already holds the value. A table that is missing,
// unreadable or malformed makes the device list fail with audioHardwareNotRunningError; a device
// that vanished answers audioHardwareBadObjectError; a write that cannot be completed answers
// audioHardwareUnspecifiedError.
class StandinAudioHardware final : public AudioHardware {
public:
    explicit StandinAudioHardware(std::filesystem::path tableFile);

    // The table of the stand-in host named by VELUNOR_STANDIN_HOST (an absolute path); without it, an
    // empty path (so every pass fails to enumerate).
    static std::filesystem::path tableFileFromEnvironment();

    const std::filesystem::path& tableFile() const { return tableFile_; }

    AudioStatus deviceListDataSize(uint32_t& size) override;
    AudioStatus deviceList(uint32_t capacity, std::vector<AudioObjectID>& ids) override;
    bool hasProperty(AudioObjectID device, AudioDeviceProperty property) override;
    AudioStatus propertyDataSize(AudioObjectID device, AudioDeviceProperty property, uint32_t& size) override;
    AudioStatus isPropertySettable(AudioObjectID device, AudioDeviceProperty property, bool& settable) override;
    AudioStatus inputStreamConfiguration(AudioObjectID device, uint32_t size,
                                         std::vector<AudioStreamBuffer>& buffers) override;
    AudioStatus inputMute(AudioObjectID device, uint32_t& value) override;
    AudioStatus setInputMute(AudioObjectID device, uint32_t value) override;
    std::unique_ptr<AudioHardware> pinnedForPass() override;

private:
    // The devices as pinned, or as the table holds them now; none when it cannot be read.
    std::optional<std::vector<AudioDevice>> devices() const;
    std::optional<AudioDevice> device(AudioObjectID id, AudioStatus& status) const;

    std::filesystem::path tableFile_;
    bool pinned_ = false;
    std::shared_ptr<std::vector<AudioDevice>> pinnedDevices_;  // pinned: empty when the table was unreadable
};

// The hardware the daemon uses on this platform: the stand-in host's table.
std::shared_ptr<AudioHardware> makeSystemAudioHardware();

}  // namespace velunor::platform
