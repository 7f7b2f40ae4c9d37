// The export controller's states over a hand-driven exporter, and the archive's proposed name.
#include "app/diagnostics/diagnostics_export_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include "tests/diagnostics/diagnostics_test_support.h"

namespace velunor {
namespace {

using testing::HandDrivenExporter;

using State = DiagnosticsExportState;

// Every stateChanged signal appends the current state to seen, so tests can check the exact
// sequence of states emitted.
class DiagnosticsExportControllerTest : public ::testing::Test {
protected:
    DiagnosticsExportControllerTest() {
        QObject::connect(&controller, &DiagnosticsExportController::stateChanged,
                         [this] { seen.push_back(controller.state()); });
    }

    // startExport only queues work on main; running main until idle is what reaches the exporter.
    void start(const std::filesystem::path& destination) {
        controller.startExport(DiagnosticsAppSnapshot{}, destination);
        main.runUntilIdle();
    }

    // main is declared before controller, so it exists when the controller is built from it and is
    // destroyed after the controller. exporter must also precede controller, whose initializer
    // reads it.
    async::ManualExecutor main;
    std::shared_ptr<HandDrivenExporter> exporter = std::make_shared<HandDrivenExporter>();
    DiagnosticsExportController controller{exporter, main};
    std::vector<State> seen;
};

TEST_F(DiagnosticsExportControllerTest, AnExportGoesThroughExportingToItsOutcome) {
    EXPECT_EQ(controller.state(), State::idle());
    controller.startExport(DiagnosticsAppSnapshot{}, "/out/a.zip");
    // Start emits no idle state, so seen begins with exporting.
    EXPECT_EQ(controller.state(), State::idle());  // the handler returned before anything ran
    main.runUntilIdle();
    EXPECT_EQ(controller.state(), State::exporting());

    exporter->succeed({"/out/a.zip", 2});
    main.runUntilIdle();
    EXPECT_EQ(controller.state(), State::succeeded("/out/a.zip", 2));
    EXPECT_EQ(seen, (std::vector<State>{State::exporting(), State::succeeded("/out/a.zip", 2)}));
}

TEST_F(DiagnosticsExportControllerTest, ShowsTheExportsProgressAndCancelsItBackToIdle) {
    int progressSignals = 0;
    QObject::connect(&controller, &DiagnosticsExportController::progressChanged, [&] { ++progressSignals; });
    // With no export running, cancel changes nothing and emits no progress signal.
    controller.cancel();  // none runs: nothing happens
    EXPECT_EQ(progressSignals, 0);
    start("/out/a.zip");
    ASSERT_EQ(exporter->observers.size(), 1u);
    const auto& observer = exporter->observers[0];
    EXPECT_EQ(controller.progress(), std::nullopt);

    // Shares reported from the export's thread reach the main thread; a late, smaller one is dropped.
    observer.progress(0.25);
    observer.progress(0.5);
    EXPECT_EQ(controller.progress(), std::nullopt);
    main.runUntilIdle();
    EXPECT_EQ(controller.progress(), 0.5);
    observer.progress(0.4);
    main.runUntilIdle();
    EXPECT_EQ(controller.progress(), 0.5);

    EXPECT_FALSE(observer.cancelRequested());
    // cancel sets the flag on both the export's observer and the controller, but the state stays
    // exporting until the exporter reports.
    controller.cancel();
    EXPECT_TRUE(observer.cancelRequested());
    EXPECT_TRUE(controller.cancelRequested());
    EXPECT_EQ(controller.state(), State::exporting());  // until the export has cleaned up
    // A cancelled error leads back to idle, not to failed, and clears both the progress and the
    // cancel flag.
    exporter->fail(
        std::make_exception_ptr(DiagnosticsExportError(DiagnosticsExportError::Kind::cancelled, "cancelled")));
    main.runUntilIdle();
    EXPECT_EQ(controller.state(), State::idle());
    EXPECT_EQ(controller.progress(), std::nullopt);
    EXPECT_FALSE(controller.cancelRequested());
    EXPECT_EQ(seen, (std::vector<State>{State::exporting(), State::idle()}));

    // The next export starts afresh: not cancelled, no share yet.
    start("/out/b.zip");
    ASSERT_EQ(exporter->observers.size(), 2u);
    EXPECT_FALSE(exporter->observers[1].cancelRequested());
    EXPECT_EQ(controller.progress(), std::nullopt);
    exporter->succeed({"/out/b.zip", 0});
    main.runUntilIdle();
    EXPECT_EQ(controller.state(), State::succeeded("/out/b.zip", 0));
}

TEST_F(DiagnosticsExportControllerTest, EveryFailureShowsTheSameSentence) {
    // Different error kinds, a system_error, and even an export-in-progress error all collapse to
    // the one failed message.
    const std::exception_ptr failures[] = {
        std::make_exception_ptr(DiagnosticsExportError(DiagnosticsExportError::Kind::packagingFailed, "zip failed")),
        std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "cannot create /out/a.zip")),
        std::make_exception_ptr(DiagnosticsExportError(DiagnosticsExportError::Kind::exportInProgress, "busy")),
    };
    for (const auto& failure : failures) {
        start("/out/a.zip");
        exporter->fail(failure);
        main.runUntilIdle();
        EXPECT_EQ(controller.state(), State::failed("The diagnostics report could not be created."));
    }
}

TEST_F(DiagnosticsExportControllerTest, WhileAnExportRunsAnotherStartsNothingAndResetWaits) {
    start("/out/a.zip");
    // The second start is ignored while the first runs: calls stays 1 and b.zip never reaches
    // destinations. reset during an export leaves it exporting.
    start("/out/b.zip");
    controller.reset();
    EXPECT_EQ(controller.state(), State::exporting());
    EXPECT_EQ(exporter->calls, 1);

    exporter->succeed({"/out/a.zip", 0});
    main.runUntilIdle();
    EXPECT_EQ(controller.state(), State::succeeded("/out/a.zip", 0));
    // reset after a success or a failure returns to idle.
    controller.reset();
    EXPECT_EQ(controller.state(), State::idle());

    start("/out/c.zip");
    exporter->fail(std::make_exception_ptr(std::runtime_error("no")));
    main.runUntilIdle();
    controller.reset();
    EXPECT_EQ(controller.state(), State::idle());
    EXPECT_EQ(exporter->destinations, (std::vector<std::filesystem::path>{"/out/a.zip", "/out/c.zip"}));
}

// The controller is destroyed while its export is pending. The completion still posts work to main
// (runUntilIdle reports tasks run), but that work is dropped without touching the destroyed
// controller.
TEST_F(DiagnosticsExportControllerTest, AnExportThatEndsAfterItsControllerIsGoneIsDropped) {
    auto owned = std::make_unique<DiagnosticsExportController>(exporter, main);
    owned->startExport(DiagnosticsAppSnapshot{}, "/out/a.zip");
    main.runUntilIdle();
    ASSERT_TRUE(exporter->pending.has_value());
    owned.reset();
    exporter->succeed({"/out/a.zip", 0});
    EXPECT_GT(main.runUntilIdle(), 0u);

    // One started but not yet run when its controller goes does not run at all.
    owned = std::make_unique<DiagnosticsExportController>(exporter, main);
    owned->startExport(DiagnosticsAppSnapshot{}, "/out/b.zip");
    // Destroying the controller before main runs means the queued start never reaches the
    // exporter, so calls stays at 1.
    owned.reset();
    main.runUntilIdle();
    EXPECT_EQ(exporter->calls, 1);
}

// Equality checks the case and its payload: succeeded compares both path and count, and failed
// compares the message.
TEST(DiagnosticsExportStateTest, StatesCompareCaseByCase) {
    EXPECT_EQ(State::idle(), State::idle());
    EXPECT_NE(State::idle(), State::exporting());
    EXPECT_EQ(State::succeeded("/a.zip", 1), State::succeeded("/a.zip", 1));
    EXPECT_NE(State::succeeded("/a.zip", 1), State::succeeded("/a.zip", 2));
    EXPECT_NE(State::succeeded("/a.zip", 1), State::succeeded("/b.zip", 1));
    EXPECT_EQ(State::failed("x"), State::failed("x"));
    EXPECT_NE(State::failed("x"), State::failed("y"));
}

TEST(ArchiveFileNameTest, NamesTheUTCTimeOnA24HourClockWhateverTheTimeZone) {
    // TZ is saved, set to a zone far from UTC, and restored at the end. EXPECT_EQ does not return
    // on failure, so the restore always runs.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    using namespace std::chrono;
    // 09:15:02 UTC gives "091502".
    const Date morning = sys_days{2025y / January / 31} + 9h + 15min + 2s;
    // 21:05:09.999 gives "210509": the hour is on a 24-hour clock and milliseconds are truncated,
    // not rounded.
    const Date evening = sys_days{2025y / December / 31} + 21h + 5min + 9s + 999ms;
    EXPECT_EQ(archiveFileName(morning), "Velunor-Diagnostics-20250131-091502.zip");
    EXPECT_EQ(archiveFileName(evening), "Velunor-Diagnostics-20251231-210509.zip");
    // If TZ was unset before, it is unset again rather than set to an empty value.
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace velunor
