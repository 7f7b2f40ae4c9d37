/*
 * Runs diagnostics exports for the settings window, one at a time per controller, and turns each
 * into a small published state. exportReport refuses to start while one runs, gives the exporter a
 * fresh cancellation flag and a progress callback, and maps the exporter's result or error to
 * succeeded, failed or idle. Progress arrives on the export's threads and is posted to the main
 * executor, where it is applied only while exporting and only when it grows. The shared alive_
 * pointer expires with the controller, so tasks and posted callbacks that outlive it return
 * without touching it.
 */
#include "app/diagnostics/diagnostics_export_controller.h"

#include <utility>

#include "app/diagnostics/diagnostics_exporter.h"
#include "shared/protocol_coding.h"

namespace velunor {
namespace {

// Checks alive only once, before the export starts; from then on exportReport does its own checks.
async::Task<void> exportIfAlive(std::weak_ptr<bool> alive, DiagnosticsExportController* controller,
                                DiagnosticsAppSnapshot snapshot, std::filesystem::path destination) {
    // The task starts a turn later; the controller may be gone by then.
    if (alive.expired()) co_return;
    auto exporting = controller->exportReport(std::move(snapshot), std::move(destination));
    co_await std::move(exporting);
}

}  // namespace

// Payloads of other cases are ignored, so two failed states with different leftover paths compare
// equal.
bool DiagnosticsExportState::operator==(const DiagnosticsExportState& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Case::succeeded:
            return destinationURL == other.destinationURL && unavailableArtifactCount == other.unavailableArtifactCount;
        case Case::failed: return message == other.message;
        case Case::idle:
        case Case::exporting: return true;
    }
    // Reached only for a kind outside the four cases.
    return true;
}

DiagnosticsExportController::DiagnosticsExportController(std::shared_ptr<const DiagnosticsExporting> exporter,
                                                         async::Executor& mainExecutor, QObject* parent)
    : QObject(parent), exporter_(std::move(exporter)), mainExecutor_(&mainExecutor) {}

DiagnosticsExportController::~DiagnosticsExportController() = default;

const std::string& DiagnosticsExportController::failureMessage() { return DiagnosticsExportError::errorDescription(); }

async::Task<void> DiagnosticsExportController::exportReport(DiagnosticsAppSnapshot snapshot,
                                                            std::filesystem::path destinationURL) {
    // A second call returns without touching the state; the exporter also refuses a second export
    // in the same process.
    if (state_.kind == DiagnosticsExportState::Case::exporting) co_return;
    // A fresh flag for each export: the observer captures this one, so a later export's flag is
    // never read by an earlier export.
    const auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancelled_ = cancelled;
    // No share is known until the exporter first reports one.
    progress_.reset();
    setState(DiagnosticsExportState::exporting());
    const std::weak_ptr<bool> alive = alive_;
    const auto exporter = exporter_;
    DiagnosticsExportObserver observer;
    observer.cancelRequested = [cancelled] { return cancelled->load(); };
    // Reported from the export's threads, shown on the main one: only the latest share matters.
    observer.progress = [alive, controller = this, executor = mainExecutor_](double share) {
        executor->post([alive, controller, share] {
            if (alive.expired() || controller->state_.kind != DiagnosticsExportState::Case::exporting) return;
            // Posts can arrive out of order: after 0.4 is shown, a late 0.3 is dropped, so
            // progress never moves back.
            if (controller->progress_ && *controller->progress_ >= share) return;
            controller->progress_ = share;
            emit controller->progressChanged();
        });
    };
    DiagnosticsExportState outcome;
    try {
        // Named before it is awaited: GCC 12 may destroy a temporary of an awaited expression twice.
        auto exporting = exporter->exportReport(std::move(snapshot), std::move(destinationURL), std::move(observer));
        const DiagnosticsExportResult result = co_await std::move(exporting);
        outcome = DiagnosticsExportState::succeeded(result.destinationURL, result.unavailableArtifactCount);
    } catch (const DiagnosticsExportError& error) {
        // Only a cancellation returns to idle; any other export error, including exportInProgress,
        // shows the failure sentence.
        outcome = error.kind() == DiagnosticsExportError::Kind::cancelled
                      ? DiagnosticsExportState::idle()
                      : DiagnosticsExportState::failed(failureMessage());
    } catch (...) {
        // Whatever went wrong, the user sees one sentence.
        outcome = DiagnosticsExportState::failed(failureMessage());
    }
    // The controller was destroyed while the export ran: nothing of it may be touched.
    if (alive.expired()) co_return;
    // A cancelled export that finished anyway has done what it set out to: its archive is there.
    cancelled_.reset();
    // Cleared before the state changes, so stateChanged listeners already see no progress.
    progress_.reset();
    setState(std::move(outcome));
}

void DiagnosticsExportController::startExport(DiagnosticsAppSnapshot snapshot, std::filesystem::path destinationURL) {
    async::spawn(*mainExecutor_, exportIfAlive(alive_, this, std::move(snapshot), std::move(destinationURL)));
}

void DiagnosticsExportController::cancel() {
    // exchange makes a repeated request a no-op, so progressChanged is emitted once for each
    // export's cancellation.
    if (state_.kind != DiagnosticsExportState::Case::exporting || !cancelled_ || cancelled_->exchange(true)) return;
    emit progressChanged();
}

// False when no export has run, and again once one has ended and dropped its flag.
bool DiagnosticsExportController::cancelRequested() const { return cancelled_ && cancelled_->load(); }

void DiagnosticsExportController::reset() {
    if (state_.kind == DiagnosticsExportState::Case::exporting) return;
    setState(DiagnosticsExportState::idle());
}

void DiagnosticsExportController::setState(DiagnosticsExportState state) {
    // Equal states, judged by operator==, emit nothing.
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
}

std::string archiveFileName(Date date) {
    // "2025-01-31T09:15:02Z" becomes "20250131-091502".
    std::string stamp;
    // Every character except the digits and the date-time separator T is dropped.
    for (const char c : formatISO8601(date)) {
        if (c >= '0' && c <= '9') stamp += c;
        if (c == 'T') stamp += '-';
    }
    return "Velunor-Diagnostics-" + stamp + ".zip";
}

}  // namespace velunor
