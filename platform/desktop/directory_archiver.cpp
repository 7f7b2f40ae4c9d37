/*
 * Packs the regular files below a directory into a zip written as a new private file. The files
 * are listed and sorted first. The archive is then built whole in a libzip memory buffer, through
 * functions looked up in the library at first use. Only a complete archive is read back into bytes
 * and handed to writeNewPrivateFile. Every failure becomes an ArchiveOutcome with text rather than
 * an exception.
 */
#include "platform/desktop/directory_archiver.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/private_files.h"
#include "platform/loaded_library.h"

namespace velunor::platform {
namespace {

// An archive without entries: only the end of its (empty) central directory. libzip writes none.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// libzip, loaded when diagnostics are first packed (see loaded_library.h), each function under its
// own name less the zip_ prefix.
struct Libzip {
    const LoadedLibrary& library = LoadedLibrary::named(VELUNOR_LIBZIP_SONAME);
#define VELUNOR_ZIP_FUNCTION(name) \
    decltype(&::zip_##name) name = library.function<decltype(::zip_##name)>("zip_" #name);
    VELUNOR_ZIP_FUNCTION(close)
    VELUNOR_ZIP_FUNCTION(discard)
    VELUNOR_ZIP_FUNCTION(error_fini)
    VELUNOR_ZIP_FUNCTION(error_init)
    VELUNOR_ZIP_FUNCTION(error_strerror)
    VELUNOR_ZIP_FUNCTION(file_add)
    VELUNOR_ZIP_FUNCTION(file_set_external_attributes)
    VELUNOR_ZIP_FUNCTION(open_from_source)
    VELUNOR_ZIP_FUNCTION(source_buffer_create)
    VELUNOR_ZIP_FUNCTION(source_close)
    VELUNOR_ZIP_FUNCTION(source_error)
    VELUNOR_ZIP_FUNCTION(source_file)
    VELUNOR_ZIP_FUNCTION(source_free)
    VELUNOR_ZIP_FUNCTION(source_keep)
    VELUNOR_ZIP_FUNCTION(source_open)
    VELUNOR_ZIP_FUNCTION(source_read)
    VELUNOR_ZIP_FUNCTION(strerror)
#undef VELUNOR_ZIP_FUNCTION

    static const Libzip& loaded() {
        // Built on the first call, which comes with the first nonempty archive, and shared after
        // that.
        static const Libzip functions;
        return functions;
    }
};

ArchiveOutcome failure(std::string text) { return {false, std::move(text)}; }

std::string zipErrorText(const Libzip& zip, const std::string& what, zip_error_t* error) {
    std::string text = what + ": " + zip.error_strerror(error);
    // The message is copied into text before error_fini releases it.
    zip.error_fini(error);
    return text;
}

// Regular files below directory, sorted by their relative names; links are not followed.
std::vector<std::pair<std::string, std::filesystem::path>> regularFilesBelow(const std::filesystem::path& directory,
                                                                             std::error_code& error) {
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    std::filesystem::recursive_directory_iterator it(directory, error), end;
    // Listing stops at the first error, which the caller reports instead of using a partial list.
    for (; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // A failed type check counts as not a regular file, so that entry is skipped.
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
        files.emplace_back(it->path().lexically_relative(directory).generic_string(), it->path());
    }
    // Sorting by relative name, with forward slashes from generic_string, gives the same entry
    // order on every run.
    std::sort(files.begin(), files.end());
    return files;
}

// Builds the archive in memory; a failure carries libzip's reason.
ArchiveOutcome buildArchive(const std::vector<std::pair<std::string, std::filesystem::path>>& files,
                            std::string& bytes) {
    if (files.empty()) {
        // With no files, fixed bytes are written and libzip is never loaded.
        bytes.assign(kEmptyArchive);
        return {true, {}};
    }
    const Libzip& zip = Libzip::loaded();
    zip_error_t error;
    zip.error_init(&error);
    zip_source_t* buffer = zip.source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) return failure(zipErrorText(zip, "cannot create the archive buffer", &error));
    zip_t* archive = zip.open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        // The archive was not opened, so the buffer is still the caller's to free.
        zip.source_free(buffer);
        return failure(zipErrorText(zip, "cannot open the archive buffer", &error));
    }
    zip.source_keep(buffer);  // read back below, after the archive is closed
    // Discarding the archive drops its reference to the buffer; source_free drops the one that
    // source_keep added.
    auto abandon = [&](const std::string& what) {
        std::string text = what + ": " + zip.strerror(archive);
        zip.discard(archive);
        zip.source_free(buffer);
        return failure(text);
    };
    for (const auto& [name, path] : files) {
        // Length -1 reads to the end of the file; the file is read when the archive is closed, not
        // now.
        zip_source_t* source = zip.source_file(archive, path.c_str(), 0, -1);
        if (source == nullptr) return abandon("cannot read " + path.string());
        const zip_int64_t index = zip.file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // file_add failed, so the archive does not own source.
            zip.source_free(source);
            return abandon("cannot add " + name);
        }
        // The mode sits in the upper 16 bits: S_IFREG | 0600 is octal 0100600, shifted left 16.
        const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | 0600) << 16;
        if (zip.file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             attributes) != 0)
            return abandon("cannot set the mode of " + name);
    }
    // Writing happens here, which reads every added file into the buffer.
    if (zip.close(archive) != 0) return abandon("cannot write the archive");

    bytes.clear();
    if (zip.source_open(buffer) != 0) {
        std::string text =
            std::string("cannot read the archive buffer: ") + zip.error_strerror(zip.source_error(buffer));
        zip.source_free(buffer);
        return failure(text);
    }
    char chunk[64 * 1024];
    zip_int64_t count;
    while ((count = zip.source_read(buffer, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(count));
    const bool readFailed = count < 0;
    // The reason is taken before the buffer is closed and freed.
    std::string readError = readFailed ? zip.error_strerror(zip.source_error(buffer)) : "";
    zip.source_close(buffer);
    zip.source_free(buffer);
    if (readFailed) return failure("cannot read the archive buffer: " + readError);
    return {true, {}};
}

}  // namespace

ArchiveOutcome LibzipDirectoryArchiver::archiveDirectory(const std::filesystem::path& directory,
                                                         const std::filesystem::path& zipFile) const {
    try {
        std::error_code error;
        const auto files = regularFilesBelow(directory, error);
        if (error) return failure("cannot list " + directory.string() + ": " + error.message());
        std::string bytes;
        if (auto built = buildArchive(files, bytes); !built.succeeded) return built;
        // The file is created only after the whole archive is in memory, so a failure above leaves
        // no file behind.
        writeNewPrivateFile(zipFile, bytes);
        return {true, {}};
    } catch (const std::exception& exception) {
        return failure(exception.what());
    }
}

}  // namespace velunor::platform
