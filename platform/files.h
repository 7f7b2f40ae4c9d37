// Whole-file reads and replaces. A replace is atomic: readers see the old file or the new one, never a
// part of one, and a failed replace leaves the old file (or no file) as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace velunor::platform {

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

struct ReplaceOptions;
// Gives a written temporary file its owner and mode; throws std::system_error.
using FileAttributesStep = std::function<void(int fd, const ReplaceOptions& options)>;

struct ReplaceOptions {
    mode_t mode = 0644;
    // None: the writer's own uid and gid.
    std::optional<FileOwner> owner;
    // Refuse a directory whose last component is a symbolic link (root's own state files).
    bool refuseLinkedDirectory = false;
    // Sync the file and its directory to the disk. Off only for a file whose loss in a crash costs
    // nothing; the replace is atomic all the same.
    bool durable = true;
    // Empty: applyFileAttributes. Tests put a failing step here.
    FileAttributesStep setAttributes;
};

// The default attributes step of ReplaceOptions.
void applyFileAttributes(int fd, const ReplaceOptions& options);

// The owner a root process gives its files (0:0), none for anyone else.
std::optional<FileOwner> rootOwnerWhenRoot();

// Replaces `file` with `bytes`: a temporary file in the same directory gets the bytes, its owner and
// mode, is synced (when durable) and renamed over `file`, then the directory is synced. Any failure removes the
// temporary file and leaves `file` as it was. The directory must exist. Throws std::system_error.
void replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                           const ReplaceOptions& options = {});

// Replaces one file again and again, each time as replaceFileAtomically does, but without a file
// created and one removed every time (which a file system such as ext4 turns into disk writes): the
// bytes go into a spare file beside it, which then trades places with the file (RENAME_EXCHANGE), so
// the old file is the next spare. Only a file this object put in place becomes the spare, and only
// the spare it left is written into again: whatever else an exchange displaces, or stands at the
// spare's name, is removed. The spare is named like a temporary file, so removeStaleTemporaryFiles
// clears one that a dead process left. Not thread-safe.
class RepeatedFileReplace {
public:
    RepeatedFileReplace(std::filesystem::path file, ReplaceOptions options = {});
    // Throws std::system_error; the file is then as it was.
    void replace(std::string_view bytes);
    // The same within the file's directory already open as directoryFd, which then is not opened again.
    void replace(int directoryFd, std::string_view bytes);

private:
    std::filesystem::path file_;
    ReplaceOptions options_;
    // Both files are held open, so their inode numbers cannot pass to other files while they are
    // compared: a file made after one of them was removed may get its number.
    std::optional<std::string> spare_;  // in the file's directory
    UniqueFd spareFile_;                // the file that spare_ named when it became the spare
    UniqueFd placed_;                   // the file the last replace put at the name
};

// Removes the temporary files that replaces of these names in `directory` left behind when their
// process died before the rename. Only for a directory that nobody else writes into at the time.
void removeStaleTemporaryFiles(const std::filesystem::path& directory, const std::vector<std::string>& names);

// Reads a regular file of at most maxBytes, without following a final symbolic link and without
// blocking on a FIFO. None with `error` set ("cannot open <file>: ...", "... is not a regular file",
// "... is larger than N bytes", "cannot read ...").
std::optional<std::string> readFileCapped(const std::filesystem::path& file, std::size_t maxBytes, std::string& error);

}  // namespace velunor::platform
