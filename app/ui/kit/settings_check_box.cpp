/*
 * Draws a check box by hand on the kit's focus-ring base. sizeHint leaves the ring's outset left
 * of the box, then the box, the gap and the text, and takes the taller of the box with its ring
 * and one text line. paintEvent draws the box, the mark, the text and the ring into that same
 * layout.
 */
#include "app/ui/kit/settings_check_box.h"

#include <QPainter>

#include "app/ui/kit/glass_surfaces.h"

namespace velunor {

SettingsCheckBox::SettingsCheckBox(const QString& text, QWidget* parent) : KeyboardFocusRing(parent) {
    setText(text);
    // Tab only: a click does not give focus, so the ring follows keyboard arrival alone.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

namespace {

// The box keeps room around it for its focus ring.
constexpr int textLeft = focusRingOutset + SettingsCheckBox::boxSize + SettingsCheckBox::textGap;

}  // namespace

QSize SettingsCheckBox::sizeHint() const {
    const QFontMetrics metrics(font());
    // Width is textLeft plus the text's advance. Height is the box with the ring room above and
    // below, unless the font's line is taller.
    return {textLeft + metrics.horizontalAdvance(text()), std::max(boxSize + 2 * focusRingOutset, metrics.height())};
}

void SettingsCheckBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setOpacity(enabledOpacity(*this));
    const QPalette& palette = this->palette();
    // Integer division centres the box: a height of 24 puts its top at 4.
    const QRectF bounds(focusRingOutset, (height() - boxSize) / 2, boxSize, boxSize);
    const QRectF box = bounds.adjusted(0.5, 0.5, -0.5, -0.5);  // its edge on whole pixels
    QPainterPath shape;
    shape.addRoundedRect(box, 4, 4);
    if (isChecked()) {
        painter.fillPath(shape, accentColor(palette));
        QPainterPath mark;
        // The mark's three points are fractions of the box, so they scale with boxSize.
        mark.moveTo(box.left() + box.width() * 0.25, box.top() + box.height() * 0.52);
        mark.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
        mark.lineTo(box.left() + box.width() * 0.76, box.top() + box.height() * 0.32);
        painter.strokePath(mark, QPen(palette.color(QPalette::Active, QPalette::HighlightedText), 1.8, Qt::SolidLine,
                                      Qt::RoundCap, Qt::RoundJoin));
    } else {
        // The window text at 60 %: over 4.5:1 on the page in both appearances.
        QColor edge = ForegroundStyle::primary().resolve(palette);
        edge.setAlphaF(0.6f);
        painter.strokePath(shape, QPen(edge, 1));
    }
    painter.setPen(ForegroundStyle::primary().resolve(palette));
    painter.setFont(font());
    painter.drawText(QRectF(textLeft, 0, width() - textLeft, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    // The ring goes around the box's unshrunk bounds only, not the text.
    if (showsFocusRing()) paintFocusRingOutside(painter, bounds, 4.5, palette);
}

}  // namespace velunor
