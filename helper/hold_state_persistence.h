// The coordinator's state file, "hold-state.json" in the state directory: one HoldState as
// protocol JSON, root-owned 0644, replaced atomically on every save.
#pragma once

#include <filesystem>
#include <optional>

#include "helper/helper_controlling.h"
#include "helper/protected_file.h"
#include "shared/protocol_models.h"

namespace velunor {

class FileHoldStatePersistence : public HoldStatePersisting {
public:
    // The configured state file.
    FileHoldStatePersistence();
    // Another location (tests, tools); attributes replaces the owner/mode step of a save.
    explicit FileHoldStatePersistence(std::filesystem::path stateFile, platform::FileAttributesStep attributes = {});

    // Decoding errors are DecodingError; reader refusals ProtectedResourceError.
    std::optional<HoldState> load() override;
    // A failed save leaves the previous file (or no file) unchanged.
    void save(const HoldState& state) override;
    void clear() override;
    // One look at the path while a file is there.
    bool missing() override;

    const std::filesystem::path& stateFile() const { return stateFile_; }

    static constexpr mode_t stateFileMode = 0644;

private:
    std::filesystem::path stateFile_;
    platform::FileAttributesStep attributes_;
};

// Reads and decodes a state file through the protected reader; none when there is no file.
std::optional<HoldState> loadHoldStateFile(const std::filesystem::path& stateFile);

}  // namespace velunor
