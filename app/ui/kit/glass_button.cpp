/*
 * Sizes, outlines and paints a push button whose look comes from its role through look(), read
 * afresh on every paint. sizeHint adds up padding, text, symbol glyph, spacing and chevron, and
 * paintEvent lays out the same pieces centred in the padded area, so the two must change together.
 * shapePath gives the single outline used for the fill, for hitButton and, inset, for the focus
 * ring. setMenu connects clicked to a popup of the menu under the button.
 */
#include "app/ui/kit/glass_button.h"

#include <QMenu>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <cmath>

#include "app/ui/kit/symbol_library.h"

namespace velunor {

namespace {

// buttonHeight is only a floor: sizeHint takes the larger of it and the font height plus 10, so a
// font 14 high still gives 28 and one 20 high gives 30.
constexpr int buttonHeight = 28;
constexpr int horizontalPadding = 14;
constexpr int symbolTextSpacing = 6;
constexpr int circleDiameter = 30;
constexpr qreal borderedRadius = 7;
// The pull-down chevron after the text.
constexpr qreal chevronWidth = 8;
// sizeHint and paintEvent both reserve chevronGap plus chevronWidth, 14 pixels, after the text
// whenever a menu is set.
constexpr qreal chevronGap = 6;

}  // namespace

GlassButton::GlassButton(const QString& text, VeluGlassButtonRole role, QWidget* parent)
    : KeyboardFocusRing(parent), role_(role) {
    setObjectName(QStringLiteral("glassButton"));
    setText(text);
    setFont(bodyFont());
    // Keyboard users tab to it; a click does not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover, true);
    // Fixed vertically, so layouts keep the height sizeHint gives; the width may follow the
    // layout.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Only a repaint: the role changes the look, and sizeHint does not depend on the look.
void GlassButton::setRole(VeluGlassButtonRole role) {
    role_ = role;
    update();
}

void GlassButton::setSymbol(const QString& systemName, qreal pointSize) {
    symbolName_ = systemName;
    symbolPointSize_ = pointSize;
    // The glyph adds to the width sizeHint reports, so layouts are told before the repaint.
    updateGeometry();
    update();
}

void GlassButton::setShape(Shape shape) {
    shape_ = shape;
    // A circle is held at circleDiameter in both directions.
    if (shape == Shape::circle) setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
    update();
}

void GlassButton::setForeground(ForegroundStyle style) {
    foreground_ = std::move(style);
    update();
}

void GlassButton::setMenu(QMenu* menu) {
    // Setting the same menu again returns here, so clicked is never connected to it twice and one
    // click opens one popup.
    if (menu_ == menu) return;
    // Drops every connection from clicked to the old menu, which includes the lambda below because
    // the menu is its context object.
    if (menu_) disconnect(this, &QAbstractButton::clicked, menu_, nullptr);
    menu_ = menu;
    if (menu_)
        connect(this, &QAbstractButton::clicked, menu_, [this] {
            if (!menu_) return;
            // Opens at the button's bottom-left corner, 2 pixels lower, mapped to global
            // coordinates.
            menu_->popup(mapToGlobal(QPoint(0, height() + 2)));
            // Opened from the keyboard, it starts on its first item, so that the next key takes it or
            // moves on from it instead of only finding a place to start.
            if (!lastInputWasKeyboard()) return;
            const auto actions = menu_->actions();
            // The first item a key can act on: visible, enabled and not a separator; if there is
            // none, no item is made active.
            const auto first = std::find_if(actions.begin(), actions.end(), [](const QAction* action) {
                return action->isVisible() && action->isEnabled() && !action->isSeparator();
            });
            if (first != actions.end()) menu_->setActiveAction(*first);
        });
    updateGeometry();
    update();
}

QSize GlassButton::sizeHint() const {
    if (shape_ == Shape::circle) return {circleDiameter, circleDiameter};
    const QFontMetrics metrics(font());
    // For example, text 40 wide gives 14 + 40 + 14 = 68; a glyph of 15.3 adds ceil 16 plus 6
    // spacing, 90; a menu adds 14, 104.
    int width = 2 * horizontalPadding + metrics.horizontalAdvance(text());
    if (!symbolName_.isEmpty())
        width += static_cast<int>(std::ceil(SymbolImage::glyphSize(symbolPointSize_))) +
                 (text().isEmpty() ? 0 : symbolTextSpacing);
    if (menu_) width += static_cast<int>(chevronGap + chevronWidth);
    return {width, std::max(buttonHeight, metrics.height() + 10)};
}

// Layouts are asked never to make it smaller than its natural size; paintEvent still elides the
// text if it gets less.
QSize GlassButton::minimumSizeHint() const { return sizeHint(); }

QPainterPath GlassButton::shapePath(const QRectF& rect) const {
    QPainterPath path;
    if (shape_ == Shape::circle) {
        // The shorter side, centred, so a rect that is not square still gets a round circle rather
        // than an ellipse.
        const qreal edge = std::min(rect.width(), rect.height());
        path.addEllipse(QRectF(rect.center() - QPointF(edge / 2, edge / 2), QSizeF(edge, edge)));
    } else if (look() == GlassButtonLook::glass || look() == GlassButtonLook::glassProminent) {
        // Glass looks are capsules: the corner radius is half the height.
        path.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    } else {
        path.addRoundedRect(rect, borderedRadius, borderedRadius);
    }
    return path;
}

// A press in the corners outside the capsule, circle or rounded rect does not count as a click.
bool GlassButton::hitButton(const QPoint& pos) const { return shapePath(rect()).contains(pos); }

void GlassButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setOpacity(enabledOpacity(*this));
    const QPalette& palette = this->palette();
    const bool dark = appearanceOf(palette) == Appearance::dark;
    const bool pressed = isDown();
    const bool hovered = underMouse() && isEnabled();
    const QPainterPath shape = shapePath(QRectF(rect()));
    const QColor accent = accentColor(palette);
    // The caller's style, else primary; both prominent looks replace it with HighlightedText to
    // stand on the accent.
    QColor ink = (foreground_ ? *foreground_ : ForegroundStyle::primary()).resolve(palette);
    // What a ring inside an accent fill lies on, from the middle of the button to its lit top.
    std::vector<QColor> accentUnderRing;

    switch (look()) {
        case GlassButtonLook::bordered: {
            // Dark: translucent white whose alpha rises 30, 40, 56 for rest, hover, press. Light:
            // opaque whites, darker only when pressed.
            QColor fill = dark ? QColor(255, 255, 255,
                                        pressed   ? 56
                                        : hovered ? 40
                                                  : 30)
                               : (pressed   ? QColor(226, 226, 226)
                                  : hovered ? QColor(250, 250, 250)
                                            : Qt::white);
            painter.fillPath(shape, fill);
            strokeInside(painter, shape, dark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 38));
            break;
        }
        case GlassButtonLook::borderedProminent: {
            const QColor fill = pressed ? accent.darker(115) : hovered ? accent.lighter(108) : accent;
            painter.fillPath(shape, fill);
            // The fill, and its edge the ring comes close to on a small circle.
            accentUnderRing = {fill, composite(QColor(0, 0, 0, dark ? 40 : 30), fill)};
            strokeInside(painter, shape, QColor(0, 0, 0, dark ? 40 : 30));
            ink = palette.color(QPalette::Active, QPalette::HighlightedText);
            break;
        }
        case GlassButtonLook::glass: {
            // Glass fills are stacked layers; hover or press adds one more white layer on top.
            std::vector<QColor> fills{dark ? QColor(255, 255, 255, 26) : QColor(255, 255, 255, 150)};
            if (hovered || pressed) fills.emplace_back(255, 255, 255, pressed ? 44 : 24);
            paintGlassPane(painter, shape, fills, palette);
            break;
        }
        case GlassButtonLook::glassProminent: {
            QColor fill = accent;
            fill.setAlpha(220);
            std::vector<QColor> fills{fill};
            if (hovered || pressed) fills.emplace_back(255, 255, 255, pressed ? 44 : 24);
            paintGlassPane(painter, shape, fills, palette);
            ink = palette.color(QPalette::Active, QPalette::HighlightedText);
            QColor middle = palette.color(QPalette::Active, QPalette::Window);
            // Composites each layer over the window colour in the order painted, to estimate the
            // colour the focus ring will lie on.
            for (const QColor& layer : fills) middle = composite(layer, middle);
            accentUnderRing = {middle, composite(QColor(255, 255, 255, glassSheenAlpha(palette)), middle)};
            break;
        }
        case GlassButtonLook::plain:
            // Plain has no fill; pressing only dims everything drawn after, on top of the enabled
            // opacity.
            if (pressed) painter.setOpacity(painter.opacity() * 0.6);
            break;
    }

    // Symbol and text, centred as one group.
    const QFontMetrics metrics(font());
    const qreal glyph = symbolName_.isEmpty() ? 0 : SymbolImage::glyphSize(symbolPointSize_);
    const qreal textWidth = metrics.horizontalAdvance(text());
    // Spacing only when both a symbol and text are present, as in sizeHint.
    const qreal gap = (glyph > 0 && !text().isEmpty()) ? symbolTextSpacing : 0;
    const qreal chevron = menu_ ? chevronGap + chevronWidth : 0;
    // A circle gets no horizontal padding, so its glyph centres in the full 30 pixels.
    const QRectF area = QRectF(rect()).adjusted(shape_ == Shape::circle ? 0 : horizontalPadding, 0,
                                                shape_ == Shape::circle ? 0 : -horizontalPadding, 0);
    // Clamped to the area, so a group wider than its room starts at the area's left edge: area 60,
    // group 80 gives total 60 and x at area.left().
    const qreal total = std::min(area.width(), glyph + gap + textWidth + chevron);
    qreal x = area.center().x() - total / 2;
    if (glyph > 0) {
        SymbolLibrary::shared().paint(painter, QRectF(x, area.center().y() - glyph / 2, glyph, glyph), symbolName_,
                                      ink);
        x += glyph + gap;
    }
    if (!text().isEmpty()) {
        painter.setFont(font());
        painter.setPen(ink);
        // The text's room stops short of the chevron, so a long text is elided before it rather
        // than under it.
        const QRectF textRect(x, area.top(), area.right() - chevron - x, area.height());
        // Measured like sizeHint: a render at another scale may advance a little wider, and must not
        // elide text that was given its room.
        const bool fits = textWidth <= textRect.width() + 0.5;
        painter.drawText(
            textRect, Qt::AlignLeft | Qt::AlignVCenter,
            fits ? text() : metrics.elidedText(text(), Qt::ElideRight, static_cast<int>(textRect.width())));
        // Moves by what was actually drawn, so the chevron sits after the text or after its elided
        // edge.
        x += std::min(textWidth, textRect.width());
    }
    if (menu_) {
        const qreal left = x + chevronGap, middle = area.center().y();
        QPainterPath down;
        // A V 8 wide and 4 tall, from a quarter width above the middle to a quarter width below
        // it.
        down.moveTo(left, middle - chevronWidth / 4);
        down.lineTo(left + chevronWidth / 2, middle + chevronWidth / 4);
        down.lineTo(left + chevronWidth, middle - chevronWidth / 4);
        painter.strokePath(down, QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }

    if (showsFocusRing()) {
        if (look() == GlassButtonLook::borderedProminent || look() == GlassButtonLook::glassProminent) {
            // An accent ring would vanish on the accent fill: a ring just inside, far enough from the
            // fill in lightness to be seen on it.
            paintFocusRing(painter, shapePath(QRectF(rect()).adjusted(3, 3, -3, -3)),
                           focusRingColorOn(palette, accentUnderRing));
        } else {
            // Non-prominent looks take the palette's ring colour, 1 pixel inside the edge.
            paintFocusRing(painter, shapePath(QRectF(rect()).adjusted(1, 1, -1, -1)), palette);
        }
    }
}

}  // namespace velunor
