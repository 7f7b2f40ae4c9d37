// The diagnostics block: the save panel, the state the export records, the progress and outcome
// lines, cancelling, and showing the archive.
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "tests/settings/settings_fixture.h"

namespace velunor::testing {
namespace {

using ExportState = DiagnosticsExportState;

// Builds one diagnostics block from the shared environment, so its exporter, save panel and file
// viewer are the fixture's fakes that each test drives by hand. Destroying the block stands for
// the user closing the window.
class DiagnosticsBlockTest : public SettingsTest {
protected:
    // The block is built in the member initialiser, after the SettingsTest base is complete, so
    // environment() can already read the fixture's fakes.
    DiagnosticsBlockTest() : block(std::make_unique<DiagnosticsSettingsBlock>(environment())) {}
    // An export a test leaves running is dropped with its task, which its resumer owns.
    ~DiagnosticsBlockTest() override { exporter->pending.reset(); }

    // Only opens the save panel: the fake chooser stores its callback, and nothing is exported
    // until the test answers.
    void clickExport() { QTest::mouseClick(part(*block, "exportDiagnosticsButton"), Qt::LeftButton); }
    // The user picks a file, and the export's task starts.
    void exportTo(const std::filesystem::path& file) {
        // The order matters: the click raises the panel, the answer confirms a path, and runMain
        // runs the queued main-executor work that actually starts the export. Until then
        // exporter->pending stays empty and the controller is still idle.
        clickExport();
        saveChooser.answer(file);
        h.runMain();
    }

    // Held in a unique_ptr so a test can reset it in the middle of an export or while a panel is
    // up.
    std::unique_ptr<DiagnosticsSettingsBlock> block;
};

// Zero omits the clause, one takes the singular "source", and two or more take the plural.
TEST(DiagnosticsSavedText, CountsTheUnavailableSources) {
    const std::pair<int64_t, std::string> rows[] = {
        {0, "Diagnostics report saved."},
        {1, "Diagnostics report saved with 1 unavailable source."},
        {2, "Diagnostics report saved with 2 unavailable sources."},
        {3, "Diagnostics report saved with 3 unavailable sources."},
    };
    for (const auto& [count, text] : rows) EXPECT_EQ(diagnosticsSavedText(count), text);
}

// The snapshot must be the model as it stands when the user confirms the panel, not when Export
// was clicked.
TEST_F(DiagnosticsBlockTest, TheSnapshotIsTheModelsStateWhenTheUserConfirms) {
    HoldState held = ModelHarness::heldState(true);
    // This second target has no pid (std::nullopt); the snapshot writes that as "none".
    held.heldTargets.push_back({"com.apple.cameracaptured", ServiceDomain::system, std::nullopt, ControlMode::sigstop});
    h.client->setDaemonState(held);
    // Refresh so that the model takes up the daemon's held state before the export reads it.
    h.run(model.refresh());

    clickExport();
    // This is set after the click and before the answer, so finding it in the snapshot proves the
    // state is read on confirmation.
    model.setTransientMessage("Refreshed.");  // while the panel is up
    saveChooser.answer("/exports/report.zip");
    h.runMain();

    // One confirmed export gives exactly one snapshot.
    ASSERT_EQ(exporter->snapshots.size(), 1u);
    const DiagnosticsAppSnapshot& snapshot = exporter->snapshots.front();
    // Each target appears as domain:label:pid, and a missing pid is written as "none".
    EXPECT_EQ(snapshot.heldTargets, (std::vector<std::string>{"system:com.apple.appleh13camerad:311",
                                                              "system:com.apple.cameracaptured:none"}));
    EXPECT_EQ(snapshot.holdMode, "holding");
    EXPECT_TRUE(snapshot.microphoneMuted);
    EXPECT_EQ(snapshot.transientMessage, "Refreshed.");
    // The expected values come from the model's own accessors, so these lines test the copying of
    // state, not any particular state.
    EXPECT_EQ(snapshot.protectionPresentationState, toString(model.protectionStatus().presentationState));
    EXPECT_EQ(snapshot.protectionServiceDiagnostic, toString(model.protectionStatus().protectionServiceDiagnostic));
    EXPECT_EQ(snapshot.setupState, toString(model.setupState()));
    EXPECT_EQ(snapshot.helperReachable, model.helperStatus().reachable);
    EXPECT_EQ(snapshot.helperCurrent, model.helperInstallState().binaryCurrent);
    EXPECT_EQ(snapshot.lastSuccessfulHelperContactAt, model.lastSuccessfulHelperContactAt());
    EXPECT_EQ(snapshot.detection, model.detectionResult());
    EXPECT_EQ(exporter->destinations, (std::vector<std::filesystem::path>{"/exports/report.zip"}));
}

TEST_F(DiagnosticsBlockTest, TheSavePanelProposesTheArchiveName) {
    clickExport();
    // One click gives one request. The proposed name is built from the fixture's fixed `now`, so
    // it is stable.
    ASSERT_EQ(saveChooser.requests.size(), 1u);
    EXPECT_EQ(saveChooser.requests.front(),
              (SaveFileRequest{"Export Velunor Diagnostics", "Export", "Velunor-Diagnostics-20250131-091502.zip",
                               "Zip archives (*.zip)", "zip"}));
    // The panel is given the block itself as its parent widget.
    EXPECT_EQ(saveChooser.parents.front(), block.get());
}

TEST_F(DiagnosticsBlockTest, ProgressThenOutcomeAndAResultStaysUntilTheNextConfirmedExport) {
    EXPECT_FALSE(shows(*block, "diagnosticsProgress"));
    exportTo("/exports/first.zip");
    // Export stays disabled while one export runs, so a second cannot start beside it.
    EXPECT_FALSE(part(*block, "exportDiagnosticsButton")->isEnabled());
    EXPECT_TRUE(shows(*block, "diagnosticsProgress"));

    // The result carries the path and one unavailable source, which selects the singular text
    // below.
    exporter->succeed({"/exports/first.zip", 1});
    h.runMain();
    EXPECT_TRUE(part(*block, "exportDiagnosticsButton")->isEnabled());
    EXPECT_FALSE(shows(*block, "diagnosticsProgress"));
    EXPECT_TRUE(shows(*block, "diagnosticsSaved"));
    EXPECT_EQ(textOf(*block, "diagnosticsSaved"), "Diagnostics report saved with 1 unavailable source.");

    QTest::mouseClick(part(*block, "showInFinderButton"), Qt::LeftButton);
    // Show reveals the path from the last result, not the path that was asked for.
    EXPECT_EQ(fileViewer->revealed, (std::vector<std::filesystem::path>{"/exports/first.zip"}));

    // Cancelling keeps the result; confirming clears it at once, before the export runs.
    clickExport();
    // An empty answer means the panel was cancelled: no export call is made, and the earlier
    // result stays on screen.
    saveChooser.answer(std::nullopt);
    EXPECT_TRUE(shows(*block, "diagnosticsSaved"));
    EXPECT_EQ(exporter->calls, 1);
    clickExport();
    saveChooser.answer("/exports/second.zip");
    // Confirming hides the old result at once, and the controller is back to idle before runMain
    // starts the new export.
    EXPECT_FALSE(shows(*block, "diagnosticsSaved"));
    EXPECT_EQ(block->controller().state(), ExportState::idle());

    h.runMain();
    // Any exception other than the cancelled kind shows the fixed failure line; the exception's
    // message ("disk full") is never shown.
    exporter->fail(std::make_exception_ptr(std::runtime_error("disk full")));
    h.runMain();
    EXPECT_TRUE(shows(*block, "diagnosticsFailure"));
    EXPECT_EQ(textOf(*block, "diagnosticsFailure"), "The diagnostics report could not be created.");
    EXPECT_TRUE(part(*block, "exportDiagnosticsButton")->isEnabled());
}

TEST_F(DiagnosticsBlockTest, WhileExportingTheShareDoneAndACancelShow) {
    exportTo("/exports/report.zip");
    EXPECT_TRUE(shows(*block, "cancelDiagnosticsButton"));
    // The share label stays hidden until the first progress value arrives; 0.42 is then shown as
    // "42%".
    EXPECT_FALSE(shows(*block, "diagnosticsProgressShare"));  // still collecting
    exporter->observers.back().progress(0.42);
    h.runMain();
    EXPECT_EQ(textOf(*block, "diagnosticsProgressShare"), "42%");

    QTest::mouseClick(part(*block, "cancelDiagnosticsButton"), Qt::LeftButton);
    // Cancel only raises the observer's flag and disables itself, so it cannot be sent twice. The
    // export still has to end, here with a cancelled error.
    EXPECT_TRUE(exporter->observers.back().cancelRequested());
    EXPECT_FALSE(part(*block, "cancelDiagnosticsButton")->isEnabled());
    // A cancelled error ends quietly: no failure line and no result, just Export enabled again.
    exporter->fail(
        std::make_exception_ptr(DiagnosticsExportError(DiagnosticsExportError::Kind::cancelled, "cancelled")));
    h.runMain();
    EXPECT_FALSE(shows(*block, "diagnosticsProgress"));
    EXPECT_FALSE(shows(*block, "diagnosticsFailure"));
    EXPECT_FALSE(shows(*block, "diagnosticsSaved"));
    EXPECT_TRUE(part(*block, "exportDiagnosticsButton")->isEnabled());
}

TEST_F(DiagnosticsBlockTest, AFileManagerThatCannotBeReachedIsSaidWithTheArchivesPath) {
    exportTo("/exports/first.zip");
    exporter->succeed({"/exports/first.zip", 0});
    h.runMain();
    EXPECT_FALSE(shows(*block, "showInFinderFailure"));

    QTest::mouseClick(part(*block, "showInFinderButton"), Qt::LeftButton);
    // The fake keeps the failure callback of the latest reveal request; calling it stands for no
    // file manager being reachable.
    ASSERT_TRUE(fileViewer->answerFailure);
    fileViewer->answerFailure("none is running, and no program that opens folders is installed");
    EXPECT_TRUE(shows(*block, "showInFinderFailure"));
    // The text joins the reason to the archive path, so the user can still find the report.
    EXPECT_EQ(textOf(*block, "showInFinderFailure"),
              "Could not open a file manager: none is running, and no program that opens folders is installed. "
              "The report is at /exports/first.zip.");
    EXPECT_TRUE(shows(*block, "diagnosticsSaved"));

    // Trying again clears it until the answer; a new export clears it, and the old answer is dropped.
    QTest::mouseClick(part(*block, "showInFinderButton"), Qt::LeftButton);
    // A new attempt clears the old failure until its own answer arrives.
    EXPECT_FALSE(shows(*block, "showInFinderFailure"));
    // The previous attempt's callback is kept. After a new export finishes, an answer through it
    // must not bring the failure back.
    const auto lateAnswer = fileViewer->answerFailure;
    exportTo("/exports/second.zip");
    exporter->succeed({"/exports/second.zip", 0});
    h.runMain();
    lateAnswer("none is running, and no program that opens folders is installed");
    EXPECT_FALSE(shows(*block, "showInFinderFailure"));

    // Closing the window first leaves the answer nowhere to go.
    QTest::mouseClick(part(*block, "showInFinderButton"), Qt::LeftButton);
    const auto answerAfterClose = fileViewer->answerFailure;
    // The block is destroyed first. Nothing is checked afterwards: the test passes when the late
    // answer does nothing with the destroyed block.
    block.reset();
    answerAfterClose("none is running, and no program that opens folders is installed");
}

// The settings window keeps one export for all its visits to General: switching section while it runs
// loses neither its progress nor its result, and no second export starts beside it.
TEST_F(SettingsTest, TheExportIsKeptAcrossASectionSwitch) {
    auto view = makeView();
    // Shown at the window's own width, so the detail page lays out as it does in the app.
    showAtWidth(*view, SettingsView::windowSize.width());
    view->setSelectedSection(SettingsSectionID::general);
    QTest::mouseClick(part(*view->detailPage(), "exportDiagnosticsButton"), Qt::LeftButton);
    saveChooser.answer("/exports/report.zip");
    h.runMain();
    // pending is set only once the export's task has started and the exporter is holding it.
    ASSERT_TRUE(exporter->pending);

    // Leaving General and coming back must still show the running export, because the view, not
    // the page, keeps the controller.
    view->setSelectedSection(SettingsSectionID::protection);
    view->setSelectedSection(SettingsSectionID::general);
    EXPECT_TRUE(shows(*view->detailPage(), "diagnosticsProgress"));
    EXPECT_FALSE(part(*view->detailPage(), "exportDiagnosticsButton")->isEnabled());
    EXPECT_NE(view->diagnosticsController(), nullptr);

    view->setSelectedSection(SettingsSectionID::updates);
    // The result arrives while another section is showing. On return to General, the saved line
    // must still be there.
    exporter->succeed({"/exports/report.zip", 0});
    h.runMain();
    view->setSelectedSection(SettingsSectionID::general);
    EXPECT_TRUE(shows(*view->detailPage(), "diagnosticsSaved"));
    EXPECT_EQ(textOf(*view->detailPage(), "diagnosticsSaved"), "Diagnostics report saved.");
    EXPECT_EQ(exporter->calls, 1);
    // The plain SettingsTest fixture has no destructor that drops the pending export, so it is
    // dropped here.
    exporter->pending.reset();
}

TEST_F(DiagnosticsBlockTest, ClosingTheWindowDuringAnExportLetsTheExportEndQuietly) {
    exportTo("/exports/report.zip");
    ASSERT_TRUE(exporter->pending);
    // The export finishes after its block is gone; runMain delivers that result with no block to
    // receive it.
    block.reset();
    exporter->succeed({"/exports/report.zip", 0});
    h.runMain();

    // A panel that answers after its window went does nothing either.
    block = std::make_unique<DiagnosticsSettingsBlock>(environment());
    clickExport();
    block.reset();
    saveChooser.answer("/exports/late.zip");
    h.runMain();
    EXPECT_EQ(exporter->calls, 1);
}

// The save panel gives the settings window and the keyboard back to what opened it, however it
// closes: Escape and its Cancel to Export Diagnostics…, its Export to the Cancel beside the progress
// that stands for Export while it works, and back to Export once it is done; with the focus ring
// when a key closed the panel.
TEST_F(SettingsTest, TheSavePanelGivesTheKeyboardBackHoweverItCloses) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A copy of the environment in which only the save chooser is replaced by the real file
    // dialog.
    auto withPanel = environment();
    withPanel.chooseSaveFile = fileDialogSaveChooser();
    SettingsView view(withPanel);
    view.setSelectedSection(SettingsSectionID::general);
    view.show();
    view.activateWindow();
    // The window must be active first; otherwise where focus returns after the panel closes would
    // prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto* exportButton = part<QAbstractButton>(*view.detailPage(), "exportDiagnosticsButton");

    // Reaches the dialog's standard buttons through the QDialogButtonBox it contains.
    auto button = [](QFileDialog& panel, QDialogButtonBox::StandardButton which) {
        return panel.findChild<QDialogButtonBox*>()->button(which);
    };
    // Picks a file in the temporary folder and confirms it with Return or a click on Save, then
    // runs the main executor so the export starts.
    auto exportTo = [&](QFileDialog& panel, const char* name, bool key) {
        panel.selectFile(folder.filePath(name));
        if (key)
            QTest::keyClick(&panel, Qt::Key_Return);
        else
            QTest::mouseClick(button(panel, QDialogButtonBox::Save), Qt::LeftButton);
        h.runMain();  // the export starts: Export waits, Cancel stands for it
    };
    // For each way of closing the panel: the object name that should hold focus afterwards, and
    // whether the focus ring shows. The ring shows only when a key closed the panel.
    const struct {
        const char* how;
        std::function<void(QFileDialog&)> close;
        const char* focused;
        bool ring;
    } cases[] = {
        {"Escape", [](QFileDialog& panel) { QTest::keyClick(&panel, Qt::Key_Escape); }, "exportDiagnosticsButton",
         true},
        {"Cancel",
         [&](QFileDialog& panel) { QTest::mouseClick(button(panel, QDialogButtonBox::Cancel), Qt::LeftButton); },
         "exportDiagnosticsButton", false},
        {"Export", [&](QFileDialog& panel) { exportTo(panel, "report.zip", false); }, "cancelDiagnosticsButton", false},
        {"Return", [&](QFileDialog& panel) { exportTo(panel, "report-2.zip", true); }, "cancelDiagnosticsButton", true},
    };
    // The ring counts as showing only when the focused widget is a KeyboardFocusRing button that
    // reports keyboard focus.
    auto ringShows = [] {
        auto* focused = dynamic_cast<KeyboardFocusRing<QAbstractButton>*>(QApplication::focusWidget());
        return focused && focused->hasKeyboardFocus();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Clicked while the keyboard is elsewhere: Export opened the panel, and gets the keyboard.
        part(view, "sidebarRow.general")->setFocus(Qt::TabFocusReason);
        QTest::mouseClick(exportButton, Qt::LeftButton);
        auto* panel = view.findChild<QFileDialog*>("savePanel");
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
        c.close(*panel);
        // Delivers the deferred deletion of the closed panel before focus is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &view; }, 2000));
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), c.focused);
        EXPECT_EQ(ringShows(), c.ring);
        // Escape and Cancel start no export, so they have no second step.
        if (!exporter->pending) continue;
        // The export ends; focus must move from Cancel back to Export and keep the same ring
        // state.
        exporter->succeed({folder.filePath("report.zip").toStdString(), 0});
        h.runMain();
        EXPECT_EQ(QApplication::focusWidget(), exportButton);
        EXPECT_EQ(ringShows(), c.ring);
    }
}

TEST(FileDialogSaveChooser, AsksWindowModallyAndAnswersOnce) {
    QWidget window;
    std::vector<std::optional<std::filesystem::path>> answers;
    const auto chooser = fileDialogSaveChooser();
    // The same instant as the fixture's `now`, so the proposed file name matches the one checked
    // below.
    const auto request = diagnosticsSaveRequest(Date(std::chrono::seconds(1'738'314'902)));
    for (const int result : {QDialog::Rejected, QDialog::Accepted}) {
        chooser(&window, request, [&](std::optional<std::filesystem::path> file) { answers.push_back(file); });
        auto* dialog = window.findChild<QFileDialog*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Export Velunor Diagnostics");
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Export");
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->defaultSuffix(), "zip");
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        // Ends the dialog with the given result, as its own buttons would.
        static_cast<QDialog*>(dialog)->done(result);  // as the dialog's own buttons end it
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // After its answer, the dialog is deleted; none is left behind under the window.
        EXPECT_EQ(window.findChild<QFileDialog*>(), nullptr);
    }
    ASSERT_EQ(answers.size(), 2u);
    // Rejected answers with nothing. Accepted answers with the proposed name, since no other file
    // was selected.
    EXPECT_EQ(answers[0], std::nullopt);
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(answers[1]->filename(), "Velunor-Diagnostics-20250131-091502.zip");
}

}  // namespace
}  // namespace velunor::testing
