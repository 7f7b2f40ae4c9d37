// What the user sees on clicking the menu-bar icon: a 380 wide panel that states the protection
// state, one tile for camera privacy and one for the microphone, a button that gives both back, a
// row of icon buttons (refresh, settings, updates, diagnostics), the evidence panel on request, the
// automation status line, the last outcome message and Quit.
//
// The panel holds no protection logic: every text, symbol, tint and flag comes worked out from the
// presenter (its panel presentation and trust snapshot), and every control starts one command of the
// command port and returns; the outcome arrives with the next snapshot.
//
// Object names: "hero", "cameraTile", "microphoneTile", "refreshButton", "settingsButton",
// "updatesButton", "diagnosticsButton", "restoreButton", "diagnosticsBlock", "recoveryNotice",
// "evidenceCard" (its rows "evidenceRow", each named by the item's id in its property "itemID"),
// "featureStatus", "message" and "quitButton".
#pragma once

#include <QWidget>
#include <vector>

#include "app/model/protection_types.h"
#include "app/shell/app_feature.h"
#include "app/shell/app_update.h"
#include "app/shell/model_commands.h"
#include "app/shell/model_presenter.h"
#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/styled_label.h"

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace velunor {

class RevealClip;

class MenuBarContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 380;
    static constexpr qreal panelCornerRadius = 16;

    // Presses go to the commands; what is shown comes from the presenter. All of them outlive the
    // view.
    MenuBarContentView(ModelCommands& commands, ModelPresenter& presenter, AppFeatureBridge& featureBridge,
                       AppUpdateController& updateController, QWidget* parent = nullptr);

    bool showsDiagnostics() const { return showsDiagnostics_; }
    void toggleDiagnostics();
    // The diagnostics block's spring: its value is how far the block is shown, 0 to 1, both its
    // opacity and the share of its height the panel gives it. Tests drive it by its current time.
    QVariantAnimation* diagnosticsTransition() const { return diagnosticsTransition_; }

    // The controls' operations; the model's each start one command and return at once.
    void runPrimaryAction();
    void toggleMicrophone();
    void restoreAll();
    void refresh();
    void openSettings();
    void checkForUpdates();
    void quit();

    // The panel opens on its first control, the camera tile.
    void focusFirstControl();

    // Always as tall as its content at its fixed width: wrapped text never leaves a gap.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // After every change of what the panel shows.
    void contentChanged();
    // The settings button: the settings window should come to the front.
    void settingsRequested();
    // Quit or Ctrl+Q: the application's quit path should run.
    void quitRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The panel's parts, top to bottom; each makes its widgets and connects their presses.
    void buildTiles();
    QWidget* buildFooter();
    void buildRestoreButton();
    void buildDiagnosticsBlock();
    void buildFeatureStatus();
    QWidget* buildBottomRow();
    void stackSections(QWidget* footer, QWidget* bottom);
    void followSources();

    void showStatus();
    void showTrust();
    void showMessage();
    void showFeatureStatus();
    void showUpdates();
    void showEvidence();
    void buildDiagnosticsTransition();
    void revealDiagnostics(qreal shown);
    void diagnosticsTransitionFinished();

    ModelCommands& commands_;
    ModelPresenter& presenter_;
    AppFeatureBridge& featureBridge_;
    AppUpdateController& updateController_;
    bool showsDiagnostics_ = false;
    // The last thing held was the microphone alone: its tile, not the camera's, takes the focus from
    // a restore button that goes away.
    bool heldMicrophoneOnly_ = false;

    GlassStateHero* hero_;
    GlassToggleRow* camera_;
    GlassToggleRow* microphone_;
    GlassIconButton* refresh_;
    GlassIconButton* settings_;
    GlassIconButton* updates_;
    GlassIconButton* diagnostics_;
    GlassButton* restore_;
    QWidget* diagnosticsBlock_;
    RevealClip* diagnosticsReveal_;
    QGraphicsOpacityEffect* diagnosticsFade_;
    QVariantAnimation* diagnosticsTransition_;
    GlassNotice* recoveryNotice_;
    GlassSurface* evidenceCard_;
    std::vector<ProtectionEvidenceItem> evidenceShown_;
    StyledLabel* featureStatus_;
    StyledLabel* message_;
    GlassButton* quit_;
};

}  // namespace velunor
