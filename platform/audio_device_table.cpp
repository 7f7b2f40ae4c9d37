/*
 * Reads, checks, encodes and rewrites the JSON table that stands in for audio hardware. Text goes
 * through decodeAudioDeviceTable, which parses with a depth bound, decodes each device strictly in
 * decodeDevice and then runs validateAudioDeviceTable. The encoder writes the same seven keys, so
 * its output decodes again. updateAudioDeviceTable takes the lock file first, then stats, reads,
 * lets the caller change, validates and rewrites the table, keeping the lock until it returns.
 */
#include "platform/audio_device_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "platform/bounded_json.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace velunor::platform {
namespace {

using nlohmann::json;

// The read cap for the table file: 1 << 20 = 1048576 bytes, handed to readFileCapped.
constexpr std::size_t kMaxTableBytes = 1 << 20;

// decodeDevice checks this set both ways: a device may hold no key outside it and must hold every
// key in it.
const std::set<std::string, std::less<>> kDeviceKeys = {"id",      "name",     "inputChannels", "outputChannels",
                                                        "hasMute", "settable", "muted"};

// Callers must have checked that `key` is present, since at() throws otherwise. Accepts an integer
// from 0 to UINT32_MAX whether nlohmann holds it as unsigned or as signed. 1.5, -1 and 4294967296
// all fail.
bool readUnsigned(const json& object, const char* key, std::uint32_t& out, std::string& error) {
    const json& value = object.at(key);
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX) {
        out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return true;
    }
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= UINT32_MAX) {
        out = static_cast<std::uint32_t>(value.get<std::int64_t>());
        return true;
    }
    error = std::string("\"") + key + "\" must be a whole number from 0 to 4294967295";
    return false;
}

bool readBool(const json& object, const char* key, bool& out, std::string& error) {
    const json& value = object.at(key);
    if (!value.is_boolean()) {
        error = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    out = value.get<bool>();
    return true;
}

// Unknown keys are checked before missing ones, so an object with both reports the unknown key.
// The field checks then run name, id, inputChannels, outputChannels, hasMute, settable, muted, and
// the first failure sets `error`.
std::optional<AudioDevice> decodeDevice(const json& object, std::string& error) {
    if (!object.is_object()) {
        error = "a device must be a JSON object";
        return std::nullopt;
    }
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (!kDeviceKeys.contains(key)) {
            error = "unknown device key \"" + key + "\"";
            return std::nullopt;
        }
    }
    for (const auto& key : kDeviceKeys) {
        if (!object.contains(key)) {
            error = "device key \"" + key + "\" is missing";
            return std::nullopt;
        }
    }
    AudioDevice device;
    if (!object.at("name").is_string()) {
        error = "\"name\" must be a string";
        return std::nullopt;
    }
    device.name = object.at("name").get<std::string>();
    if (!readUnsigned(object, "id", device.id, error) ||
        !readUnsigned(object, "inputChannels", device.inputChannels, error) ||
        !readUnsigned(object, "outputChannels", device.outputChannels, error) ||
        !readBool(object, "hasMute", device.hasMute, error) || !readBool(object, "settable", device.settable, error) ||
        !readBool(object, "muted", device.muted, error)) {
        return std::nullopt;
    }
    return device;
}

// An exclusive lock on "<file>.lock", held while the descriptor lives; waits at most audioTableLockWait.
std::optional<UniqueFd> lockTable(const std::filesystem::path& file, std::string& error) {
    const std::string lockPath = file.string() + ".lock";
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link. O_CREAT creates the
    // file on first use with 0644 less the umask.
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + audioTableLockWait;
    // Polls a non-blocking flock every 10 ms, so a stuck holder costs at most audioTableLockWait
    // (2 s, about 200 tries). EINTR retries. Any error other than contention ends the wait at
    // once.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = "cannot lock " + lockPath + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "cannot lock " + lockPath + ": another writer holds it";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lock goes with the descriptor and is released when the caller's UniqueFd closes it.
    return fd;
}

// Turns std::system_error, including std::filesystem::filesystem_error, which derives from it,
// into `error`. Other exception types still propagate.
bool replaceTable(const std::filesystem::path& file, const std::string& text, const ReplaceOptions& options,
                  std::string& error) {
    try {
        replaceFileAtomically(file, text, options);
        return true;
    } catch (const std::system_error& failure) {
        error = failure.what();
        return false;
    }
}

}  // namespace

AudioDevice* AudioDeviceTable::find(std::uint32_t id) {
    for (auto& device : devices) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

const AudioDevice* AudioDeviceTable::find(std::uint32_t id) const {
    // Reuses the non-const search, which modifies nothing, and hands the pointer back as const. It
    // returns the first match, and a validated table has at most one.
    return const_cast<AudioDeviceTable*>(this)->find(id);
}

std::filesystem::path audioDeviceTablePath(const std::filesystem::path& hostDirectory) {
    return hostDirectory / "audio" / "devices.json";
}

AudioDeviceTable defaultAudioDeviceTable() {
    // Fields follow AudioDevice order: id, name, inputChannels, outputChannels, hasMute, settable,
    // muted. For example, id 2 is a two-channel input with a settable mute, and id 3 has only two
    // output channels.
    return AudioDeviceTable{{
        {1, "Built-in Microphone", 1, 0, true, true, false},
        {2, "USB Microphone", 2, 0, true, true, false},
        {3, "Built-in Output", 0, 2, true, true, false},
    }};
}

// Returns the first problem in device order. For each device, the duplicate-id check comes before
// the name and mute checks. An empty table is valid.
std::string validateAudioDeviceTable(const AudioDeviceTable& table) {
    std::set<std::uint32_t> ids;
    for (const auto& device : table.devices) {
        if (!ids.insert(device.id).second) return "device id " + std::to_string(device.id) + " is used twice";
        if (device.name.empty()) return "device " + std::to_string(device.id) + " has an empty name";
        if (device.muted && !device.hasMute) {
            return "device " + std::to_string(device.id) + " is muted but has no mute control";
        }
    }
    return {};
}

// Rejections come in this order: too deep, not JSON, wrong top-level shape, the first bad device
// by zero-based index ("device 0: ..."), then the table rules. An empty "devices" array gives an
// empty table.
std::optional<AudioDeviceTable> decodeAudioDeviceTable(std::string_view text, std::string& error) {
    auto parsed = parseBoundedJSON(text);
    if (parsed.failure == BoundedJSON::Failure::tooDeep) {
        error = "the device table has " + tooDeepJSONDescription();
        return std::nullopt;
    }
    if (!parsed.value) {
        error = "the device table is not valid JSON";
        return std::nullopt;
    }
    json root = std::move(*parsed.value);
    if (!root.is_object() || root.size() != 1 || !root.contains("devices") || !root.at("devices").is_array()) {
        error = "the device table must be an object with exactly one key, \"devices\", holding an array";
        return std::nullopt;
    }
    AudioDeviceTable table;
    std::size_t index = 0;
    for (const auto& entry : root.at("devices")) {
        std::string why;
        auto device = decodeDevice(entry, why);
        if (!device) {
            error = "device " + std::to_string(index) + ": " + why;
            return std::nullopt;
        }
        table.devices.push_back(std::move(*device));
        ++index;
    }
    if (std::string why = validateAudioDeviceTable(table); !why.empty()) {
        error = why;
        return std::nullopt;
    }
    return table;
}

std::string encodeAudioDeviceTable(const AudioDeviceTable& table) {
    json devices = json::array();
    for (const auto& device : table.devices) {
        devices.push_back(json{{"id", device.id},
                               {"name", device.name},
                               {"inputChannels", device.inputChannels},
                               {"outputChannels", device.outputChannels},
                               {"hasMute", device.hasMute},
                               {"settable", device.settable},
                               {"muted", device.muted}});
    }
    // nlohmann's default object keeps its keys sorted, which sets the key order. ensure_ascii
    // false keeps names as UTF-8, and error_handler_t::replace substitutes U+FFFD for invalid
    // bytes instead of throwing.
    return json{{"devices", devices}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<AudioDeviceTable> readAudioDeviceTable(const std::filesystem::path& file, std::string& error) {
    // readFileCapped's own message is kept as it sets it. Only decode errors get the path
    // prefixed.
    auto text = readFileCapped(file, kMaxTableBytes, error);
    if (!text) return std::nullopt;
    std::string why;
    auto table = decodeAudioDeviceTable(*text, why);
    if (!table) error = file.string() + ": " + why;
    return table;
}

bool writeAudioDeviceTable(const std::filesystem::path& file, const AudioDeviceTable& table, std::string& error) {
    // Validation comes before encoding, so an invalid table never reaches the file. The mode is
    // ReplaceOptions' default.
    if (std::string why = validateAudioDeviceTable(table); !why.empty()) {
        error = "refusing to write an invalid device table: " + why;
        return false;
    }
    ReplaceOptions options;
    options.owner = rootOwnerWhenRoot();
    return replaceTable(file, encodeAudioDeviceTable(table), options, error);
}

AudioTableUpdate updateAudioDeviceTable(const std::filesystem::path& file, const AudioTableChange& change,
                                        std::string& error) {
    // The lock is taken before anything is read, so two updaters cannot both read the same old
    // table and lose a change. `lock` lives past the write.
    const auto lock = lockTable(file, error);
    if (!lock) return AudioTableUpdate::lockFailed;
    struct stat info {};
    // stat follows symbolic links. It captures the owner and mode that the rewrite keeps. A
    // missing table counts as unreadable and is not created.
    if (::stat(file.c_str(), &info) != 0) {
        error = "cannot open " + file.string() + ": " + std::strerror(errno);
        return AudioTableUpdate::unreadable;
    }
    auto table = readAudioDeviceTable(file, error);
    if (!table) return AudioTableUpdate::unreadable;
    const AudioDeviceTable before = *table;
    // A refused change may have edited *table, but nothing is written.
    if (!change(*table, error)) return AudioTableUpdate::changeRefused;
    // A value the table already holds costs no rewrite: the daemon re-applies its mute every few
    // seconds for as long as it is in force.
    if (*table == before) return AudioTableUpdate::updated;
    // Validated again because the callback can break a rule the decoded table kept, such as muting
    // a device that has no mute control.
    if (std::string why = validateAudioDeviceTable(*table); !why.empty()) {
        error = "refusing to write an invalid device table: " + why;
        return AudioTableUpdate::changeRefused;
    }
    ReplaceOptions options;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits:
    // st_mode 0100644 gives 0644.
    options.mode = info.st_mode & 07777;
    options.owner = FileOwner{info.st_uid, info.st_gid};
    return replaceTable(file, encodeAudioDeviceTable(*table), options, error) ? AudioTableUpdate::updated
                                                                              : AudioTableUpdate::writeFailed;
}

// Changes only the table in memory, and leaves it untouched on failure.
bool setAudioDeviceMuted(AudioDeviceTable& table, std::uint32_t id, bool muted, std::string& error) {
    AudioDevice* device = table.find(id);
    if (device == nullptr) {
        error = "no audio device with id " + std::to_string(id);
        return false;
    }
    if (!device->hasMute) {
        error = "audio device " + std::to_string(id) + " (" + device->name + ") has no mute control";
        return false;
    }
    device->muted = muted;
    return true;
}

}  // namespace velunor::platform
