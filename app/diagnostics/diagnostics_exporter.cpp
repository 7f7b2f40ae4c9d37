#include "app/diagnostics/diagnostics_exporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/async/background.h"
#include "app/model/uuid_value.h"
#include "platform/desktop/private_files.h"

namespace velunor {
namespace {

constexpr const char* kTemporaryRootName = "Velunor-Diagnostics";
constexpr int kManifestSizePasses = 8;

// Held by the export that runs; a second export finds it taken.
std::atomic<bool> exportRunning{false};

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

bool isJSONDocument(DiagnosticsArtifactName name) {
    const std::string file = fileName(name);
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
                                                                       std::filesystem::path destination) const {
    return run(*this, std::move(snapshot), std::move(destination));
}

// The task keeps its own copy of the exporter, so it does not depend on the caller's.
async::Task<DiagnosticsExportResult> DiagnosticsExporter::run(DiagnosticsExporter exporter,
                                                              DiagnosticsAppSnapshot snapshot,
                                                              std::filesystem::path destination) {
    const ExportSlot slot;
    const Date collectedAt = exporter.currentDate_();
    // Each task is named before it is awaited: GCC 12 may destroy a temporary of an awaited
    // expression twice.
    auto collecting = exporter.collector_->collect(std::move(snapshot), collectedAt);
    DiagnosticsCollection collection = co_await std::move(collecting);
    auto job = [&exporter, &collection, &destination] { return exporter.writeReport(collection, destination); };
    co_return co_await async::runOffMain(job, *exporter.work_);
}

DiagnosticsExportResult DiagnosticsExporter::writeReport(const DiagnosticsCollection& collection,
                                                         const std::filesystem::path& destination) const {
    const auto session = temporaryRootURL_ / UUID::random().uuidString();
    const auto report = session / "report";
    const auto zip = session / "report.zip";
    const auto staging = destination.parent_path() /
                         ("." + destination.filename().string() + "." + UUID::random().uuidString() + ".tmp");

    // Nothing of this export exists yet when the root cannot be had.
    platform::ensurePrivateDirectory(temporaryRootURL_);
    try {
        platform::ensurePrivateDirectory(session);
        platform::ensurePrivateDirectory(report);

        std::vector<DiagnosticsManifestEntry> entries;
        const std::string readme = redactor_.redact(readmeText());
        writeArtifactFile(readme, DiagnosticsArtifactName::readme, report);
        entries.push_back({fileName(DiagnosticsArtifactName::readme), static_cast<int64_t>(readme.size()), 0,
                           DiagnosticsCollectionOutcome::succeeded});
        for (const auto& artifact : collection.artifacts) {
            const std::string text = redactedContent(artifact.name, artifact.content);
            writeArtifactFile(text, artifact.name, report);
            entries.push_back({fileName(artifact.name), static_cast<int64_t>(text.size()),
                               artifact.durationMilliseconds, artifact.outcome});
        }
        writeArtifactFile(makeManifestJSON(collection, entries), DiagnosticsArtifactName::manifest, report);

        const auto packed = archiver_->archiveDirectory(report, zip);
        if (!packed.succeeded)
            throw DiagnosticsExportError(DiagnosticsExportError::Kind::packagingFailed, packed.errorText);

        // Private from its creation, and moved over the destination in one step.
        platform::copyToNewPrivateFile(zip, staging);
        if (::rename(staging.c_str(), destination.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot move the archive to " + destination.string());
    } catch (...) {
        cleanUpExport(staging, session);
        throw;
    }

    int64_t unavailable = 0;
    for (const auto& artifact : collection.artifacts)
        if (artifact.outcome != DiagnosticsCollectionOutcome::succeeded) ++unavailable;
    cleanUpExport(staging, session);
    return {destination, unavailable};
}

std::string DiagnosticsExporter::redactedContent(DiagnosticsArtifactName name, std::string_view content) const {
    return isJSONDocument(name) ? redactor_.redactJSONDocument(content) : redactor_.redact(content);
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
    manifest.artifacts.push_back(
        {fileName(DiagnosticsArtifactName::manifest), 0, 0, DiagnosticsCollectionOutcome::succeeded});

    std::string text;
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
    platform::replacePrivateFile(directory / fileName(name), text);
}

void DiagnosticsExporter::cleanUpExport(const std::filesystem::path& staging,
                                        const std::filesystem::path& session) const noexcept {
    ::unlink(staging.c_str());  // gone already after a successful move
    std::error_code ignored;
    std::filesystem::remove_all(session, ignored);
    removeTemporaryRootIfEmpty();
}

void DiagnosticsExporter::removeTemporaryRootIfEmpty() const noexcept { ::rmdir(temporaryRootURL_.c_str()); }

const std::string& DiagnosticsExporter::readmeText() {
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
    if (runtimeDirectory != nullptr && runtimeDirectory[0] == '/') {
        struct stat info {};
        if (::lstat(runtimeDirectory, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & 077) == 0)
            return std::filesystem::path(runtimeDirectory) / kTemporaryRootName;
    }
    if (cacheHome != nullptr && cacheHome[0] == '/') return std::filesystem::path(cacheHome) / kTemporaryRootName;
    return std::filesystem::path(home) / ".cache" / kTemporaryRootName;
}

std::filesystem::path defaultDiagnosticsTemporaryRoot() {
    return diagnosticsTemporaryRoot(std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_CACHE_HOME"),
                                    DiagnosticsRedactor::forCurrentUser().homeDirectory());
}

std::shared_ptr<DiagnosticsExporter> makeDefaultDiagnosticsExporter(async::Executor& work) {
    auto runner = std::make_shared<DiagnosticsProcessRunner>();
    auto collector = std::make_shared<DiagnosticsCollector>(runner, DiagnosticsCollector::readHelperLog,
                                                            DiagnosticsCollector::currentSystemInfo, work);
    return std::make_shared<DiagnosticsExporter>(collector, DiagnosticsRedactor::forCurrentUser(),
                                                 std::make_shared<platform::LibzipDirectoryArchiver>(),
                                                 defaultDiagnosticsTemporaryRoot(), work);
}

}  // namespace velunor
