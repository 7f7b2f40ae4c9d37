/*
 * Exports a diagnostics report: the collector gathers the artifacts, then on the work executor
 * each one is redacted into a private session directory under the temporary root, a manifest of
 * their sizes and outcomes is added, the directory is zipped, copied into a locked private staging
 * file beside the destination and renamed over it. A process-wide flag lets only one export run at
 * a time. Each export locks its session directory and its staging file, so a later export removes
 * the leftovers of one that was killed but never those of one that still runs. Cancellation is
 * checked between steps and inside redaction, and a failure removes everything this export made,
 * leaving files of other origins in place.
 */
#include "app/diagnostics/diagnostics_exporter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/async/background.h"
#include "app/diagnostics/diagnostics_collector.h"
#include "app/model/uuid_value.h"
#include "platform/desktop/directory_archiver.h"
#include "platform/desktop/private_files.h"
#include "platform/unique_fd.h"

namespace velunor {
namespace {

constexpr const char* kTemporaryRootName = "Velunor-Diagnostics";
// The manifest lists its own byte count, and writing that count can change the size; this bounds
// the passes that look for a count that agrees.
constexpr int kManifestSizePasses = 8;

// Held by the export that runs; a second export finds it taken.
std::atomic<bool> exportRunning{false};

// A constructor that throws runs no destructor, so a refused export leaves the running export's
// flag set.
class ExportSlot {
public:
    ExportSlot() {
        if (exportRunning.exchange(true))
            throw DiagnosticsExportError(DiagnosticsExportError::Kind::exportInProgress,
                                         "another diagnostics export is running");
    }
    ~ExportSlot() { exportRunning.store(false); }
    ExportSlot(const ExportSlot&) = delete;
    ExportSlot& operator=(const ExportSlot&) = delete;
};

// Shared by stagingFile, which makes the names, and isStagingFileName, which recognizes them.
constexpr std::string_view kStagingSuffix = ".tmp";

// "." + an upper-case UUID + ".tmp", exactly as stagingFile names them.
bool isStagingFileName(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kStagingSuffix)) return false;
    const std::string_view middle = name.substr(1, name.size() - 1 - kStagingSuffix.size());
    // The parse must succeed and print back identically, so other spellings UUID::parse accepts,
    // such as lower case, are not taken as staging files.
    const auto uuid = UUID::parse(middle);
    return uuid && uuid->uuidString() == middle;
}

bool isJSONDocument(DiagnosticsArtifactName name) {
    const std::string file = fileName(name);
    // Longer than 5 so that a bare ".json" does not count; JSON documents take the redactor's JSON
    // path.
    return file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0;
}

}  // namespace

DiagnosticsExporter::DiagnosticsExporter(std::shared_ptr<const DiagnosticsCollecting> collector,
                                         DiagnosticsRedactor redactor,
                                         std::shared_ptr<const platform::DirectoryArchiver> archiver,
                                         std::filesystem::path temporaryRootURL, async::Executor& work,
                                         std::function<Date()> currentDate)
    : collector_(std::move(collector)),
      redactor_(std::move(redactor)),
      archiver_(std::move(archiver)),
      temporaryRootURL_(std::move(temporaryRootURL)),
      work_(&work),
      currentDate_(std::move(currentDate)) {}

async::Task<DiagnosticsExportResult> DiagnosticsExporter::exportReport(DiagnosticsAppSnapshot snapshot,
                                                                       std::filesystem::path destination,
                                                                       DiagnosticsExportObserver observer) const {
    return run(*this, std::move(snapshot), std::move(destination), std::move(observer));
}

// The task keeps its own copy of the exporter, so it does not depend on the caller's.
async::Task<DiagnosticsExportResult> DiagnosticsExporter::run(DiagnosticsExporter exporter,
                                                              DiagnosticsAppSnapshot snapshot,
                                                              std::filesystem::path destination,
                                                              DiagnosticsExportObserver observer) {
    // Held for the whole task, collection included, and released when the frame ends, whether it
    // returns or throws.
    const ExportSlot slot;
    // Read once: the collection and the manifest carry the same moment.
    const Date collectedAt = exporter.currentDate_();
    // Each task is named before it is awaited: GCC 12 may destroy a temporary of an awaited
    // expression twice.
    auto collecting = exporter.collector_->collect(std::move(snapshot), collectedAt);
    DiagnosticsCollection collection = co_await std::move(collecting);
    // Captures the frame's locals by reference; writeReport runs on the work executor, not on the
    // awaiting task's.
    auto job = [&exporter, &collection, &destination, &observer] {
        return exporter.writeReport(collection, destination, observer);
    };
    co_return co_await async::runOffMain(job, *exporter.work_);
}

DiagnosticsExportResult DiagnosticsExporter::writeReport(const DiagnosticsCollection& collection,
                                                         const std::filesystem::path& destination,
                                                         const DiagnosticsExportObserver& observer) const {
    // A fresh upper-case UUID name, the only form removeLeftoverExports will consider removing.
    const auto session = temporaryRootURL_ / UUID::random().uuidString();
    const auto report = session / "report";
    const auto zip = session / "report.zip";
    // Beside the destination, so that the final rename stays within one file system and replaces
    // the destination in one step.
    const auto staging = stagingFile(destination);
    // An observer without cancelRequested never asks to stop.
    const std::function<bool()> stopRequested = [&observer] {
        return observer.cancelRequested && observer.cancelRequested();
    };
    const auto stopIfCancelled = [&stopRequested] {
        if (stopRequested())
            throw DiagnosticsExportError(DiagnosticsExportError::Kind::cancelled, "the export was cancelled");
    };
    // Redaction is nearly all of the work left once the collection has ended; packing and placing
    // the archive take the last share.
    int64_t total = static_cast<int64_t>(readmeText().size()) + 1;
    for (const auto& artifact : collection.artifacts) total += static_cast<int64_t>(artifact.content.size()) + 1;
    int64_t done = 0;
    const auto advance = [&](size_t bytes) {
        // Advanced by the size before redaction, the same size the total was built from.
        done += static_cast<int64_t>(bytes) + 1;
        if (observer.progress) observer.progress(0.95 * static_cast<double>(done) / static_cast<double>(total));
    };
    const auto redacted = [&](DiagnosticsArtifactName name, std::string_view content) {
        auto text = redactedContent(name, content, stopRequested);
        // An empty result throws when a stop was asked for; otherwise it is written as an empty
        // file.
        if (!text) stopIfCancelled();
        return text ? std::move(*text) : std::string();
    };

    // Checked before anything exists, so a cancellation here has nothing to remove.
    stopIfCancelled();
    // Nothing of this export exists yet when the root cannot be had.
    platform::ensurePrivateDirectory(temporaryRootURL_);
    // Run before this export's session exists, so its own directory is never a candidate.
    removeLeftoverExports();
    removeLeftoverStagingFiles(destination.parent_path());
    // Declared outside the try so that the lock is still held while either path removes the
    // session; no other export can take it halfway through.
    platform::UniqueFd sessionLock;
    // Set only while the staging name holds the file this export created; cleanUpExport unlinks
    // the staging name only then.
    std::optional<FileIdentity> ownStaging;  // while the staging name is the file this export made
    try {
        platform::ensurePrivateDirectory(session);
        // Held until the export ends, or its process does: a later export removes only what no
        // running export holds.
        sessionLock.reset(::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sessionLock.valid() || ::flock(sessionLock.get(), LOCK_EX | LOCK_NB) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot lock " + session.string());
        platform::ensurePrivateDirectory(report);

        std::vector<DiagnosticsManifestEntry> entries;
        const std::string readme = redacted(DiagnosticsArtifactName::readme, readmeText());
        writeArtifactFile(readme, DiagnosticsArtifactName::readme, report);
        entries.push_back({fileName(DiagnosticsArtifactName::readme), static_cast<int64_t>(readme.size()), 0,
                           DiagnosticsCollectionOutcome::succeeded});
        advance(readmeText().size());
        // Entries follow the collection's order, and each byte count is the redacted size, the
        // size of the file written.
        for (const auto& artifact : collection.artifacts) {
            stopIfCancelled();
            const std::string text = redacted(artifact.name, artifact.content);
            writeArtifactFile(text, artifact.name, report);
            entries.push_back({fileName(artifact.name), static_cast<int64_t>(text.size()),
                               artifact.durationMilliseconds, artifact.outcome});
            advance(artifact.content.size());
        }
        // Written last because it lists the other files' sizes; it takes no share of the progress.
        writeArtifactFile(makeManifestJSON(collection, entries), DiagnosticsArtifactName::manifest, report);

        stopIfCancelled();
        const auto packed = archiver_->archiveDirectory(report, zip);
        // The archiver's own text becomes the error's message.
        if (!packed.succeeded)
            throw DiagnosticsExportError(DiagnosticsExportError::Kind::packagingFailed, packed.errorText);

        // Private from its creation, and moved over the destination in one step; locked until then, so
        // that another export into this folder tells it from one that was killed.
        stopIfCancelled();
        const platform::UniqueFd stagingLock = platform::copyToNewLockedPrivateFile(zip, staging);
        struct stat written {};
        if (::fstat(stagingLock.get(), &written) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot inspect " + staging.string());
        // Recorded right after creation, before anything can rename the staging name.
        ownStaging = FileIdentity{static_cast<uint64_t>(written.st_dev), static_cast<uint64_t>(written.st_ino)};
        // Runs, when set, with the staging path just before the move.
        if (beforePlacing_) beforePlacing_(staging);
        if (::rename(staging.c_str(), destination.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot move the archive to " + destination.string());
        // Moved by name: whatever the staging name held at that moment is at the destination now.
        // Only the file this export wrote, and still holds open, is its archive.
        struct stat placed {};
        // lstat, so that a link now at the destination is reported, not followed.
        const bool there = ::lstat(destination.c_str(), &placed) == 0;
        if (!there || placed.st_dev != written.st_dev || placed.st_ino != written.st_ino) {
            // Not ours: neither the destination nor the staging name is removed.
            ownStaging.reset();
            throw DiagnosticsExportError(
                DiagnosticsExportError::Kind::notPlaced,
                destination.string() + (!there                    ? " is gone after the move"
                                        : S_ISLNK(placed.st_mode) ? " is a link after the move"
                                                                  : " is another file after the move"));
        }
        ownStaging.reset();  // it is the destination now
    } catch (...) {
        cleanUpExport(staging, session, ownStaging);
        throw;
    }

    // Only collected artifacts count; the readme and the manifest are not among them.
    int64_t unavailable = 0;
    for (const auto& artifact : collection.artifacts)
        if (artifact.outcome != DiagnosticsCollectionOutcome::succeeded) ++unavailable;
    // Without ownStaging the staging name is left alone: it was renamed away and may name someone
    // else's file.
    cleanUpExport(staging, session);
    // The full share is reported only once the archive is in place.
    if (observer.progress) observer.progress(1.0);
    return {destination, unavailable};
}

std::filesystem::path DiagnosticsExporter::stagingFile(const std::filesystem::path& destination) {
    // A new random name on each call, in the ".UUID.tmp" form that removeLeftoverStagingFiles
    // looks for.
    return destination.parent_path() / ("." + UUID::random().uuidString() + std::string(kStagingSuffix));
}

std::string DiagnosticsExporter::redactedContent(DiagnosticsArtifactName name, std::string_view content) const {
    return isJSONDocument(name) ? redactor_.redactJSONDocument(content) : redactor_.redact(content);
}

std::optional<std::string> DiagnosticsExporter::redactedContent(DiagnosticsArtifactName name, std::string_view content,
                                                                const std::function<bool()>& stopRequested) const {
    // What an empty result means is the redactor's; redacted() in writeReport checks for a
    // cancellation then.
    return isJSONDocument(name) ? redactor_.redactJSONDocument(content, stopRequested)
                                : redactor_.redact(content, stopRequested);
}

std::string DiagnosticsExporter::makeManifestJSON(const DiagnosticsCollection& collection,
                                                  const std::vector<DiagnosticsManifestEntry>& entries) const {
    DiagnosticsManifest manifest;
    manifest.schemaVersion = 1;
    manifest.collectedAt = collection.collectedAt;
    manifest.appVersion = collection.systemInfo.appVersion;
    manifest.appBuild = collection.systemInfo.appBuild;
    manifest.macOSVersion = collection.systemInfo.macOSVersion;
    manifest.macOSBuild = collection.systemInfo.macOSBuild;
    manifest.hardwareModel = collection.systemInfo.hardwareModel;
    manifest.architecture = collection.systemInfo.architecture;
    manifest.artifacts = entries;
    // The manifest's own entry, with no duration; its byte count is found below.
    manifest.artifacts.push_back(
        {fileName(DiagnosticsArtifactName::manifest), 0, 0, DiagnosticsCollectionOutcome::succeeded});

    std::string text;
    // Re-encodes until the recorded size equals the redacted text's size. If count 0 gives 998
    // bytes, recording 998 gives 1000, recording 1000 gives 1001, and recording 1001 gives 1001,
    // which stops. After eight passes without agreement the last text is returned as it is.
    for (int pass = 0; pass < kManifestSizePasses; ++pass) {
        text = redactedContent(DiagnosticsArtifactName::manifest, encodeManifest(manifest));
        const auto size = static_cast<int64_t>(text.size());
        if (size == manifest.artifacts.back().byteCount) break;
        manifest.artifacts.back().byteCount = size;
    }
    return text;
}

std::string DiagnosticsExporter::encodeManifest(const DiagnosticsManifest& manifest) {
    return diagnosticsJSONText(toJSON(manifest));
}

void DiagnosticsExporter::writeArtifactFile(std::string_view text, DiagnosticsArtifactName name,
                                            const std::filesystem::path& directory) {
    // Replaces any file of that name in the directory.
    platform::replacePrivateFile(directory / fileName(name), text);
}

void DiagnosticsExporter::cleanUpExport(const std::filesystem::path& staging, const std::filesystem::path& session,
                                        std::optional<FileIdentity> ownStaging) const noexcept {
    struct stat named {};
    // Unlinks only a regular file, not a link, that still has the recorded device and inode, so a
    // file put under that name by another process stays.
    if (ownStaging && ::lstat(staging.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
        static_cast<uint64_t>(named.st_dev) == ownStaging->device &&
        static_cast<uint64_t>(named.st_ino) == ownStaging->inode)
        ::unlink(staging.c_str());
    std::error_code ignored;
    // Errors are ignored: cleanup runs inside failure paths and must not throw.
    std::filesystem::remove_all(session, ignored);
    removeTemporaryRootIfEmpty();
}

// rmdir fails, and that is ignored, while the root still holds another export's session or
// anything else.
void DiagnosticsExporter::removeTemporaryRootIfEmpty() const noexcept { ::rmdir(temporaryRootURL_.c_str()); }

void DiagnosticsExporter::removeLeftoverExports() const noexcept {
    std::error_code error;
    std::filesystem::directory_iterator entries(temporaryRootURL_, error);
    if (error) return;
    // One moment for the whole sweep.
    const auto now = std::chrono::system_clock::now();
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Export directories are named by an upper-case UUID; anything else is not an export's.
        const auto uuid = UUID::parse(name);
        if (!uuid || uuid->uuidString() != name) continue;
        const platform::UniqueFd directory(
            ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // fstat on the opened descriptor, so the owner checked is the owner of the directory that
        // is opened and locked.
        if (!directory.valid() || ::fstat(directory.get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        // A running export locks its directory as soon as it has made it; the age covers that moment.
        const auto changed =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (now - changed < leftoverAge) continue;
        // A running export's lock makes this fail; the lock taken here is held through the removal
        // and dropped when the descriptor closes.
        if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

void DiagnosticsExporter::removeLeftoverStagingFiles(const std::filesystem::path& folder) noexcept {
    // Every later lookup is made relative to this descriptor, so all of them look in the same
    // directory.
    const platform::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!isStagingFileName(name)) continue;
        // Looked at without following a link, and opened only once it is a regular file of this
        // user: a device or a pipe of that name is never opened.
        struct stat named {};
        if (::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid())
            continue;
        const platform::UniqueFd file(
            ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!file.valid() || ::fstat(file.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
            opened.st_ino != named.st_ino)
            continue;
        // An export that still runs holds its staging file locked until it has moved it.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat still {};
        // Checked again after locking: a name replaced in the meantime is not unlinked.
        if (::fstatat(directory.get(), name.c_str(), &still, AT_SYMLINK_NOFOLLOW) != 0 ||
            still.st_dev != opened.st_dev || still.st_ino != opened.st_ino)
            continue;
        ::unlinkat(directory.get(), name.c_str(), 0);
    }
}

const std::string& DiagnosticsExporter::readmeText() {
    // Built once, redacted like every artifact, and counted in the progress total.
    static const std::string text =
        "Velunor Diagnostics\n"
        "\n"
        "This report was generated locally. Nothing was uploaded automatically.\n"
        "\n"
        "Included:\n"
        "- Point-in-time app, helper, launchd, and camera-target state\n"
        "- A bounded tail of the existing helper log\n"
        "- A narrowly filtered 15-minute macOS unified-log extract\n"
        "- Per-source outcomes and collection timing\n"
        "\n"
        "Not included:\n"
        "- Keychain or preference-file contents\n"
        "- Environment dumps, browser history, arbitrary file listings, or network payloads\n"
        "- Screenshots, camera frames, microphone data, document names, or crash dumps\n"
        "\n"
        "Review the report if desired and send it privately to Velunor support.";
    return text;
}

std::filesystem::path diagnosticsTemporaryRoot(const char* runtimeDirectory, const char* cacheHome,
                                               const std::string& home) {
    // The runtime directory is used only when it is absolute, a real directory rather than a link,
    // owned by this user and closed to group and others. "/run/user/1000" with mode 0700 gives
    // "/run/user/1000/Velunor-Diagnostics"; with mode 0755, or a relative value, the cache home is
    // tried instead.
    if (runtimeDirectory != nullptr && runtimeDirectory[0] == '/') {
        struct stat info {};
        if (::lstat(runtimeDirectory, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & 077) == 0)
            return std::filesystem::path(runtimeDirectory) / kTemporaryRootName;
    }
    // The cache home only has to be absolute; its owner and mode are not checked.
    if (cacheHome != nullptr && cacheHome[0] == '/') return std::filesystem::path(cacheHome) / kTemporaryRootName;
    return std::filesystem::path(home) / ".cache" / kTemporaryRootName;
}

std::filesystem::path defaultDiagnosticsTemporaryRoot() {
    // The environment is read on every call.
    return diagnosticsTemporaryRoot(std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_CACHE_HOME"),
                                    DiagnosticsRedactor::forCurrentUser().homeDirectory());
}

std::shared_ptr<DiagnosticsExporter> makeDefaultDiagnosticsExporter() {
    return makeDefaultDiagnosticsExporter(async::BackgroundPool::shared(async::WorkPriority::userInitiated));
}

// The one executor runs both the collector's blocking work and the writing of the report.
std::shared_ptr<DiagnosticsExporter> makeDefaultDiagnosticsExporter(async::Executor& work) {
    auto runner = std::make_shared<DiagnosticsProcessRunner>();
    auto collector = std::make_shared<DiagnosticsCollector>(runner, DiagnosticsCollector::readHelperLog,
                                                            DiagnosticsCollector::currentSystemInfo, work);
    return std::make_shared<DiagnosticsExporter>(collector, DiagnosticsRedactor::forCurrentUser(),
                                                 std::make_shared<platform::LibzipDirectoryArchiver>(),
                                                 defaultDiagnosticsTemporaryRoot(), work);
}

}  // namespace velunor
