/*
 * Builds the menu-bar panel and keeps it in step with the model: a state hero, camera and
 * microphone tiles, footer icon buttons, a restore button, a diagnostics block that springs open
 * and shut, a feature status line, and message with Quit. The constructor builds every section,
 * stacks them in one glass container, and only then connects the presenter, feature bridge and
 * update controller, calling each show method once so the panel starts filled. Show methods
 * rewrite widgets from the current model and emit contentChanged; clicks go to ModelCommands or
 * leave as settingsRequested and quitRequested.
 */
#include "app/ui/menu_bar_content_view.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/ui/kit/glass_window_configurator.h"
#include "app/ui/kit/reveal_clip.h"
#include "app/ui/kit/spring_motion.h"

namespace velunor {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// On takes the good tint and off the critical one, for the hero and both tiles alike.
const AdaptiveColor& onOffTint(bool on) { return on ? protectionGoodTint() : protectionCriticalTint(); }

// Construction here and showTile set the same five things from a card, so a tile looks the same
// whether it was just built or refreshed.
GlassToggleRow* newTile(const MenuPanelCard& card) {
    return new GlassToggleRow(qt(card.title), qt(card.detail), qt(card.symbolName), card.enabled, onOffTint(card.isOn));
}

void showTile(GlassToggleRow& tile, const MenuPanelCard& card) {
    tile.setTitle(qt(card.title));
    tile.setDetail(qt(card.detail));
    tile.setSystemName(qt(card.symbolName));
    tile.setTint(onOffTint(card.isOn));
    tile.setRowEnabled(card.enabled);
}

// One evidence item: its tone's icon beside a label and value line (the item's detail is not shown).
QWidget* evidenceRow(const ProtectionEvidenceItem& item) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("evidenceRow"));
    row->setProperty("itemID", qt(item.id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // A 12-point symbol tinted by the item's tone.
    auto* icon = new SymbolImage(qt(item.systemName), 12, toneTint(item.tone));
    icon->setObjectName(QStringLiteral("icon"));
    // As tall as the value's first line with the fact row's padding above and below, so the icon
    // sits beside that line.
    icon->setFrame({18, QFontMetrics(emphasisFont()).height() + 4});
    // Top-aligned, so a value that wraps grows downward while the icon stays beside its first
    // line.
    layout->addWidget(icon, 0, Qt::AlignTop);
    // Stretch 1 gives the fact row all the width left after the 18-wide icon and 10 of spacing.
    layout->addWidget(new StatusFactRow(qt(item.label), qt(item.value)), 1);
    return row;
}

}  // namespace

MenuBarContentView::MenuBarContentView(ModelCommands& commands, ModelPresenter& presenter,
                                       AppFeatureBridge& featureBridge, AppUpdateController& updateController,
                                       QWidget* parent)
    : QWidget(parent),
      commands_(commands),
      presenter_(presenter),
      featureBridge_(featureBridge),
      updateController_(updateController) {
    setObjectName(QStringLiteral("menuBarContent"));
    // Only the height varies; sizeHint derives it from this fixed width.
    setFixedWidth(panelWidth);

    // Order matters: stackSections places diagnosticsReveal_, which buildDiagnosticsBlock makes,
    // and followSources' show calls touch every widget, so it comes last.
    buildTiles();
    QWidget* footer = buildFooter();
    buildRestoreButton();
    buildDiagnosticsBlock();
    buildFeatureStatus();
    QWidget* bottom = buildBottomRow();
    stackSections(footer, bottom);
    followSources();
}

void MenuBarContentView::buildTiles() {
    const auto& panel = presenter_.panel();
    hero_ = new GlassStateHero(qt(panel.state.title), qt(panel.state.detail), qt(panel.state.symbolName),
                               onOffTint(panel.state.isOn));
    hero_->setObjectName(QStringLiteral("hero"));
    camera_ = newTile(panel.camera);
    camera_->setObjectName(QStringLiteral("cameraTile"));
    // Its detail takes two lines while protection needs setting up or repair: the panel keeps its
    // height, and the microphone tile its place, across the states. The microphone tile keeps the
    // same room so the two tiles stay one size.
    camera_->reserveDetailLines(2);
    // A click on the camera tile runs the menu's primary action, not a camera command of its own.
    connect(camera_, &QAbstractButton::clicked, this, &MenuBarContentView::runPrimaryAction);
    microphone_ = newTile(panel.microphone);
    microphone_->setObjectName(QStringLiteral("microphoneTile"));
    microphone_->reserveDetailLines(2);
    connect(microphone_, &QAbstractButton::clicked, this, &MenuBarContentView::toggleMicrophone);
}

QWidget* MenuBarContentView::buildFooter() {
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("footer"));
    auto* icons = new QHBoxLayout(footer);
    icons->setContentsMargins(0, 0, 0, 0);
    icons->setSpacing(10);
    // Each button gets a symbol, help text, role and object name, and its clicked signal is bound
    // to the given member slot.
    auto iconButton = [this](const char* systemName, const char* helpText, VeluGlassButtonRole role,
                             const char* objectName, void (MenuBarContentView::*pressed)()) {
        auto* button = new GlassIconButton(QLatin1String(systemName), QLatin1String(helpText), role);
        button->setObjectName(QLatin1String(objectName));
        connect(button, &QAbstractButton::clicked, this, pressed);
        return button;
    };
    refresh_ = iconButton("arrow.clockwise", "Refresh", VeluGlassButtonRole::prominent, "refreshButton",
                          &MenuBarContentView::refresh);
    settings_ = iconButton("gearshape", "Open Settings", VeluGlassButtonRole::standard, "settingsButton",
                           &MenuBarContentView::openSettings);
    updates_ = iconButton("arrow.down.circle", "Check for Updates", VeluGlassButtonRole::standard, "updatesButton",
                          &MenuBarContentView::checkForUpdates);
    diagnostics_ = iconButton("info", "Show diagnostics", VeluGlassButtonRole::standard, "diagnosticsButton",
                              &MenuBarContentView::toggleDiagnostics);
    for (auto* button : {refresh_, settings_, updates_}) icons->addWidget(button, 0, Qt::AlignVCenter);
    // The stretch pushes the diagnostics button to the row's right end, apart from the three on
    // the left.
    icons->addStretch(1);
    icons->addWidget(diagnostics_, 0, Qt::AlignVCenter);
    return footer;
}

void MenuBarContentView::buildRestoreButton() {
    restore_ = new GlassButton(QStringLiteral("Restore Camera and Mic Now"), VeluGlassButtonRole::standard);
    restore_->setObjectName(QStringLiteral("restoreButton"));
    restore_->setSymbol(QStringLiteral("arrow.uturn.backward"), 13);
    restore_->setFont(rowTitleFont());
    // Spans the panel's width at a fixed height.
    restore_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    restore_->setFixedHeight(restore_->sizeHint().height() + 8);  // 4 above and below the label
    connect(restore_, &QAbstractButton::clicked, this, &MenuBarContentView::restoreAll);
}

void MenuBarContentView::buildDiagnosticsBlock() {
    diagnosticsBlock_ = new QWidget;
    diagnosticsBlock_->setObjectName(QStringLiteral("diagnosticsBlock"));
    auto* block = new QVBoxLayout(diagnosticsBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(12);
    // Starts empty; showTrust sets its title, detail, tone and visibility.
    recoveryNotice_ = new GlassNotice(QString(), QString(), ProtectionEvidenceTone::warning);
    recoveryNotice_->setObjectName(QStringLiteral("recoveryNotice"));
    evidenceCard_ = new GlassSurface(20);
    evidenceCard_->setObjectName(QStringLiteral("evidenceCard"));
    auto* evidence = new QVBoxLayout(evidenceCard_);
    evidence->setContentsMargins(12, 12, 12, 12);
    evidence->setSpacing(10);
    block->addWidget(recoveryNotice_);
    block->addWidget(evidenceCard_);
    // Closed at start: the block and its reveal clip stay hidden until toggleDiagnostics opens
    // them.
    diagnosticsBlock_->hide();
    buildDiagnosticsTransition();
}

void MenuBarContentView::buildDiagnosticsTransition() {
    // The clip wraps the block, and it is the clip, not the block, that stackSections puts in the
    // panel.
    diagnosticsReveal_ = new RevealClip(diagnosticsBlock_);
    diagnosticsReveal_->setObjectName(QStringLiteral("diagnosticsReveal"));
    diagnosticsReveal_->hide();
    diagnosticsFade_ = new QGraphicsOpacityEffect(diagnosticsReveal_);
    diagnosticsFade_->setEnabled(false);  // drawn directly while at rest
    diagnosticsReveal_->setGraphicsEffect(diagnosticsFade_);
    // Animates the shown fraction between 0 and 1; each value goes through revealDiagnostics, and
    // finished settles the end state.
    diagnosticsTransition_ = new QVariantAnimation(this);
    diagnosticsTransition_->setObjectName(QStringLiteral("diagnosticsTransition"));
    // The spring has settled by the end of this duration (see springSettleMilliseconds).
    diagnosticsTransition_->setDuration(springSettleMilliseconds);
    QEasingCurve spring;
    spring.setCustomType(springEasing);
    diagnosticsTransition_->setEasingCurve(spring);
    connect(diagnosticsTransition_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& shown) { revealDiagnostics(shown.toReal()); });
    connect(diagnosticsTransition_, &QAbstractAnimation::finished, this,
            &MenuBarContentView::diagnosticsTransitionFinished);
}

void MenuBarContentView::revealDiagnostics(qreal shown) {
    // Clip and fade take one value, so height and opacity move together; at 1 the effect is off,
    // below 1, including 0, it stays on.
    diagnosticsReveal_->setShown(shown);
    diagnosticsFade_->setOpacity(shown);
    diagnosticsFade_->setEnabled(shown < 1);
}

void MenuBarContentView::diagnosticsTransitionFinished() {
    // Snaps to exactly 0 or 1 from showsDiagnostics_, whatever the last animated value was.
    revealDiagnostics(showsDiagnostics_ ? 1 : 0);
    // Faded out: now out of the Tab order and the accessibility tree.
    diagnosticsBlock_->setVisible(showsDiagnostics_);
    diagnosticsReveal_->setVisible(showsDiagnostics_);
    diagnosticsReveal_->settleLayouts();
    // Lets the host size itself to the block's final height.
    emit contentChanged();
}

void MenuBarContentView::buildFeatureStatus() {
    featureStatus_ = new StyledLabel(QString(), captionFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words);
    featureStatus_->setObjectName(QStringLiteral("featureStatus"));
    // The same 4-pixel side insets as the bottom row.
    featureStatus_->setContentsMargins(4, 0, 4, 0);
    // An empty status still takes its line.
    featureStatus_->setMinimumHeight(QFontMetrics(captionFont()).height());
}

QWidget* MenuBarContentView::buildBottomRow() {
    auto* bottom = new QWidget;
    bottom->setObjectName(QStringLiteral("bottomRow"));
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(4, 0, 4, 0);
    bottomRow->setSpacing(6);
    message_ = new StyledLabel(QString(), captionFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words);
    message_->setObjectName(QStringLiteral("message"));
    // At most two lines: a longer message ends the second with an ellipsis.
    message_->setMaximumLines(2);
    // Caps the height at two caption lines as well, so the row never grows past what
    // setMaximumLines leaves.
    message_->setMaximumHeight(2 * QFontMetrics(captionFont()).lineSpacing());
    quit_ = new GlassButton(QStringLiteral("Quit"), VeluGlassButtonRole::plain);
    quit_->setObjectName(QStringLiteral("quitButton"));
    quit_->setFont(detailFont());
    quit_->setForeground(ForegroundStyle::secondary());
    connect(quit_, &QAbstractButton::clicked, this, &MenuBarContentView::quit);
    // The message takes the stretch, and Quit keeps its own width at the right, with 8 added to
    // the spacing of 6 between them.
    bottomRow->addWidget(message_, 1, Qt::AlignVCenter);
    bottomRow->addSpacing(8);
    bottomRow->addWidget(quit_, 0, Qt::AlignVCenter);
    return bottom;
}

void MenuBarContentView::stackSections(QWidget* footer, QWidget* bottom) {
    auto* sections = new QWidget;
    sections->setObjectName(QStringLiteral("sections"));
    auto* stack = new QVBoxLayout(sections);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    // Top to bottom in this order, 12 apart; diagnostics enter through their reveal clip, so the
    // block opens in place between the restore button and the feature status.
    for (QWidget* section : std::initializer_list<QWidget*>{hero_, camera_, microphone_, footer, restore_,
                                                            diagnosticsReveal_, featureStatus_, bottom})
        stack->addWidget(section);

    auto* root = new QVBoxLayout(this);
    // 16 pixels around the glass container on every side.
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(0);
    root->addWidget(new VeluGlassEffectContainer(14, sections));
    glassWindowChrome(this, false);

    // Command-Q's counterpart while the panel has the keyboard.
    auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    // Window context: fires only while this panel's window is active.
    quitShortcut->setContext(Qt::WindowShortcut);
    connect(quitShortcut, &QShortcut::activated, this, &MenuBarContentView::quit);
}

void MenuBarContentView::followSources() {
    connect(&presenter_, &ModelPresenter::statusChanged, this, &MenuBarContentView::showStatus);
    connect(&presenter_, &ModelPresenter::trustChanged, this, &MenuBarContentView::showTrust);
    connect(&presenter_, &ModelPresenter::messageChanged, this, &MenuBarContentView::showMessage);
    connect(&featureBridge_, &AppFeatureBridge::menuStatusTextChanged, this, &MenuBarContentView::showFeatureStatus);
    connect(&updateController_, &AppUpdateController::canCheckForUpdatesChanged, this,
            &MenuBarContentView::showUpdates);
    // Each source is connected first and then read once, so the panel starts from the current
    // state.
    showStatus();
    showTrust();
    showMessage();
    showFeatureStatus();
    showUpdates();
}

// The height is heightForWidth at the fixed panel width, so wrapped labels count toward it.
QSize MenuBarContentView::sizeHint() const { return {panelWidth, heightForWidth(panelWidth)}; }

void MenuBarContentView::showStatus() {
    const auto& panel = presenter_.panel();
    hero_->setTitle(qt(panel.state.title));
    hero_->setDetail(qt(panel.state.detail));
    hero_->setSystemName(qt(panel.state.symbolName));
    hero_->setTint(onOffTint(panel.state.isOn));
    showTile(*camera_, panel.camera);
    showTile(*microphone_, panel.microphone);

    // Their actions, not their focus, wait while the model works.
    refresh_->setActionEnabled(panel.actionsEnabled);
    restore_->setActionEnabled(panel.actionsEnabled);
    // Checked before setVisible below hides the button, since hiding a focused widget already
    // passes focus along.
    if (!panel.showsRestoreButton && window()->focusWidget() == restore_) {
        // Left to Qt, the focus would move on to the next control, Quit, where the next Space quits.
        GlassToggleRow* cause = heldMicrophoneOnly_ ? microphone_ : camera_;
        // Tab reason when the button had keyboard focus, otherwise Other, so the new focus keeps
        // how the old one was reached.
        cause->setFocus(restore_->hasKeyboardFocus() ? Qt::TabFocusReason : Qt::OtherFocusReason);
    }
    restore_->setVisible(panel.showsRestoreButton);
    // Recorded only while the state is on; an off state keeps the earlier value. On with camera
    // off sets true, on with camera on sets false.
    if (panel.state.isOn) heldMicrophoneOnly_ = !panel.camera.isOn;

    // The recovery notice follows the state, which the status carries.
    showTrust();
}

void MenuBarContentView::showTrust() {
    const auto& panel = presenter_.panel();
    const auto& trust = presenter_.trust();
    recoveryNotice_->setTitle(qt(trust.recoveryTitle));
    recoveryNotice_->setDetail(qt(trust.recoveryDetail));
    recoveryNotice_->setTone(panel.recoveryNoticeTone);
    recoveryNotice_->setVisible(panel.showsRecoveryNotice);
    // Evidence is rebuilt only while diagnostics show; toggleDiagnostics catches up when they next
    // open.
    if (showsDiagnostics_) showEvidence();
    emit contentChanged();
}

// Built only while the diagnostics show: their date texts are made then, not at every refresh.
void MenuBarContentView::showEvidence() {
    const auto& items = presenter_.trust().evidenceItems;
    // Unchanged items leave the rows as they are, so a trust update that changes nothing here
    // rebuilds nothing.
    if (items == evidenceShown_) return;
    auto* layout = evidenceCard_->layout();
    // takeAt(0) until it returns null empties the layout; each row widget and its layout item are
    // deleted, since takeAt only releases them.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Rows come from shownEvidence(), while the comparison above uses evidenceItems, so
    // evidenceShown_ records the list the rows were made from.
    for (const auto& item : presenter_.shownEvidence()) layout->addWidget(evidenceRow(item));
    evidenceShown_ = items;
}

void MenuBarContentView::showMessage() {
    message_->setLabelText(qt(presenter_.message()));
    emit contentChanged();
}

void MenuBarContentView::showFeatureStatus() {
    const auto& text = featureBridge_.menuStatusText();
    // No text hides the line; an empty text keeps it shown at its minimum height.
    featureStatus_->setLabelText(text ? qt(*text) : QString());
    featureStatus_->setVisible(text.has_value());
    emit contentChanged();
}

void MenuBarContentView::showUpdates() {
    updates_->setEnabled(updateController_.canCheckForUpdates());
    emit contentChanged();
}

// The camera tile is the first control, focused with the reason a window gets when it turns
// active.
void MenuBarContentView::focusFirstControl() { camera_->setFocus(Qt::ActiveWindowFocusReason); }

void MenuBarContentView::toggleDiagnostics() {
    // Flipped first, so the icon, help text and end value below all read the new state.
    showsDiagnostics_ = !showsDiagnostics_;
    diagnostics_->setSystemName(showsDiagnostics_ ? QStringLiteral("xmark") : QStringLiteral("info"));
    diagnostics_->setHelpText(showsDiagnostics_ ? QStringLiteral("Hide diagnostics")
                                                : QStringLiteral("Show diagnostics"));
    // From wherever the block is now: a toggle during the transition turns it back.
    diagnosticsTransition_->stop();
    // Example: closing while 0.4 is shown runs 0.4 → 0 over the full duration, not 1 → 0.
    diagnosticsTransition_->setStartValue(diagnosticsReveal_->shown());
    diagnosticsTransition_->setEndValue(showsDiagnostics_ ? 1.0 : 0.0);
    if (showsDiagnostics_) {
        // The evidence is brought up to date before the block becomes visible.
        showEvidence();
        diagnosticsBlock_->show();
        diagnosticsReveal_->show();
        // Applies the current fraction before start: from rest at 0 this turns the fade on at zero
        // opacity, so the block does not show fully for a frame.
        revealDiagnostics(diagnosticsReveal_->shown());
    }
    diagnosticsTransition_->start();
    emit contentChanged();
}

void MenuBarContentView::runPrimaryAction() { commands_.performMenuPrimaryAction(); }

// The wanted state is read when the command runs, not when the tile was pressed.
void MenuBarContentView::toggleMicrophone() { commands_.toggleMicrophone(PrivacyActionSource::menu()); }

void MenuBarContentView::restoreAll() { commands_.restoreAll(PrivacyActionSource::menu()); }

void MenuBarContentView::refresh() { commands_.refresh(); }

void MenuBarContentView::openSettings() { emit settingsRequested(); }

void MenuBarContentView::checkForUpdates() { updateController_.checkForUpdates(); }

void MenuBarContentView::quit() { emit quitRequested(); }

void MenuBarContentView::paintEvent(QPaintEvent*) {
    // The panel's own background where the platform draws no glass behind it: a rounded card of the
    // window's colour with the material's border.
    if (platformGlassAvailable()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Square where the window cannot have see-through corners (no compositor).
    const bool square = window() != this && window()->property("squarePanel").toBool();
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), square ? 0 : panelCornerRadius);
    const QColor fill = palette().color(QPalette::Window), border = separatorColor(palette());
    // The key text is built from the shape and both colours in hex, so it differs whenever any of
    // them does.
    paintKept(painter, shape.boundingRect(),
              QStringLiteral("panel|%1|%2|%3").arg(shapeKey(shape)).arg(fill.rgba(), 8, 16).arg(border.rgba(), 8, 16),
              [&](QPainter& onPicture) {
                  onPicture.fillPath(shape, fill);
                  strokeInside(onPicture, shape, border);
              });
}

}  // namespace velunor
