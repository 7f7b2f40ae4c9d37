// The diagnostics block at the end of the General page: asks where to save, takes the model's state
// at the moment the user confirms, and hands both to the window's export controller, whose state it
// draws: the button disabled with a progress line while the export runs, then the outcome, with a
// link that shows the archive in the file manager, and why it could not where no file manager can be
// reached, with the archive's path so the user can still find it.
//
// Object names: "exportDiagnosticsButton", "diagnosticsProgress" (indicator and text, then the
// share done once known, "diagnosticsProgressShare", and "cancelDiagnosticsButton"),
// "diagnosticsSaved" (text), "showInFinderButton", "showInFinderFailure", "diagnosticsFailure".
#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>
#include <QWidget>
#include <string>

#include "app/diagnostics/diagnostics_app_snapshot.h"
#include "app/diagnostics/diagnostics_records.h"
#include "app/ui/kit/keyboard_focus.h"
#include "app/ui/settings_environment.h"

namespace velunor {

class GlassButton;
class StyledLabel;

// "Diagnostics report saved." or "... saved with n unavailable source(s).".
std::string diagnosticsSavedText(int64_t unavailableArtifactCount);

// The save panel's request for an archive proposed at `date`.
SaveFileRequest diagnosticsSaveRequest(Date date);

// A small spinning indicator of work without a known end; it turns only while shown.
class ActivityIndicator final : public QWidget {
    Q_OBJECT
public:
    explicit ActivityIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation spin_;
};

// Text in the link colour without button chrome, underlined under the pointer, with the kit's focus
// ring around it when the keyboard brought the focus there.
class LinkButton final : public KeyboardFocusRing<QAbstractButton> {
    Q_OBJECT
public:
    explicit LinkButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class DiagnosticsSettingsBlock final : public QWidget {
    Q_OBJECT
public:
    DiagnosticsSettingsBlock(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    DiagnosticsExportController& controller() const { return *controller_; }
    // The export button's action: the save panel, then the export.
    void presentSavePanel();
    // "Show in Finder"; says so under the saved line when no file manager can be reached.
    void showExport(const std::filesystem::path& archive);

private:
    void exportTo(const std::filesystem::path& destination);
    void presentState();

    SettingsEnvironment environment_;
    DiagnosticsExportController* controller_;
    GlassButton* exportButton_;
    QWidget* progress_;
    QWidget* saved_;
    StyledLabel* savedText_;
    LinkButton* showInFinder_;
    StyledLabel* showInFinderFailure_;
    StyledLabel* failure_;
    StyledLabel* progressShare_;
    LinkButton* cancelButton_;
};

}  // namespace velunor
