// Turns the application's state into a zip archive at the place the user chose: the collector
// gathers the report, every text is redacted and written with a README and a manifest into a
// private temporary directory, the archiver packs it, and the archive reaches the destination
// through a private staging file beside it. Whatever happens, nothing of the export is left behind;
// what an export killed half-way left, the next one removes. The export succeeds only when the
// destination is, after the move, the very file it wrote (the move is by name, and the staging
// name can be swapped in between); otherwise it fails, and removes nothing that is not its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/diagnostics/diagnostics_records.h"
#include "app/diagnostics/diagnostics_redactor.h"

namespace velunor::async {
class Executor;
}
namespace velunor::platform {
class DirectoryArchiver;
}

namespace velunor {

class DiagnosticsCollecting;

// What whoever started an export sees of it and can do to it while it runs. Both are called from
// the export's own threads.
struct DiagnosticsExportObserver {
    // Asked between steps and while a long text is redacted; once it says yes, the export removes
    // what it made and fails with DiagnosticsExportError::Kind::cancelled.
    std::function<bool()> cancelRequested;
    // The share of the work done, from 0 to 1, once the collection has ended.
    std::function<void(double)> progress;
};

class DiagnosticsExporting {
public:
    virtual ~DiagnosticsExporting() = default;
    // Fails with the first error of any step: std::system_error from the file system,
    // DiagnosticsExportError when packing fails, another export of this application runs or the
    // observer cancelled it.
    virtual async::Task<DiagnosticsExportResult> exportReport(DiagnosticsAppSnapshot snapshot,
                                                              std::filesystem::path destination,
                                                              DiagnosticsExportObserver observer) const = 0;
};

class DiagnosticsExporter final : public DiagnosticsExporting {
public:
    DiagnosticsExporter(
        std::shared_ptr<const DiagnosticsCollecting> collector, DiagnosticsRedactor redactor,
        std::shared_ptr<const platform::DirectoryArchiver> archiver, std::filesystem::path temporaryRootURL,
        async::Executor& work, std::function<Date()> currentDate = [] { return std::chrono::system_clock::now(); });

    // One export at a time in the whole application: another one fails at once while this runs,
    // since both would work in the same temporary root.
    async::Task<DiagnosticsExportResult> exportReport(DiagnosticsAppSnapshot snapshot,
                                                      std::filesystem::path destination,
                                                      DiagnosticsExportObserver observer) const override;

    // Everything after the collection, on the calling thread: write, pack, place, clean up. First
    // removes what exports that were killed half-way left in the temporary root.
    DiagnosticsExportResult writeReport(const DiagnosticsCollection& collection,
                                        const std::filesystem::path& destination,
                                        const DiagnosticsExportObserver& observer = {}) const;

    // The report's text of an artifact: JSON documents are redacted value by value. None when
    // stopRequested said yes.
    std::string redactedContent(DiagnosticsArtifactName name, std::string_view content) const;
    std::optional<std::string> redactedContent(DiagnosticsArtifactName name, std::string_view content,
                                               const std::function<bool()>& stopRequested) const;
    // The manifest's text, listing itself with its own size once that settles (at most 8 passes).
    std::string makeManifestJSON(const DiagnosticsCollection& collection,
                                 const std::vector<DiagnosticsManifestEntry>& entries) const;
    static std::string encodeManifest(const DiagnosticsManifest& manifest);
    static void writeArtifactFile(std::string_view text, DiagnosticsArtifactName name,
                                  const std::filesystem::path& directory);
    // Never fail. The staging file is removed only while its name still names the file this export
    // made there (`ownStaging`, its device and inode; none: not made, or moved already): a name in
    // the destination's folder may be someone else's by now.
    struct FileIdentity {
        uint64_t device = 0, inode = 0;
    };
    void cleanUpExport(const std::filesystem::path& staging, const std::filesystem::path& session,
                       std::optional<FileIdentity> ownStaging = std::nullopt) const noexcept;
    // Removes the root only when it is empty, in one step, so a file that appears in it meanwhile
    // is never removed with it.
    void removeTemporaryRootIfEmpty() const noexcept;
    // Removes the export directories of exports that ended without cleaning up (the application was
    // killed): only directories of this user named as an export names them, that no running export
    // holds locked and that nothing has changed for longer than leftoverAge. Never fails.
    void removeLeftoverExports() const noexcept;
    static constexpr std::chrono::seconds leftoverAge{60};
    // Removes from the folder the staging files of exports into it that were killed before they had
    // moved the archive into place: only regular files of this user named exactly as stagingFile
    // names them that no running export holds locked; links are not followed. Never fails.
    static void removeLeftoverStagingFiles(const std::filesystem::path& folder) noexcept;

    // The staging file beside the destination: hidden, of a fixed length whatever the destination's
    // name, so that any name the folder accepts can be chosen.
    static std::filesystem::path stagingFile(const std::filesystem::path& destination);

    // For tests: runs between the staging file's last write and its move over the destination.
    void setBeforePlacing(std::function<void(const std::filesystem::path& staging)> hook) {
        beforePlacing_ = std::move(hook);
    }

    static const std::string& readmeText();
    const std::filesystem::path& temporaryRootURL() const { return temporaryRootURL_; }
    const DiagnosticsRedactor& redactor() const { return redactor_; }

private:
    static async::Task<DiagnosticsExportResult> run(DiagnosticsExporter exporter, DiagnosticsAppSnapshot snapshot,
                                                    std::filesystem::path destination,
                                                    DiagnosticsExportObserver observer);

    std::shared_ptr<const DiagnosticsCollecting> collector_;
    DiagnosticsRedactor redactor_;
    std::shared_ptr<const platform::DirectoryArchiver> archiver_;
    std::filesystem::path temporaryRootURL_;
    async::Executor* work_;
    std::function<Date()> currentDate_;
    std::function<void(const std::filesystem::path&)> beforePlacing_;
};

// Where exports do their work, private to the user and never a shared directory such as /tmp:
// $XDG_RUNTIME_DIR when it is this user's own 0700 directory, else $XDG_CACHE_HOME when absolute,
// else home/.cache; then "Velunor-Diagnostics".
std::filesystem::path diagnosticsTemporaryRoot(const char* runtimeDirectory, const char* cacheHome,
                                               const std::string& home);
std::filesystem::path defaultDiagnosticsTemporaryRoot();

// The application's exporter: the real runner, collector, redactor for the current user, the libzip
// archiver and the default temporary root, with blocking work on `work` (by default the shared
// pool of user-initiated work).
std::shared_ptr<DiagnosticsExporter> makeDefaultDiagnosticsExporter();
std::shared_ptr<DiagnosticsExporter> makeDefaultDiagnosticsExporter(async::Executor& work);

}  // namespace velunor
