#include "platform/audio_hardware.h"

#include <string>
#include <utility>

#include "platform/audio_device_table.h"
#include "platform/standin_host.h"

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
    // The result is in bytes, not a count: 3 devices give 3 * audioObjectIDSize.
    size = static_cast<uint32_t>(devices.size()) * audioObjectIDSize;
    return audioNoErr;
}

AudioStatus InMemoryAudioHardware::deviceList(uint32_t capacity, std::vector<AudioObjectID>& ids) {
    if (listReadStatus != audioNoErr) return listReadStatus;
    ids.clear();
    for (const auto& entry : devices) {
        // `capacity` is compared with the number of ids, so it counts entries. Devices beyond it
        // are dropped without error.
        if (ids.size() >= capacity) break;
        ids.push_back(entry.first);
    }
    return audioNoErr;
}

bool InMemoryAudioHardware::hasProperty(AudioObjectID id, AudioDeviceProperty property) {
    const Device* device = find(id);
    if (device == nullptr) return false;
    // Any property other than inputMute is taken as the stream configuration. It is present
    // whenever inputStreams holds a value, even an empty vector.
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
    // reportZeroStreamSize makes the size 0 even though inputStreams holds buffers.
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

// The size argument is ignored, and the buffers are copied whole.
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
    if (device->muteReadStatus != audioNoErr) return device->muteReadStatus;
    value = device->muted;
    return audioNoErr;
}

AudioStatus InMemoryAudioHardware::setInputMute(AudioObjectID id, uint32_t value) {
    // Logged before any check, so failed attempts (unknown id, no mute, forced writeStatus) also
    // appear in `writes`.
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

StandinAudioHardware::StandinAudioHardware(std::filesystem::path tableFile) : tableFile_(std::move(tableFile)) {}

std::filesystem::path StandinAudioHardware::tableFileFromEnvironment() {
    const auto host = standinHostDirectory();
    if (!host) return {};
    return audioDeviceTablePath(*host);
}

std::optional<std::vector<AudioDevice>> StandinAudioHardware::devices() const {
    // When pinned, it answers from the snapshot, or none on every call if the table was unreadable
    // at pinning. When unpinned, each call rereads the file, and any failure becomes none with its
    // message dropped.
    if (pinned_) {
        if (!pinnedDevices_) return std::nullopt;
        return *pinnedDevices_;
    }
    std::string error;
    auto table = readAudioDeviceTable(tableFile_, error);
    if (!table) return std::nullopt;
    return std::move(table->devices);
}

// A missing table gives not-running, and an absent id gives bad-object. `status` is set on every
// path.
std::optional<AudioDevice> StandinAudioHardware::device(AudioObjectID id, AudioStatus& status) const {
    auto all = devices();
    if (!all) {
        status = audioHardwareNotRunningError;
        return std::nullopt;
    }
    for (const auto& device : *all) {
        if (device.id == id) {
            status = audioNoErr;
            return device;
        }
    }
    status = audioHardwareBadObjectError;
    return std::nullopt;
}

std::unique_ptr<AudioHardware> StandinAudioHardware::pinnedForPass() {
    // The copy shares only the path. Reading once here lets every query of one pass see the same
    // devices. Pinning an already pinned object copies its snapshot.
    auto copy = std::make_unique<StandinAudioHardware>(tableFile_);
    copy->pinned_ = true;
    if (auto now = devices()) copy->pinnedDevices_ = std::make_shared<std::vector<AudioDevice>>(std::move(*now));
    return copy;
}

AudioStatus StandinAudioHardware::deviceListDataSize(uint32_t& size) {
    auto all = devices();
    if (!all) return audioHardwareNotRunningError;
    size = static_cast<uint32_t>(all->size()) * audioObjectIDSize;
    return audioNoErr;
}

AudioStatus StandinAudioHardware::deviceList(uint32_t capacity, std::vector<AudioObjectID>& ids) {
    auto all = devices();
    if (!all) return audioHardwareNotRunningError;
    ids.clear();
    for (const auto& device : *all) {
        if (ids.size() >= capacity) break;
        ids.push_back(device.id);
    }
    return audioNoErr;
}

bool StandinAudioHardware::hasProperty(AudioObjectID id, AudioDeviceProperty property) {
    AudioStatus status = audioNoErr;
    // Any failure to find the device, including an unreadable table, answers false.
    auto found = device(id, status);
    if (!found) return false;
    // Every device has an input stream configuration, possibly without buffers.
    return property == AudioDeviceProperty::inputStreamConfiguration || found->hasMute;
}

AudioStatus StandinAudioHardware::propertyDataSize(AudioObjectID id, AudioDeviceProperty property, uint32_t& size) {
    AudioStatus status = audioNoErr;
    auto found = device(id, status);
    if (!found) return status;
    if (property == AudioDeviceProperty::inputMute) {
        if (!found->hasMute) return audioHardwareUnknownPropertyError;
        size = 4;
    } else {
        // Any property other than inputMute is answered as the stream configuration, with at most
        // one buffer: 2 input channels give streamConfigurationSize(1), and an output-only device
        // gives streamConfigurationSize(0).
        size = streamConfigurationSize(found->inputChannels > 0 ? 1 : 0);
    }
    return audioNoErr;
}

AudioStatus StandinAudioHardware::isPropertySettable(AudioObjectID id, AudioDeviceProperty property, bool& settable) {
    AudioStatus status = audioNoErr;
    auto found = device(id, status);
    if (!found) return status;
    if (property == AudioDeviceProperty::inputMute) {
        if (!found->hasMute) return audioHardwareUnknownPropertyError;
        settable = found->settable;
    } else {
        settable = false;
    }
    return audioNoErr;
}

AudioStatus StandinAudioHardware::inputStreamConfiguration(AudioObjectID id, uint32_t size,
                                                           std::vector<AudioStreamBuffer>& buffers) {
    AudioStatus status = audioNoErr;
    auto found = device(id, status);
    if (!found) return status;
    const std::size_t count = found->inputChannels > 0 ? 1 : 0;
    // On failure, `buffers` is left as it was.
    if (size < streamConfigurationSize(count)) return audioHardwareIllegalOperationError;  // buffer too small
    buffers.clear();
    // The single buffer carries the input channel count, e.g. {2} for the USB microphone.
    if (count == 1) buffers.push_back({found->inputChannels});
    return audioNoErr;
}

AudioStatus StandinAudioHardware::inputMute(AudioObjectID id, uint32_t& value) {
    AudioStatus status = audioNoErr;
    auto found = device(id, status);
    if (!found) return status;
    if (!found->hasMute) return audioHardwareUnknownPropertyError;
    value = found->muted ? 1 : 0;
    return audioNoErr;
}

AudioStatus StandinAudioHardware::setInputMute(AudioObjectID id, uint32_t value) {
    AudioStatus refusal = audioNoErr;
    std::string error;
    // Writes go through the file under its lock rather than through the snapshot, so hasMute and
    // settable are checked against the current table.
    const auto outcome = updateAudioDeviceTable(
        tableFile_,
        [&](AudioDeviceTable& table, std::string&) {
            AudioDevice* device = table.find(id);
            if (device == nullptr) {
                refusal = audioHardwareBadObjectError;
            } else if (!device->hasMute || !device->settable) {
                refusal = audioHardwareIllegalOperationError;
            } else {
                device->muted = value != 0;
            }
            return refusal == audioNoErr;
        },
        error);
    // Every AudioTableUpdate value is handled. Lock and write failures map to the unspecified
    // error.
    switch (outcome) {
        case AudioTableUpdate::updated: break;
        case AudioTableUpdate::changeRefused: return refusal;
        case AudioTableUpdate::unreadable: return audioHardwareNotRunningError;
        case AudioTableUpdate::lockFailed:
        case AudioTableUpdate::writeFailed: return audioHardwareUnspecifiedError;
    }
    // Only a pinned copy holds a snapshot. Updating it keeps later reads in the same pass in line
    // with the write.
    if (pinnedDevices_) {
        for (auto& device : *pinnedDevices_) {
            if (device.id == id) device.muted = value != 0;
        }
    }
    return audioNoErr;
}

std::shared_ptr<AudioHardware> makeSystemAudioHardware() {
    // Returns an unpinned object, so each of its calls reads the table file afresh.
    return std::make_shared<StandinAudioHardware>(StandinAudioHardware::tableFileFromEnvironment());
}

}  // namespace velunor::platform
