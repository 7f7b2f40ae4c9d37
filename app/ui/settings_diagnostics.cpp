/*
 * The diagnostics section of the settings window. Export opens a save dialog through the
 * environment, and a chosen path resets the controller and starts an export there. Each state or
 * progress signal from the controller runs presentState, which rebuilds the whole block from the
 * controller's current state: Export enabled or not, the spinner row with its percentage and
 * Cancel, the saved line with its reveal link, and the failure text. Answers that arrive later
 * (the dialog's path, the file viewer's failure) are held by a QPointer, and each checks the block
 * still exists before acting. The spinner and link button are small painted widgets used by the
 * block.
 */
#include "app/ui/settings_diagnostics.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/kit/glass_components.h"

namespace velunor {

namespace {
constexpr int rowSpacing = 10;
// Room around a link's text for its focus ring: the ring's 2 px and a gap of the page between.
constexpr int linkRingMargin = 4;
// Corner radius of the link's focus ring, drawn 1 px inside the button's edge.
constexpr qreal linkRingRadius = 5;
}  // namespace

// The count decides the wording: 0 gives "Diagnostics report saved.", 1 gives "…with 1 unavailable
// source." and 3 gives "…with 3 unavailable sources."
std::string diagnosticsSavedText(int64_t unavailableArtifactCount) {
    if (unavailableArtifactCount == 0) return "Diagnostics report saved.";
    return "Diagnostics report saved with " + std::to_string(unavailableArtifactCount) + " unavailable source" +
           (unavailableArtifactCount == 1 ? "" : "s") + ".";
}

// The suggested file name comes from archiveFileName for the given date, and the dialog is
// filtered to zip archives with "zip" as its suffix.
SaveFileRequest diagnosticsSaveRequest(Date date) {
    return SaveFileRequest{QStringLiteral("Export Velunor Diagnostics"), QStringLiteral("Export"),
                           QString::fromStdString(archiveFileName(date)), QStringLiteral("Zip archives (*.zip)"),
                           QStringLiteral("zip")};
}

// --- ActivityIndicator

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // One turn from 0 to 360 degrees every 900 ms, and a loop count of -1 repeats it until
    // stopped; each new value repaints.
    spin_.setStartValue(0.0);
    spin_.setEndValue(360.0);
    spin_.setDuration(900);
    spin_.setLoopCount(-1);
    connect(&spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void ActivityIndicator::showEvent(QShowEvent* event) {
    // The spinner turns only while shown, and hideEvent stops it again so a hidden row causes no
    // repaints.
    spin_.start();
    QWidget::showEvent(event);
}

void ActivityIndicator::hideEvent(QHideEvent* event) {
    spin_.stop();
    QWidget::hideEvent(event);
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
    // Eight spokes fading behind the leading one, the small spinner of the desktop.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = std::min(width(), height()) / 2.0 - 0.5, inner = outer * 0.45;
    const QColor ink = ForegroundStyle::secondary().resolve(palette());
    // Each 45 degrees of the turn moves the lead one spoke: at 100 degrees the lead is spoke 2,
    // and 360 wraps back to 0.
    const int leading = static_cast<int>(spin_.currentValue().toDouble() / 45.0) % 8;
    for (int spoke = 0; spoke < 8; ++spoke) {
        // Spoke 0 points straight up (y grows downward), and the rest follow clockwise every 45
        // degrees.
        const qreal angle = spoke * M_PI / 4 - M_PI / 2;
        // How many steps a spoke trails the lead; each step takes 10% off the alpha. With the lead
        // at 2, spoke 0 is 2 behind and drawn at 80%, and the spoke 7 behind at 30%.
        const int behind = (leading - spoke + 8) % 8;
        QColor color = ink;
        color.setAlphaF(ink.alphaF() * (1.0 - 0.1 * behind));
        painter.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(centre + QPointF(std::cos(angle), std::sin(angle)) * inner,
                         centre + QPointF(std::cos(angle), std::sin(angle)) * outer);
    }
}

// --- LinkButton

LinkButton::LinkButton(const QString& text, QWidget* parent) : KeyboardFocusRing(parent) {
    setText(text);
    setFont(detailFont());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover, true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Text width plus 2, plus the ring margin on both sides; height gets the margin above and
    // below. Text 50 px wide gives 60 px.
    return {metrics.horizontalAdvance(text()) + 2 + 2 * linkRingMargin, metrics.height() + 2 * linkRingMargin};
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Dimmed while pressed, on top of any dimming for a disabled state.
    painter.setOpacity(enabledOpacity(*this) * (isDown() ? 0.6 : 1.0));
    QFont font = this->font();
    // Underlined only under the pointer; WA_Hover from the constructor repaints on enter and
    // leave.
    font.setUnderline(underMouse());
    painter.setFont(font);
    painter.setPen(linkColor(palette()));
    // Inset only sideways, so the text stays clear of the ring at left and right.
    painter.drawText(rect().adjusted(linkRingMargin, 0, -linkRingMargin, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (showsFocusRing()) {
        QPainterPath ring;
        // Inset by 1 px so the ring's 2 px pen is drawn wholly inside the widget.
        ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), linkRingRadius, linkRingRadius);
        paintFocusRing(painter, ring, palette());
    }
}

// --- DiagnosticsSettingsBlock

DiagnosticsSettingsBlock::DiagnosticsSettingsBlock(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      environment_(environment),
      controller_(environment_.makeDiagnosticsController(this)),
      exportButton_(new GlassButton(QStringLiteral("Export Diagnostics\u2026"), VeluGlassButtonRole::standard, this)),
      progress_(new QWidget(this)),
      saved_(new QWidget(this)),
      savedText_(new StyledLabel(QString(), detailFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::none)),
      showInFinder_(new LinkButton(QStringLiteral("Show in Finder"))),
      showInFinderFailure_(
          new StyledLabel(QString(), detailFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words, this)),
      failure_(new StyledLabel(QString(), detailFont(), protectionCriticalTint(), StyledLabel::Wrap::words, this)),
      progressShare_(
          new StyledLabel(QString(), detailFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::none, progress_)),
      cancelButton_(new LinkButton(QStringLiteral("Cancel"), progress_)) {
    setObjectName(QStringLiteral("diagnosticsSection"));
    exportButton_->setObjectName(QStringLiteral("exportDiagnosticsButton"));
    progress_->setObjectName(QStringLiteral("diagnosticsProgress"));
    savedText_->setObjectName(QStringLiteral("diagnosticsSaved"));
    showInFinder_->setObjectName(QStringLiteral("showInFinderButton"));
    showInFinderFailure_->setObjectName(QStringLiteral("showInFinderFailure"));
    failure_->setObjectName(QStringLiteral("diagnosticsFailure"));
    progressShare_->setObjectName(QStringLiteral("diagnosticsProgressShare"));
    cancelButton_->setObjectName(QStringLiteral("cancelDiagnosticsButton"));

    // Top to bottom: title, description, the Export row, the saved line, the reveal failure, then
    // the export failure.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* title = new StyledLabel(QStringLiteral("Diagnostics"), rowTitleFont(), ForegroundStyle::primary(),
                                  StyledLabel::Wrap::none, this);
    title->setObjectName(QStringLiteral("title"));
    title->setProperty("accessibleHeading", true);
    column->addWidget(title);
    auto* description = new StyledLabel(
        QStringLiteral("Create a privacy-filtered report for troubleshooting. Nothing is uploaded automatically."),
        detailFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words, this);
    description->setObjectName(QStringLiteral("detail"));
    column->addWidget(description);

    // Spinner, fixed caption, percentage and Cancel; presentState shows the row only while
    // exporting.
    auto* progressRow = new QHBoxLayout(progress_);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(rowSpacing);
    progressRow->addWidget(new ActivityIndicator(progress_), 0, Qt::AlignVCenter);
    progressRow->addWidget(new StyledLabel(QStringLiteral("Collecting diagnostics\u2026"), detailFont(),
                                           ForegroundStyle::secondary(), StyledLabel::Wrap::none, progress_),
                           0, Qt::AlignVCenter);
    progressRow->addWidget(progressShare_, 0, Qt::AlignVCenter);
    progressRow->addWidget(cancelButton_, 0, Qt::AlignVCenter);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(rowSpacing);
    buttonRow->addWidget(exportButton_);
    // The progress row sits beside Export, so the two appear as one control that changes while an
    // export runs.
    buttonRow->addWidget(progress_, 0, Qt::AlignVCenter);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);

    auto* savedRow = new QHBoxLayout(saved_);
    savedRow->setContentsMargins(0, 0, 0, 0);
    savedRow->setSpacing(rowSpacing);
    savedRow->addWidget(savedText_, 0, Qt::AlignVCenter);
    savedRow->addWidget(showInFinder_, 0, Qt::AlignVCenter);
    savedRow->addStretch(1);
    column->addWidget(saved_);
    column->addWidget(showInFinderFailure_);
    column->addWidget(failure_);

    connect(exportButton_, &QAbstractButton::clicked, this, &DiagnosticsSettingsBlock::presentSavePanel);
    connect(showInFinder_, &QAbstractButton::clicked, this, [this] {
        // The link acts only while a succeeded result is current, so a click after a newer export
        // started reveals nothing.
        if (controller_->state().kind == DiagnosticsExportState::Case::succeeded)
            showExport(controller_->state().destinationURL);
    });
    connect(cancelButton_, &QAbstractButton::clicked, controller_, &DiagnosticsExportController::cancel);
    connect(controller_, &DiagnosticsExportController::stateChanged, this, &DiagnosticsSettingsBlock::presentState);
    connect(controller_, &DiagnosticsExportController::progressChanged, this, &DiagnosticsSettingsBlock::presentState);
    // Shows the controller's state as it is at construction, before any signal arrives.
    presentState();
}

namespace {

// Where the keyboard goes in the block: Export, or while it waits the Cancel that stands for it.
QWidget* keyboardStop(QWidget* exportButton, QWidget* cancelButton) {
    // Export is disabled exactly while exporting, so that is when Cancel takes the keyboard.
    return exportButton->isEnabled() ? exportButton : cancelButton;
}

}  // namespace

void DiagnosticsSettingsBlock::presentSavePanel() {
    // The dialog answers later, possibly after the block is gone; the callback checks this pointer
    // first.
    const QPointer<DiagnosticsSettingsBlock> self(this);
    environment_.chooseSaveFile(this, diagnosticsSaveRequest(environment_.currentDate()),
                                [self](std::optional<std::filesystem::path> destination) {
                                    if (!self) return;
                                    // Cancelled: the last result stays.
                                    if (destination) self->exportTo(*destination);
                                    // Runs on cancel too. If an export just started, Export is
                                    // disabled and the keyboard lands on Cancel.
                                    giveFocusBack(keyboardStop(self->exportButton_, self->cancelButton_));
                                });
}

void DiagnosticsSettingsBlock::exportTo(const std::filesystem::path& destination) {
    // Clears the previous result before the new export starts.
    controller_->reset();
    controller_->startExport(environment_.appSnapshot(), destination);
}

void DiagnosticsSettingsBlock::showExport(const std::filesystem::path& archive) {
    showInFinderFailure_->hide();
    const QPointer<DiagnosticsSettingsBlock> self(this);
    // The viewer only calls back with a reason when revealing fails; the text then names the
    // archive's path.
    environment_.fileViewer->revealFile(archive, [self, archive](const QString& reason) {
        // Only while the same result is shown; a new export or a closed window drops the answer.
        if (!self) return;
        const auto& state = self->controller_->state();
        if (state.kind != DiagnosticsExportState::Case::succeeded || state.destinationURL != archive) return;
        self->showInFinderFailure_->setLabelText(
            QStringLiteral("Could not open a file manager: %1. The report is at %2.")
                .arg(reason, QString::fromStdString(archive.string())));
        self->showInFinderFailure_->show();
    });
}

void DiagnosticsSettingsBlock::presentState() {
    using Case = DiagnosticsExportState::Case;
    const auto& state = controller_->state();
    // Export and the Cancel beside the progress stand for each other: the keyboard on the one that
    // goes stays in the block, on the other. The window's focus widget, not hasFocus(): the window
    // may not be active yet again after the save panel closes, and the keyboard comes back to it.
    QWidget* focused = window()->focusWidget();
    // Taken before the enabled states change: disabling the focused Export makes Qt move the focus
    // away, hence the second look at the focus widget below.
    const bool keyboardHere = focused == exportButton_ || focused == cancelButton_;
    // Remembered so the moved focus shows a ring only if the one it left showed one.
    const bool ring = keyboardHere && keyboardRing(*focused);
    exportButton_->setEnabled(state.kind != Case::exporting);
    progress_->setVisible(state.kind == Case::exporting);
    const auto share = controller_->progress();
    // A share of 0.42 reads "42%". The cast truncates, so 0.999 reads "99%". With no share the
    // label is empty and hidden.
    progressShare_->setLabelText(share ? QStringLiteral("%1%").arg(static_cast<int>(*share * 100)) : QString());
    progressShare_->setVisible(share.has_value());
    // Off once a cancel was requested, so a second press cannot ask again while the export winds
    // down.
    cancelButton_->setEnabled(state.kind == Case::exporting && !controller_->cancelRequested());
    focused = window()->focusWidget();
    // Focus only, not activation: an export that ends while the person works elsewhere must not
    // bring the window forward; an inactive window keeps it for when it is active again.
    if (keyboardHere && focused != exportButton_ && focused != cancelButton_)
        moveFocus(keyboardStop(exportButton_, cancelButton_), ring);
    savedText_->setLabelText(QString::fromStdString(
        state.kind == Case::succeeded ? diagnosticsSavedText(state.unavailableArtifactCount) : std::string()));
    saved_->setVisible(state.kind == Case::succeeded);
    // Any state change clears an earlier reveal failure, which belonged to the archive shown
    // before.
    showInFinderFailure_->hide();
    // Set in every state, but shown only for a failed export.
    failure_->setLabelText(QString::fromStdString(state.message));
    failure_->setVisible(state.kind == Case::failed);
}

}  // namespace velunor
