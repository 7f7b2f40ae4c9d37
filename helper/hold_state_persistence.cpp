#include "helper/hold_state_persistence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "shared/helper_configuration.h"
#include "shared/protocol_coding.h"

namespace velunor {

FileHoldStatePersistence::FileHoldStatePersistence() : FileHoldStatePersistence(HelperConfiguration::holdStateURL()) {}

FileHoldStatePersistence::FileHoldStatePersistence(std::filesystem::path stateFile,
                                                   platform::FileAttributesStep attributes)
    : stateFile_(std::move(stateFile)), attributes_(std::move(attributes)) {}

std::optional<HoldState> FileHoldStatePersistence::load() { return loadHoldStateFile(stateFile_); }

void FileHoldStatePersistence::save(const HoldState& state) {
    // Encode first: a value that cannot be written must not touch the disk.
    const std::string bytes = makeProtocolEncoder().encode(state);
    const std::filesystem::path directory = stateFile_.parent_path();
    prepareStateDirectory(directory);
    platform::ReplaceOptions options = rootFileOptions(stateFileMode);
    options.setAttributes = attributes_;
    platform::replaceFileAtomically(stateFile_, bytes, options);
}

void FileHoldStatePersistence::clear() {
    if (::unlink(stateFile_.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "remove " + stateFile_.string());
    }
}

bool FileHoldStatePersistence::missing() {
    // load() finds no file only where nothing resolves at the path (a dangling link counts as none),
    // so an entry there settles the answer whatever it holds; only its absence needs the reader.
    struct stat info {};
    if (::stat(stateFile_.c_str(), &info) == 0) return false;
    return HoldStatePersisting::missing();
}

std::optional<HoldState> loadHoldStateFile(const std::filesystem::path& stateFile) {
    std::optional<std::string> bytes = readProtectedFile(stateFile, protectedFileMaxBytes);
    if (!bytes) return std::nullopt;
    return decodeProtocolJSON<HoldState>(*bytes);
}

}  // namespace velunor
