// Packing a directory into a zip archive: the desktop's counterpart of `ditto -c -k --norsrc`.
#pragma once

#include <filesystem>
#include <string>

namespace velunor::platform {

struct ArchiveOutcome {
    bool succeeded = false;
    std::string errorText;  // what went wrong, when it did
};

class DirectoryArchiver {
public:
    virtual ~DirectoryArchiver() = default;
    // Writes a new zip file at zipFile holding the regular files below directory, named by their
    // paths relative to it. Fails when zipFile already exists.
    virtual ArchiveOutcome archiveDirectory(const std::filesystem::path& directory,
                                            const std::filesystem::path& zipFile) const = 0;
};

// In process, with libzip. The archive is built in memory and written to a file that is created
// with mode 0600, so it is never readable by others, not even for a moment. Entries carry mode
// 0600 as well, so that unpacking keeps them private.
class LibzipDirectoryArchiver final : public DirectoryArchiver {
public:
    ArchiveOutcome archiveDirectory(const std::filesystem::path& directory,
                                    const std::filesystem::path& zipFile) const override;
};

}  // namespace velunor::platform
