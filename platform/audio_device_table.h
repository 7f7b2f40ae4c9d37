// The stand-in host's audio devices: one JSON file, <host>/audio/devices.json, that plays the part of
// the audio hardware. The daemon's audio seam and `velunor-standin audio` both go through this API.
//
//   {"devices":[{"id":1,"name":"Built-in Microphone","inputChannels":1,"outputChannels":0,
//                "hasMute":true,"settable":true,"muted":false}, ...]}
//
// Decoding is strict: every key above is required with exactly that type, unknown keys, duplicate ids,
// negative or fractional numbers and a muted device without mute are rejected. Nothing here throws.
// The file is replaced atomically; read-modify-write goes through updateAudioDeviceTable(), which
// serialises writers with an exclusive lock on "<file>.lock".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::platform {

struct AudioDevice {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    bool hasMute = false;   // the device has an input mute control
    bool settable = false;  // software may write that control
    bool muted = false;

    bool isInput() const { return inputChannels > 0; }
    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

struct AudioDeviceTable {
    std::vector<AudioDevice> devices;

    AudioDevice* find(std::uint32_t id);
    const AudioDevice* find(std::uint32_t id) const;
    friend bool operator==(const AudioDeviceTable&, const AudioDeviceTable&) = default;
};

// <host>/audio/devices.json
std::filesystem::path audioDeviceTablePath(const std::filesystem::path& hostDirectory);

// A built-in microphone, a USB microphone and an output-only device.
AudioDeviceTable defaultAudioDeviceTable();

// Empty when the table is sound, else why not (duplicate id, muted without mute control, empty name).
std::string validateAudioDeviceTable(const AudioDeviceTable& table);

std::optional<AudioDeviceTable> decodeAudioDeviceTable(std::string_view json, std::string& error);
// Sorted keys, two-space indentation, a final line feed; invalid UTF-8 in names is replaced.
std::string encodeAudioDeviceTable(const AudioDeviceTable& table);

std::optional<AudioDeviceTable> readAudioDeviceTable(const std::filesystem::path& file, std::string& error);
// A new table: owner 0:0 when written as root, mode 0644. Refuses an invalid table; never leaves a
// partly written file.
bool writeAudioDeviceTable(const std::filesystem::path& file, const AudioDeviceTable& table, std::string& error);

// Reads the table, lets `change` edit it and writes it back with the file's owner and mode, all under
// the table's lock (waited for at most audioTableLockWait). `change` returns false (setting its
// message) to leave the file as it was; a change that leaves the table as it was writes nothing.
inline constexpr std::chrono::seconds audioTableLockWait{2};
using AudioTableChange = std::function<bool(AudioDeviceTable& table, std::string& error)>;
enum class AudioTableUpdate { updated, lockFailed, unreadable, changeRefused, writeFailed };
AudioTableUpdate updateAudioDeviceTable(const std::filesystem::path& file, const AudioTableChange& change,
                                        std::string& error);

// Sets the mute of one device; fails for an unknown id or a device without mute control.
bool setAudioDeviceMuted(AudioDeviceTable& table, std::uint32_t id, bool muted, std::string& error);

}  // namespace velunor::platform
