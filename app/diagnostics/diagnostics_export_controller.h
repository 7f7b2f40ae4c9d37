// What the settings window's diagnostics block talks to: it proposes the archive's name, and the
// controller runs one export at a time and publishes its progress and outcome as a small state.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/async/executor.h"
#include "app/async/task.h"
#include "app/diagnostics/diagnostics_records.h"

namespace velunor {

class DiagnosticsExporting;

struct DiagnosticsExportState {
    enum class Case { succeeded, failed, idle, exporting };

    Case kind = Case::idle;
    std::filesystem::path destinationURL;  // succeeded: where the archive is
    int64_t unavailableArtifactCount = 0;  // succeeded: sources that could not be collected
    std::string message;                   // failed: the sentence to show

    static DiagnosticsExportState idle() { return {}; }
    static DiagnosticsExportState exporting() { return {Case::exporting, {}, 0, {}}; }
    static DiagnosticsExportState succeeded(std::filesystem::path destination, int64_t unavailableArtifactCount) {
        return {Case::succeeded, std::move(destination), unavailableArtifactCount, {}};
    }
    static DiagnosticsExportState failed(std::string message) { return {Case::failed, {}, 0, std::move(message)}; }

    // Same case and equal payloads of that case.
    bool operator==(const DiagnosticsExportState& other) const;
};

// Lives on the main thread; the state changes there only.
class DiagnosticsExportController final : public QObject {
    Q_OBJECT

public:
    // mainExecutor runs startExport's tasks: the application's main executor.
    DiagnosticsExportController(std::shared_ptr<const DiagnosticsExporting> exporter, async::Executor& mainExecutor,
                                QObject* parent = nullptr);
    ~DiagnosticsExportController() override;

    const DiagnosticsExportState& state() const { return state_; }
    // While exporting: the share done, from 0 to 1, once the collection has ended; none before.
    std::optional<double> progress() const { return progress_; }

    // Runs one export: exporting, then succeeded or failed, or idle when it was cancelled. While one
    // runs, a call changes nothing. Never fails; the outcome is the state.
    async::Task<void> exportReport(DiagnosticsAppSnapshot snapshot, std::filesystem::path destinationURL);
    // For a button handler: exportReport as a task of its own on the main executor; returns at once.
    void startExport(DiagnosticsAppSnapshot snapshot, std::filesystem::path destinationURL);
    // Back to idle, unless an export runs.
    void reset();
    // Asks the running export to stop; it removes what it made and the state goes back to idle.
    // Nothing happens when none runs.
    void cancel();
    bool cancelRequested() const;

    // The one sentence every failure shows.
    static const std::string& failureMessage();

signals:
    // After every change of state(), on the main thread.
    void stateChanged();
    // After every change of progress() or cancelRequested(), on the main thread.
    void progressChanged();

private:
    void setState(DiagnosticsExportState state);

    std::shared_ptr<const DiagnosticsExporting> exporter_;
    async::Executor* mainExecutor_;
    DiagnosticsExportState state_;
    std::optional<double> progress_;
    // The running export's: set from the main thread, read from the export's.
    std::shared_ptr<std::atomic<bool>> cancelled_;
    // Expires with the controller, so an export that ends later leaves it alone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "Velunor-Diagnostics-" + the date in UTC as yyyyMMdd-HHmmss + ".zip", whatever the user's time zone,
// calendar and locale.
std::string archiveFileName(Date date);

}  // namespace velunor
