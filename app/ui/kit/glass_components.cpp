/*
 * Builds the six components from shared helpers. cardRow lays out an icon beside a column of title
 * over detail and takes the accessible name and description from them; setCardTitle and
 * setCardDetail then keep labels and accessible texts in step. reserveTextLines finds the text
 * column as item 1 of the card's layout, so it must run after cardRow. Each card paints its own
 * glass surface in paintEvent; the icons and labels are child widgets drawn over it.
 */
#include "app/ui/kit/glass_components.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace velunor {

namespace {

// A card's row: padding, the icon, then the title over its wrapping detail taking the rest. The
// title and detail are what the card is read out as.
QHBoxLayout* cardRow(QWidget* card, int padding, int spacing, SymbolImage* icon, Qt::Alignment iconAlignment,
                     StyledLabel* title, StyledLabel* detail, int textSpacing) {
    // The row is installed as the card's layout, so the card owns it and every widget added to it.
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(padding, padding, padding, padding);
    row->setSpacing(spacing);
    row->addWidget(icon, 0, iconAlignment);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(textSpacing);
    column->addWidget(title);
    column->addWidget(detail);
    // Stretch 1 gives the text column all width left after padding, icon and any later widgets.
    row->addLayout(column, 1);
    // Read once here; later changes go through setCardTitle and setCardDetail.
    card->setAccessibleName(title->text());
    card->setAccessibleDescription(detail->text());
    return row;
}

void setCardTitle(QWidget* card, StyledLabel* label, const QString& title) {
    label->setLabelText(title);
    updateAccessibleName(*card, title);
}

void setCardDetail(QWidget* card, StyledLabel* label, const QString& detail) {
    label->setLabelText(detail);
    updateAccessibleDescription(*card, detail);
}

StyledLabel* titleLabel(const QString& text, const QFont& font) {
    auto* label = new StyledLabel(text, font, ForegroundStyle::primary(), StyledLabel::Wrap::words);
    label->setObjectName(QStringLiteral("title"));
    return label;
}

StyledLabel* detailLabel(const QString& text) {
    auto* label = new StyledLabel(text, detailFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words);
    label->setObjectName(QStringLiteral("detail"));
    return label;
}

SymbolImage* badge(const QString& systemName, qreal pointSize, int frame, const AdaptiveColor& tint,
                   qreal backdropOpacity) {
    auto* icon = new SymbolImage(systemName, pointSize, tint);
    icon->setObjectName(QStringLiteral("icon"));
    // A square frame of frame pixels, with a backdrop in the same tint at backdropOpacity.
    icon->setFrame({frame, frame});
    icon->setBackdrop(tint, backdropOpacity);
    return icon;
}

// Room for a title and a detail of so many lines each, the texts centred in it: the card keeps its
// height as its texts change within them, and still grows for longer ones.
void reserveTextLines(QWidget& card, int padding, const QFont& titleFont, int titleLines, int textSpacing,
                      int detailLines) {
    // Item 0 is the icon and item 1 the text column, in the order cardRow adds them; static_cast
    // relies on that order.
    auto* texts = static_cast<QVBoxLayout*>(card.layout()->itemAt(1)->layout());
    // Stretches above and below centre the texts when the reserved height is more than they need.
    texts->insertStretch(0, 1);
    texts->addStretch(1);
    // As tall as a label of that many lines lays them out.
    auto linesHeight = [](const QFont& font, int lines) {
        // lines - 1 copies of "X\n" plus one "X" make a text of that many lines: 2 gives "X\nX".
        // The wide 1000-pixel box keeps it from wrapping further.
        return QFontMetrics(font)
            .boundingRect(QRect(0, 0, 1000, 1000), Qt::TextWordWrap, QStringLiteral("X\n").repeated(lines - 1) + "X")
            .height();
    };
    // For the hero: 2 × 16 padding, two title lines, 4 spacing and two detail lines. This is a
    // minimum, so longer texts still grow the card.
    card.setMinimumHeight(2 * padding + linesHeight(titleFont, titleLines) + textSpacing +
                          linesHeight(detailFont(), detailLines));
}

// Shared by constructors and reserveTextLines, so reserved height and layout margins agree.
constexpr int heroPadding = 16;
constexpr int heroTextSpacing = 4;
constexpr int rowPadding = 14;
constexpr int rowTextSpacing = 3;

}  // namespace

// --- GlassStateHero

GlassStateHero::GlassStateHero(const QString& title, const QString& detail, const QString& systemName,
                               AdaptiveColor tint, QWidget* parent)
    : QWidget(parent),
      tint_(tint),
      icon_(badge(systemName, 21, 52, tint, 0.14)),
      title_(titleLabel(title, heroTitleFont())),
      detail_(detailLabel(detail)) {
    setObjectName(QStringLiteral("glassStateHero"));
    // Hero row: 14 pixels between icon and texts, the 52-pixel badge centred vertically.
    cardRow(this, heroPadding, 14, icon_, Qt::AlignVCenter, title_, detail_, heroTextSpacing);
    // Two lines each: the tiles under it keep their place as the state's texts change.
    reserveTextLines(*this, heroPadding, heroTitleFont(), 2, heroTextSpacing, 2);
}

void GlassStateHero::setTitle(const QString& title) { setCardTitle(this, title_, title); }

void GlassStateHero::setDetail(const QString& detail) { setCardDetail(this, detail_, detail); }

void GlassStateHero::setSystemName(const QString& systemName) { icon_->setSystemName(systemName); }

void GlassStateHero::setTint(AdaptiveColor tint) {
    tint_ = tint;
    icon_->setForeground(tint);
    // Same backdrop opacity as the constructor, so a new tint changes colour only.
    icon_->setBackdrop(tint, 0.14);
    update();
}

void GlassStateHero::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    // Radius 26, tinted with the hero's colour, with no interactive state.
    paintGlassSurface(painter, rect(), {26, tint_, false}, palette());
}

// --- GlassToggleRow

GlassToggleRow::GlassToggleRow(const QString& title, const QString& detail, const QString& systemName, bool isEnabled,
                               AdaptiveColor tint, QWidget* parent)
    : KeyboardFocusRing(parent),
      tint_(tint),
      icon_(badge(systemName, 17, 40, tint, 0.14)),
      title_(titleLabel(title, rowTitleFont())),
      detail_(detailLabel(detail)) {
    setObjectName(QStringLiteral("glassToggleRow"));
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover, true);
    // Minimum vertically: the card may grow for wrapped texts but not shrink below its hint.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* chevron = new SymbolImage(QStringLiteral("chevron.right"), 11, ForegroundStyle::tertiary());
    chevron->setObjectName(QStringLiteral("chevron"));
    // The chevron goes after the text column at the row's end; cardRow returns the row for this.
    cardRow(this, rowPadding, 12, icon_, Qt::AlignVCenter, title_, detail_, rowTextSpacing)
        ->addWidget(chevron, 0, Qt::AlignVCenter);
    // The labels let clicks through to the card, so the whole card takes them.
    for (QWidget* part : std::initializer_list<QWidget*>{icon_, title_, detail_, chevron})
        part->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // Read by its text, which the button announces as it changes: a name of its own would announce
    // each new title a second time.
    setAccessibleName(QString());
    // The button text is what the card is read by; setTitle keeps it and the title label equal.
    setText(title);
    setActionEnabled(isEnabled);
    // Draws the icon for the starting enabled state.
    updateIcon();
}

void GlassToggleRow::reserveDetailLines(int lines) {
    // The title keeps one line; only the detail's lines are the caller's choice.
    reserveTextLines(*this, rowPadding, rowTitleFont(), 1, rowTextSpacing, lines);
}

void GlassToggleRow::setTitle(const QString& title) {
    // No setCardTitle here: the accessible name stays empty, and setText carries the new title.
    title_->setLabelText(title);
    setText(title);
}

void GlassToggleRow::setDetail(const QString& detail) { setCardDetail(this, detail_, detail); }

void GlassToggleRow::setSystemName(const QString& systemName) { icon_->setSystemName(systemName); }

void GlassToggleRow::setTint(AdaptiveColor tint) {
    tint_ = tint;
    updateIcon();
}

// The action goes, the focus stays: a keyboard or screen reader user who pressed the tile is still on
// it while the model works, and hears its new title.
void GlassToggleRow::setRowEnabled(bool isEnabled) { setActionEnabled(isEnabled); }

void GlassToggleRow::updateIcon() {
    // Both must hold: turning off either the widget or the action gives the secondary icon and a
    // 0.06 backdrop instead of 0.14.
    const bool enabled = isEnabled() && actionEnabled();
    icon_->setForeground(enabled ? ForegroundStyle(tint_) : ForegroundStyle::secondary());
    icon_->setBackdrop(tint_, enabled ? 0.14 : 0.06);
    update();
}

void GlassToggleRow::changeEvent(QEvent* event) {
    // Widget enabling arrives here, action enabling through actionEnabledChanged; both refresh the
    // icon.
    if (event->type() == QEvent::EnabledChange) updateIcon();
    KeyboardFocusRing::changeEvent(event);
}

bool GlassToggleRow::hitButton(const QPoint& pos) const {
    // Clicks in the rounded corners outside the card's outline do not press it.
    return continuousRoundedRect(rect(), cornerRadius).contains(pos);
}

void GlassToggleRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    const bool enabled = isEnabled() && actionEnabled();
    // Hover and press highlights show only when enabled; the focus ring sits 1 pixel in with a
    // radius 1 smaller, matching the outline.
    paintGlassSurface(painter, rect(), {cornerRadius, std::nullopt, enabled}, palette(),
                      {enabled && underMouse(), enabled && isDown()});
    if (showsFocusRing())
        paintFocusRing(painter, continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius - 1),
                       palette());
}

// --- GlassNotice

GlassNotice::GlassNotice(const QString& title, const QString& detail, ProtectionEvidenceTone tone, QWidget* parent)
    : QWidget(parent),
      tone_(tone),
      icon_(new SymbolImage(toneSymbolName(tone), 13, toneTint(tone))),
      title_(titleLabel(title, emphasisFont())),
      detail_(detailLabel(detail)) {
    setObjectName(QStringLiteral("glassNotice"));
    icon_->setObjectName(QStringLiteral("icon"));
    // 18 wide, and as tall as the title's first line so that the shield sits beside it.
    icon_->setFrame({18, QFontMetrics(emphasisFont()).height()});
    // Top-aligned so the icon stays beside the title's first line as texts wrap; padding 12,
    // spacing 10, text spacing 3.
    cardRow(this, 12, 10, icon_, Qt::AlignTop, title_, detail_, 3);
}

void GlassNotice::setTitle(const QString& title) { setCardTitle(this, title_, title); }

void GlassNotice::setDetail(const QString& detail) { setCardDetail(this, detail_, detail); }

void GlassNotice::setTone(ProtectionEvidenceTone tone) {
    tone_ = tone;
    // The tone sets symbol and colour together; paintEvent reads tone_ again for the surface tint.
    icon_->setSystemName(toneSymbolName(tone));
    icon_->setForeground(toneTint(tone));
    update();
}

void GlassNotice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    paintGlassSurface(painter, revealedRect(*this), {20, toneTint(tone_), false}, palette());
}

// --- StatusFactRow

StatusFactRow::StatusFactRow(const QString& label, const QString& value, std::optional<QString> detail, QWidget* parent)
    : QWidget(parent),
      label_(new StyledLabel(label, factLabelFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::none)),
      value_(new StyledLabel(value, emphasisFont(), ForegroundStyle::primary(), StyledLabel::Wrap::words)),
      detail_(detailLabel(QString())) {
    setObjectName(QStringLiteral("statusFactRow"));
    label_->setObjectName(QStringLiteral("label"));
    value_->setObjectName(QStringLiteral("value"));
    // Right and top aligned, so a wrapped value keeps its first line beside the label.
    value_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    value_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    // Label and value share the first line's baseline.
    const int baselineShift = QFontMetrics(emphasisFont()).ascent() - QFontMetrics(factLabelFont()).ascent();
    // If the emphasis ascent is 13 and the label's 11, the label moves down 2; a negative shift is
    // clamped to 0 and nothing moves.
    label_->setContentsMargins(0, std::max(0, baselineShift), 0, 0);

    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    // Top-aligned so the label stays on the value's first line when the value wraps.
    line->addWidget(label_, 0, Qt::AlignTop);
    line->addSpacing(8);
    line->addWidget(value_, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(4);
    column->addLayout(line);
    column->addWidget(detail_);
    // Runs once the layout exists, setting the detail's visibility and the accessible texts from
    // the start.
    setDetail(std::move(detail));
}

void StatusFactRow::setLabel(const QString& label) {
    label_->setLabelText(label);
    updateAccessibility();
}

void StatusFactRow::setValue(const QString& value) {
    value_->setLabelText(value);
    updateAccessibility();
}

void StatusFactRow::setDetail(std::optional<QString> detail) {
    // Both nullopt and an empty string hide the line.
    const bool shown = detail && !detail->isEmpty();
    detail_->setLabelText(shown ? *detail : QString());
    detail_->setVisible(shown);
    updateAccessibility();
}

void StatusFactRow::updateAccessibility() {
    updateAccessibleName(*this, label_->text());
    QString description = value_->text();
    // isVisibleTo(this) rather than isVisible, so a detail counts before the row itself is shown;
    // a hidden one adds nothing.
    if (detail_->isVisibleTo(this)) description += QStringLiteral("\n") + detail_->text();
    updateAccessibleDescription(*this, description);
}

// --- GlassSectionHeader

GlassSectionHeader::GlassSectionHeader(const QString& title, QWidget* parent)
    : StyledLabel(title, sectionHeaderFont(), ForegroundStyle::secondary(), Wrap::none, parent) {
    setObjectName(QStringLiteral("glassSectionHeader"));
    setProperty("accessibleHeading", true);
}

// --- GlassIconButton

GlassIconButton::GlassIconButton(const QString& systemName, const QString& helpText, VeluGlassButtonRole role,
                                 QWidget* parent)
    : GlassButton(QString(), role, parent) {
    setObjectName(QStringLiteral("glassIconButton"));
    // Circle before symbol; with no text, sizeHint gives 30 × 30.
    setShape(Shape::circle);
    setSymbol(systemName, 13);
    setHelpText(helpText);
}

// The same 13-point size as the constructor, so changing the symbol never changes the size.
void GlassIconButton::setSystemName(const QString& systemName) { setSymbol(systemName, 13); }

void GlassIconButton::setHelpText(const QString& helpText) {
    // One setter keeps tooltip and accessible name the same text.
    setToolTip(helpText);
    updateAccessibleName(*this, helpText);
}

}  // namespace velunor
