#include "platform/audio_hardware.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/unique_fd.h"

namespace velunor::platform {

// ---------------------------------------------------------------------------------------------
// In memory

InMemoryAudioHardware::Device* InMemoryAudioHardware::find(AudioObjectID id) {
    for (auto& [deviceID, device] : devices) {
        if (deviceID == id) return &device;
    }
    return nullptr;
}

AudioStatus InMemoryAudioHardware::deviceListDataSize(uint32_t& size) {
    if (listSizeStatus != audioNoErr) return listSizeStatus;
    size = static_cast<uint32_t>(devices.size()) * audioObjectIDSize;
    return audioNoErr;
}

AudioStatus InMemoryAudioHardware::deviceList(uint32_t capacity, std::vector<AudioObjectID>& ids) {
    if (listReadStatus != audioNoErr) return listReadStatus;
    ids.clear();
    for (const auto& entry : devices) {
        if (ids.size() >= capacity) break;
        ids.push_back(entry.first);
    }
    return audioNoErr;
}

bool InMemoryAudioHardware::hasProperty(AudioObjectID id, AudioDeviceProperty property) {
    const Device* device = find(id);
    if (device == nullptr) return false;
    return property == AudioDeviceProperty::inputMute ? device->hasMute : device->inputStreams.has_value();
}

AudioStatus InMemoryAudioHardware::propertyDataSize(AudioObjectID id, AudioDeviceProperty property, uint32_t& size) {
    Device* device = find(id);
    if (device == nullptr) return audioHardwareBadObjectError;
    if (!hasProperty(id, property)) return audioHardwareUnknownPropertyError;
    if (property == AudioDeviceProperty::inputMute) {
        size = 4;
        return audioNoErr;
    }
    if (device->streamSizeStatus != audioNoErr) return device->streamSizeStatus;
    size = device->reportZeroStreamSize ? 0 : streamConfigurationSize(device->inputStreams->size());
    return audioNoErr;
}

AudioStatus InMemoryAudioHardware::isPropertySettable(AudioObjectID id, AudioDeviceProperty property, bool& settable) {
    Device* device = find(id);
    if (device == nullptr) return audioHardwareBadObjectError;
    if (!hasProperty(id, property)) return audioHardwareUnknownPropertyError;
    if (property == AudioDeviceProperty::inputMute) {
        if (device->settableStatus != audioNoErr) return device->settableStatus;
        settable = device->settable;
    } else {
        settable = false;
    }
    return audioNoErr;
}

AudioStatus InMemoryAudioHardware::inputStreamConfiguration(AudioObjectID id, uint32_t,
                                                            std::vector<AudioStreamBuffer>& buffers) {
    Device* device = find(id);
    if (device == nullptr) return audioHardwareBadObjectError;
    if (!device->inputStreams) return audioHardwareUnknownPropertyError;
    if (device->streamReadStatus != audioNoErr) return device->streamReadStatus;
    buffers = *device->inputStreams;
    return audioNoErr;
}

AudioStatus InMemoryAudioHardware::inputMute(AudioObjectID id, uint32_t& value) {
    Device* device = find(id);
    if (device == nullptr) return audioHardwareBadObjectError;
    if (!device->hasMute) return audioHardwareUnknownPropertyError;
    value = device->muted;
    return audioNoErr;
}

AudioStatus InMemoryAudioHardware::setInputMute(AudioObjectID id, uint32_t value) {
    writes.emplace_back(id, value);
    Device* device = find(id);
    if (device == nullptr) return audioHardwareBadObjectError;
    if (!device->hasMute || !device->settable) return audioHardwareIllegalOperationError;
    if (device->writeStatus != audioNoErr) return device->writeStatus;
    device->muted = value;
    return audioNoErr;
}

// ---------------------------------------------------------------------------------------------
// Stand-in host table

namespace {

constexpr std::size_t maxTableBytes = 1 << 20;
constexpr auto lockWaitLimit = std::chrono::seconds(2);

struct TableDevice {
    uint32_t id = 0;
    uint32_t inputChannels = 0;
    bool hasMute = false;
    bool settable = false;
    bool muted = false;
};

std::optional<std::string> readCapped(const std::filesystem::path& file, struct stat* info) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maxTableBytes)) {
        return std::nullopt;
    }
    std::string contents;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > maxTableBytes) return std::nullopt;
    }
    if (info != nullptr) *info = st;
    return contents;
}

bool readUnsigned(const nlohmann::json& value, uint32_t& out) {
    if (!value.is_number_unsigned()) return false;
    auto number = value.get<uint64_t>();
    if (number > UINT32_MAX) return false;
    out = static_cast<uint32_t>(number);
    return true;
}

// The table's own strict reading: every key present with its type, nothing else, ids unique.
std::optional<nlohmann::json> parseTable(const std::string& text, std::vector<TableDevice>& devices) {
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object() || root.size() != 1 || !root.contains("devices") ||
        !root["devices"].is_array()) {
        return std::nullopt;
    }
    static const std::set<std::string> keys = {"id",      "name",     "inputChannels", "outputChannels",
                                               "hasMute", "settable", "muted"};
    std::set<uint32_t> seen;
    devices.clear();
    for (const auto& entry : root["devices"]) {
        if (!entry.is_object() || entry.size() != keys.size()) return std::nullopt;
        for (const auto& item : entry.items()) {
            if (!keys.contains(item.key())) return std::nullopt;
        }
        TableDevice device;
        uint32_t outputChannels = 0;
        if (!readUnsigned(entry["id"], device.id) || !readUnsigned(entry["inputChannels"], device.inputChannels) ||
            !readUnsigned(entry["outputChannels"], outputChannels) || !entry["name"].is_string() ||
            !entry["hasMute"].is_boolean() || !entry["settable"].is_boolean() || !entry["muted"].is_boolean()) {
            return std::nullopt;
        }
        device.hasMute = entry["hasMute"].get<bool>();
        device.settable = entry["settable"].get<bool>();
        device.muted = entry["muted"].get<bool>();
        if ((device.muted && !device.hasMute) || !seen.insert(device.id).second) return std::nullopt;
        devices.push_back(device);
    }
    return root;
}

std::optional<std::vector<TableDevice>> loadTable(const std::filesystem::path& file) {
    auto text = readCapped(file, nullptr);
    if (!text) return std::nullopt;
    std::vector<TableDevice> devices;
    if (!parseTable(*text, devices)) return std::nullopt;
    return devices;
}

std::optional<TableDevice> loadDevice(const std::filesystem::path& file, AudioObjectID id, AudioStatus& status) {
    auto devices = loadTable(file);
    if (!devices) {
        status = audioHardwareNotRunningError;
        return std::nullopt;
    }
    for (const auto& device : *devices) {
        if (device.id == id) {
            status = audioNoErr;
            return device;
        }
    }
    status = audioHardwareBadObjectError;
    return std::nullopt;
}

// Exclusive lock on "<file>.lock", the stand-in host's writers' lock; waits at most lockWaitLimit.
std::optional<UniqueFd> lockTable(const std::filesystem::path& file) {
    std::filesystem::path lockPath = file;
    lockPath += ".lock";
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + lockWaitLimit;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Temporary file beside the table, the table's owner and mode, fsync, rename, fsync of the directory.
bool replaceTable(const std::filesystem::path& file, const std::string& text, const struct stat& original) {
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (raw < 0) return false;
    UniqueFd fd(raw);
    bool ok = writeAll(fd.get(), text) && ::fchown(fd.get(), original.st_uid, original.st_gid) == 0 &&
              ::fchmod(fd.get(), original.st_mode & 07777) == 0 && ::fsync(fd.get()) == 0 &&
              ::rename(pattern.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(pattern.c_str());
        return false;
    }
    UniqueFd directory(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
    return true;
}

}  // namespace

StandinAudioHardware::StandinAudioHardware(std::filesystem::path tableFile) : tableFile_(std::move(tableFile)) {}

std::filesystem::path StandinAudioHardware::tableFileFromEnvironment() {
    const char* host = std::getenv("VELUNOR_STANDIN_HOST");
    if (host == nullptr || host[0] != '/') return {};
    return std::filesystem::path(host) / "audio" / "devices.json";
}

AudioStatus StandinAudioHardware::deviceListDataSize(uint32_t& size) {
    auto devices = loadTable(tableFile_);
    if (!devices) return audioHardwareNotRunningError;
    size = static_cast<uint32_t>(devices->size()) * audioObjectIDSize;
    return audioNoErr;
}

AudioStatus StandinAudioHardware::deviceList(uint32_t capacity, std::vector<AudioObjectID>& ids) {
    auto devices = loadTable(tableFile_);
    if (!devices) return audioHardwareNotRunningError;
    ids.clear();
    for (const auto& device : *devices) {
        if (ids.size() >= capacity) break;
        ids.push_back(device.id);
    }
    return audioNoErr;
}

bool StandinAudioHardware::hasProperty(AudioObjectID id, AudioDeviceProperty property) {
    AudioStatus status = audioNoErr;
    auto device = loadDevice(tableFile_, id, status);
    if (!device) return false;
    // Every device has an input stream configuration, possibly without buffers.
    return property == AudioDeviceProperty::inputStreamConfiguration || device->hasMute;
}

AudioStatus StandinAudioHardware::propertyDataSize(AudioObjectID id, AudioDeviceProperty property, uint32_t& size) {
    AudioStatus status = audioNoErr;
    auto device = loadDevice(tableFile_, id, status);
    if (!device) return status;
    if (property == AudioDeviceProperty::inputMute) {
        if (!device->hasMute) return audioHardwareUnknownPropertyError;
        size = 4;
    } else {
        size = streamConfigurationSize(device->inputChannels > 0 ? 1 : 0);
    }
    return audioNoErr;
}

AudioStatus StandinAudioHardware::isPropertySettable(AudioObjectID id, AudioDeviceProperty property, bool& settable) {
    AudioStatus status = audioNoErr;
    auto device = loadDevice(tableFile_, id, status);
    if (!device) return status;
    if (property == AudioDeviceProperty::inputMute) {
        if (!device->hasMute) return audioHardwareUnknownPropertyError;
        settable = device->settable;
    } else {
        settable = false;
    }
    return audioNoErr;
}

AudioStatus StandinAudioHardware::inputStreamConfiguration(AudioObjectID id, uint32_t size,
                                                           std::vector<AudioStreamBuffer>& buffers) {
    AudioStatus status = audioNoErr;
    auto device = loadDevice(tableFile_, id, status);
    if (!device) return status;
    const std::size_t count = device->inputChannels > 0 ? 1 : 0;
    if (size < streamConfigurationSize(count)) return audioHardwareIllegalOperationError;  // buffer too small
    buffers.clear();
    if (count == 1) buffers.push_back({device->inputChannels});
    return audioNoErr;
}

AudioStatus StandinAudioHardware::inputMute(AudioObjectID id, uint32_t& value) {
    AudioStatus status = audioNoErr;
    auto device = loadDevice(tableFile_, id, status);
    if (!device) return status;
    if (!device->hasMute) return audioHardwareUnknownPropertyError;
    value = device->muted ? 1 : 0;
    return audioNoErr;
}

AudioStatus StandinAudioHardware::setInputMute(AudioObjectID id, uint32_t value) {
    auto lock = lockTable(tableFile_);
    if (!lock) return audioHardwareUnspecifiedError;
    struct stat original {};
    auto text = readCapped(tableFile_, &original);
    if (!text) return audioHardwareNotRunningError;
    std::vector<TableDevice> devices;
    auto root = parseTable(*text, devices);
    if (!root) return audioHardwareNotRunningError;
    for (auto& entry : (*root)["devices"]) {
        if (entry["id"].get<uint32_t>() != id) continue;
        if (!entry["hasMute"].get<bool>() || !entry["settable"].get<bool>()) return audioHardwareIllegalOperationError;
        entry["muted"] = value != 0;
        const std::string encoded = root->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        return replaceTable(tableFile_, encoded, original) ? audioNoErr : audioHardwareUnspecifiedError;
    }
    return audioHardwareBadObjectError;
}

std::shared_ptr<AudioHardware> makeSystemAudioHardware() {
    return std::make_shared<StandinAudioHardware>(StandinAudioHardware::tableFileFromEnvironment());
}

}  // namespace velunor::platform
