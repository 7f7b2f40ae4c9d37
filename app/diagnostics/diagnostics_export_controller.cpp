#include "app/diagnostics/diagnostics_export_controller.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace velunor {
namespace {

async::Task<void> exportIfAlive(std::weak_ptr<bool> alive, DiagnosticsExportController* controller,
                                DiagnosticsAppSnapshot snapshot, std::filesystem::path destination) {
    // The task starts a turn later; the controller may be gone by then.
    if (alive.expired()) co_return;
    auto exporting = controller->exportReport(std::move(snapshot), std::move(destination));
    co_await std::move(exporting);
}

}  // namespace

bool DiagnosticsExportState::operator==(const DiagnosticsExportState& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Case::succeeded:
            return destinationURL == other.destinationURL && unavailableArtifactCount == other.unavailableArtifactCount;
        case Case::failed: return message == other.message;
        case Case::idle:
        case Case::exporting: return true;
    }
    return true;
}

DiagnosticsExportController::DiagnosticsExportController(std::shared_ptr<const DiagnosticsExporting> exporter,
                                                         async::Executor& mainExecutor, QObject* parent)
    : QObject(parent), exporter_(std::move(exporter)), mainExecutor_(&mainExecutor) {}

DiagnosticsExportController::~DiagnosticsExportController() = default;

const std::string& DiagnosticsExportController::failureMessage() { return DiagnosticsExportError::errorDescription(); }

async::Task<void> DiagnosticsExportController::exportReport(DiagnosticsAppSnapshot snapshot,
                                                            std::filesystem::path destinationURL) {
    if (state_.kind == DiagnosticsExportState::Case::exporting) co_return;
    setState(DiagnosticsExportState::exporting());
    const std::weak_ptr<bool> alive = alive_;
    const auto exporter = exporter_;
    DiagnosticsExportState outcome;
    try {
        // Named before it is awaited: GCC 12 may destroy a temporary of an awaited expression twice.
        auto exporting = exporter->exportReport(std::move(snapshot), std::move(destinationURL));
        const DiagnosticsExportResult result = co_await std::move(exporting);
        outcome = DiagnosticsExportState::succeeded(result.destinationURL, result.unavailableArtifactCount);
    } catch (...) {
        // Whatever went wrong, the user sees one sentence.
        outcome = DiagnosticsExportState::failed(failureMessage());
    }
    if (alive.expired()) co_return;
    setState(std::move(outcome));
}

void DiagnosticsExportController::startExport(DiagnosticsAppSnapshot snapshot, std::filesystem::path destinationURL) {
    async::spawn(*mainExecutor_, exportIfAlive(alive_, this, std::move(snapshot), std::move(destinationURL)));
}

void DiagnosticsExportController::reset() {
    if (state_.kind == DiagnosticsExportState::Case::exporting) return;
    setState(DiagnosticsExportState::idle());
}

void DiagnosticsExportController::setState(DiagnosticsExportState state) {
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
}

std::string archiveFileName(Date date) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day day{days};
    const hh_mm_ss time{seconds - days};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return std::string("Velunor-Diagnostics-") + stamp + ".zip";
}

}  // namespace velunor
