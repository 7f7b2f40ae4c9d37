/*
 * Draws the kit's shared look and picks its colours. Each paint decides between a glass recipe and
 * a flat material fallback by asking a replaceable availability check, and reads light or dark
 * from the palette's window and text lightness. The glass path runs paintGlassSurface, then
 * paintGlassShape, which builds a key from the shape and every palette-derived input. It then
 * calls paintKept, which renders paintGlassShapeDirectly once into a QPixmapCache image and copies
 * that on later paints. Focus-ring and link colours are the accent nudged toward black or white
 * until a WCAG contrast threshold holds. Shared state is the static check, the pixmap cache and
 * first-use statics for tints and fonts.
 */
#include "app/ui/kit/glass_surfaces.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QCryptographicHash>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QtMath>
#include <QTransform>
#include <cmath>

#include "app/ui/kit/keyboard_focus.h"

namespace velunor {

// --- Platform glass

namespace {

// A function-local static, so the check exists before its first use whatever the static
// initialisation order. It starts empty, which platformGlassAvailable treats as no glass.
GlassAvailabilityCheck& glassCheck() {
    static GlassAvailabilityCheck check;
    return check;
}

}  // namespace

bool platformGlassAvailable() {
    const auto& check = glassCheck();
    // The empty test comes first because calling an empty std::function throws
    // std::bad_function_call.
    return check && check();
}

GlassAvailabilityCheck setGlassAvailabilityCheck(GlassAvailabilityCheck check) {
    // std::exchange hands back the replaced check, so a caller can reinstall it later, as
    // ScopedGlassAvailability does.
    return std::exchange(glassCheck(), std::move(check));
}

// Installs a check that returns the fixed answer for as long as this object lives.
ScopedGlassAvailability::ScopedGlassAvailability(bool available)
    : previous_(setGlassAvailabilityCheck([available] { return available; })) {}

// Puts back whatever was installed before, including an empty check. Nested scopes unwind in
// reverse, so each restores the one it replaced.
ScopedGlassAvailability::~ScopedGlassAvailability() { setGlassAvailabilityCheck(std::move(previous_)); }

// --- Appearance and colours

Appearance appearanceOf(const QPalette& palette) {
    // Lightness runs 0 to 255. A window of 236 with text of 0 reads as light, and a window of 30
    // with text of 230 reads as dark. Equal values fall to light.
    const int window = palette.color(QPalette::Active, QPalette::Window).lightness();
    const int text = palette.color(QPalette::Active, QPalette::WindowText).lightness();
    return text > window ? Appearance::dark : Appearance::light;
}

AdaptiveColor appearanceAdaptiveColor(const QColor& light, const QColor& dark) { return {light, dark}; }

// Each tint is a function static, built once on its first call. The returned reference stays valid
// for the rest of the program.
const AdaptiveColor& protectionGoodTint() {
    static const AdaptiveColor tint(QColor::fromRgbF(0.08f, 0.45f, 0.18f, 1.0f),
                                    QColor::fromRgbF(0.3f, 0.87f, 0.45f, 1.0f));
    return tint;
}

const AdaptiveColor& protectionWarningTint() {
    static const AdaptiveColor tint(QColor::fromRgbF(0.82f, 0.53f, 0.02f, 1.0f),
                                    QColor::fromRgbF(1.0f, 0.76f, 0.2f, 1.0f));
    return tint;
}

const AdaptiveColor& protectionCriticalTint() {
    static const AdaptiveColor tint(QColor::fromRgbF(0.83f, 0.16f, 0.16f, 1.0f),
                                    QColor::fromRgbF(1.0f, 0.38f, 0.33f, 1.0f));
    return tint;
}

const AdaptiveColor& toneTint(ProtectionEvidenceTone tone) {
    switch (tone) {
        case ProtectionEvidenceTone::neutral:
        // neutral falls through to good and gets the same green.
        case ProtectionEvidenceTone::good: return protectionGoodTint();
        case ProtectionEvidenceTone::warning: return protectionWarningTint();
        case ProtectionEvidenceTone::critical: return protectionCriticalTint();
    }
    // Reached only if tone holds a value outside the enumerators. It then falls back to green.
    return protectionGoodTint();
}

QString toneSymbolName(ProtectionEvidenceTone tone) {
    switch (tone) {
        case ProtectionEvidenceTone::neutral: return QStringLiteral("shield.lefthalf.filled");
        case ProtectionEvidenceTone::good: return QStringLiteral("checkmark.shield.fill");
        case ProtectionEvidenceTone::warning: return QStringLiteral("exclamationmark.shield.fill");
        case ProtectionEvidenceTone::critical: return QStringLiteral("xmark.shield.fill");
    }
    // Reached only for a value outside the enumerators, like toneTint's fallback.
    return QStringLiteral("shield.lefthalf.filled");
}

namespace {

QColor withAlpha(QColor color, qreal alpha) {
    // Scales the existing alpha rather than replacing it. A colour already at alpha 0.5 given 0.64
    // ends at 0.32.
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

}  // namespace

// A fixed AdaptiveColor resolves by appearance alone. A level takes the window text and scales its
// alpha. Opaque text at secondary becomes alpha 0.64, about 163 of 255.
QColor ForegroundStyle::resolve(const QPalette& palette) const {
    if (const auto* color = std::get_if<AdaptiveColor>(&value_)) return color->resolve(palette);
    // Disabled widgets dim themselves by opacity, so the active colour is the base either way.
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    switch (std::get<Level>(value_)) {
        case Level::primary: return text;
        // Stronger than the usual half-strength secondary: these lines carry facts at 11 to 12 px.
        case Level::secondary: return withAlpha(text, 0.64);
        case Level::tertiary: return withAlpha(text, 0.34);
    }
    return text;
}

QColor separatorColor(const QPalette& palette) {
    // Dark draws a faint white line, light a faint black one. Both are about 11 to 12 percent
    // opaque.
    return appearanceOf(palette) == Appearance::dark ? QColor(255, 255, 255, 28) : QColor(0, 0, 0, 30);
}

QColor materialColor(const QPalette& palette) {
    // Light material is white at 204 of 255, about 80 percent, so the window shows faintly
    // through. Dark material is a barely visible white wash.
    return appearanceOf(palette) == Appearance::dark ? QColor(255, 255, 255, 18) : QColor(255, 255, 255, 204);
}

QColor accentColor(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Highlight); }

QColor linkColor(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    // A link can sit on the bare window or on material over it, so both opaque backgrounds are
    // tested. The 4.6 target sits just above 4.5:1 to leave room for antialiasing.
    return standingOutFrom(accentColor(palette), {window, composite(materialColor(palette), window)}, 4.6);
}

qreal enabledOpacity(const QWidget& widget) {
    if (!widget.isEnabled()) return 0.5;
    // A card whose action is off dims with its parts, as a disabled one does.
    for (const QWidget* above = &widget; above; above = above->isWindow() ? nullptr : above->parentWidget())
        if (!isActionEnabled(*above)) return 0.5;
    return 1.0;
}

// --- Fonts

QFont makeFont(const FontToken& token) {
    // Starts from the application font so the family follows the desktop. Only the size and weight
    // come from the token.
    QFont font = QGuiApplication::font();
    font.setPixelSize(token.pixelSize);
    font.setWeight(token.weight);
    return font;
}

// Each accessor caches its font in a function static. A later change to QGuiApplication::font()
// does not reach fonts already built.
#define VELUNOR_FONT(name, token)                  \
    const QFont& name() {                          \
        static const QFont font = makeFont(token); \
        return font;                               \
    }
VELUNOR_FONT(heroTitleFont, heroTitleToken)
VELUNOR_FONT(pageTitleFont, pageTitleToken)
VELUNOR_FONT(sectionHeaderFont, sectionHeaderToken)
VELUNOR_FONT(rowTitleFont, rowTitleToken)
VELUNOR_FONT(bodyFont, bodyToken)
VELUNOR_FONT(detailFont, detailToken)
VELUNOR_FONT(captionFont, captionToken)
VELUNOR_FONT(factLabelFont, factLabelToken)
VELUNOR_FONT(emphasisFont, emphasisToken)
#undef VELUNOR_FONT

// --- Surfaces

QPainterPath continuousRoundedRect(const QRectF& rect, qreal cornerRadius) {
    QPainterPath path;
    // An empty or inverted rect yields an empty path, not a degenerate outline.
    if (rect.isEmpty()) return path;
    // Each corner is a superellipse quarter spanning 1.53 r along both edges: it leaves the edge with
    // zero curvature and passes the diagonal where a circular corner of radius r would.
    const qreal span = std::min({cornerRadius * 1.528, rect.width() / 2, rect.height() / 2});
    // A zero or negative radius gives a plain rectangle.
    if (span <= 0) {
        path.addRect(rect);
        return path;
    }
    // The points satisfy |x|^3.2 + |y|^3.2 = 1, parameterised as cos^(2/n) and sin^(2/n). With 24
    // steps, each corner has 25 points, 100 in all.
    constexpr qreal exponent = 3.2;
    constexpr int steps = 24;
    // Corner centres and the directions towards the corner point, clockwise from the top left.
    const struct {
        QPointF centre;
        qreal dx, dy;
    } corners[] = {
        {{rect.left() + span, rect.top() + span}, -1, -1},
        {{rect.right() - span, rect.top() + span}, 1, -1},
        {{rect.right() - span, rect.bottom() - span}, 1, 1},
        {{rect.left() + span, rect.bottom() - span}, -1, 1},
    };
    // Only the very first point starts the subpath. Each corner's first point is joined by a
    // straight line to the previous corner's last, and those lines form the straight edges.
    bool first = true;
    for (int corner = 0; corner < 4; ++corner) {
        const auto& c = corners[corner];
        for (int step = 0; step <= steps; ++step) {
            // Top-left runs from the left edge to the top edge, and so on clockwise.
            const qreal t = M_PI_2 * step / steps;
            const qreal along = std::pow(std::cos(t), 2 / exponent);
            const qreal across = std::pow(std::sin(t), 2 / exponent);
            const bool horizontalFirst = corner % 2 == 1;  // top-right and bottom-left start on a horizontal edge
            const qreal x = horizontalFirst ? across : along;
            const qreal y = horizontalFirst ? along : across;
            // For the top-left corner, t = 0 gives x = 1, y = 0: the point (centre.x - span,
            // centre.y), on the left edge. t = pi/2 gives the point on the top edge. Top-right
            // swaps the two, so it starts on the top edge.
            const QPointF point(c.centre.x() + c.dx * span * x, c.centre.y() + c.dy * span * y);
            if (first) {
                path.moveTo(point);
                first = false;
            } else {
                path.lineTo(point);
            }
        }
    }
    // Joins bottom-left's last point, on the left edge, back to the first point, which draws the
    // left edge.
    path.closeSubpath();
    return path;
}

namespace {

// The outline of a convex shape moved inset further in (scale: the device pixels to a unit, which
// decides how finely curves are followed); empty when the shape is too thin to have that inside.
QPolygonF insetOutline(const QPainterPath& shape, qreal inset, qreal scale) {
    const QRectF bounds = shape.boundingRect();
    // An inset of half the width or height or more leaves no inside, so it returns empty.
    if (bounds.width() <= 2 * inset || bounds.height() <= 2 * inset) return {};
    // Flattened as finely as the device will show it, then back in the shape's own units.
    const qreal fine = 8 * std::max<qreal>(scale, 1);
    QPolygonF points;
    for (const QPointF& point : QTransform::fromScale(1 / fine, 1 / fine).map(
             shape.toFillPolygon(QTransform::fromScale(fine, fine))))
        if (points.isEmpty() || QLineF(points.back(), point).length() > 1e-6) points.append(point);
    if (points.size() > 1 && QLineF(points.front(), points.back()).length() <= 1e-6) points.removeLast();
    const qsizetype count = points.size();
    if (count < 3) return {};
    // Shoelace sum. In Qt's y-down coordinates, a positive value means the outline runs clockwise
    // on screen. Then (-dy, dx) points inward: the edge (0,0) to (1,0) of a unit square gets the
    // normal (0,1), into the square.
    qreal twiceArea = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const QPointF& a = points[i];
        const QPointF& b = points[(i + 1) % count];
        twiceArea += a.x() * b.y() - b.x() * a.y();
    }
    // The side of each edge the inside lies on follows from which way round the outline runs.
    const qreal inward = twiceArea > 0 ? 1 : -1;
    auto normalOf = [inward](const QPointF& from, const QPointF& to) {
        const QPointF d = to - from;
        const qreal length = std::hypot(d.x(), d.y());
        return QPointF(-d.y(), d.x()) * (inward / length);
    };
    QPolygonF inner;
    inner.reserve(count);
    // Each vertex moves along the bisector of its two edge normals by inset / cos, which keeps
    // both adjacent edges exactly inset away. A right-angle corner moves by 1.414 x inset, the
    // diagonal of an inset square.
    for (qsizetype i = 0; i < count; ++i) {
        const QPointF& previous = points[(i + count - 1) % count];
        const QPointF& point = points[i];
        const QPointF& next = points[(i + 1) % count];
        const QPointF before = normalOf(previous, point), after = normalOf(point, next);
        QPointF bisector = before + after;
        const qreal length = std::hypot(bisector.x(), bisector.y());
        // Opposite normals, where the outline turns straight back, give no bisector, and that
        // vertex is left out.
        if (length < 1e-9) continue;
        bisector /= length;
        // As a mitred 2 px line would reach, with its limit of ten widths.
        const qreal cosine = QPointF::dotProduct(bisector, before);
        inner.append(point + bisector * std::min(inset / std::max(cosine, 1e-9), 10 * inset));
    }
    return inner;
}

}  // namespace

void strokeInside(QPainter& painter, const QPainterPath& shape, const QBrush& brush) {
    // The band between the edge and the same outline 1 px further in, filled: what a 2 px line
    // centred on the edge and clipped to the shape leaves, without a clip (a clip path makes the
    // raster engine build a mask of the whole shape each time, the most costly part of a panel's
    // paint).
    const QTransform& device = painter.deviceTransform();
    // With odd-even filling, the outer shape plus the inner polygon fills only the ring between
    // them. If the inset fails because the shape is too thin, the whole shape is filled instead.
    QPainterPath band = shape;
    band.setFillRule(Qt::OddEvenFill);
    // hypot(m11, m12) is the length of the device's x-axis vector, the device-pixel scale even
    // when rotated.
    const QPolygonF inner = insetOutline(shape, 1, std::hypot(device.m11(), device.m12()));
    if (!inner.isEmpty()) band.addPolygon(inner);
    band.closeSubpath();
    painter.fillPath(band, brush);
}

namespace {

qreal relativeLuminance(const QColor& color) {
    auto channel = [](float value) {
        // The sRGB linearisation with the constants of the WCAG relative-luminance definition.
        return value <= 0.03928f ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = color.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

}  // namespace

qreal contrastRatio(const QColor& first, const QColor& second) {
    const qreal a = relativeLuminance(first), b = relativeLuminance(second);
    // The ratio (L1 + 0.05) / (L2 + 0.05). Black against white gives 1.05 / 0.05 = 21, and any
    // colour against itself gives 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor focusRingColor(const QPalette& palette) {
    // The accent, made lighter (dark) or darker (light) until it stands out 3:1 from the window: a
    // dark desktop's deep accent would vanish on its dark window.
    const bool dark = appearanceOf(palette) == Appearance::dark;
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    // The window, and the lightest surface drawn on it (a white card, a dark appearance's raised fill).
    const QColor surface = dark ? QColor::fromRgbF(window.redF() * 0.8f + 0.2f, window.greenF() * 0.8f + 0.2f,
                                                   window.blueF() * 0.8f + 0.2f)
                                : QColor(Qt::white);
    QColor ring = accentColor(palette);
    // contrastRatio ignores alpha, so the ring is made opaque to be judged and drawn at the same
    // strength.
    ring.setAlpha(255);
    const QColor towards = dark ? QColor(Qt::white) : QColor(Qt::black);
    // Each step moves 10 percent of the remaining way toward white or black. After 20 steps,
    // 0.9^20 ≈ 0.12 of the original gap remains, and the loop ends there even if 3.2 is not yet
    // reached.
    for (int step = 0; step < 20 && std::min(contrastRatio(ring, window), contrastRatio(ring, surface)) < 3.2; ++step)
        ring =
            QColor::fromRgbF(ring.redF() * 0.9f + towards.redF() * 0.1f, ring.greenF() * 0.9f + towards.greenF() * 0.1f,
                             ring.blueF() * 0.9f + towards.blueF() * 0.1f);
    return ring;
}

QColor standingOutFrom(const QColor& colour, const std::vector<QColor>& touching, qreal ratio) {
    auto leastContrast = [&](const QColor& candidate) {
        qreal least = 21;
        for (const QColor& other : touching) least = std::min(least, contrastRatio(candidate, other));
        return least;
    };
    // Heads toward whichever extreme contrasts more with the worst-matching touching colour; ties
    // go to black. With no touching colours, every candidate scores 21, the loop never runs, and
    // the colour comes back opaque but unchanged.
    const QColor towards = leastContrast(Qt::black) >= leastContrast(Qt::white) ? QColor(Qt::black) : QColor(Qt::white);
    QColor result = colour;
    result.setAlpha(255);
    // At most 30 steps of 10 percent, leaving 0.9^30 ≈ 0.04 of the original distance.
    for (int step = 0; step < 30 && leastContrast(result) < ratio; ++step)
        result = QColor::fromRgbF(result.redF() * 0.9f + towards.redF() * 0.1f,
                                  result.greenF() * 0.9f + towards.greenF() * 0.1f,
                                  result.blueF() * 0.9f + towards.blueF() * 0.1f);
    return result;
}

QColor focusRingColorOn(const QPalette& palette, const std::vector<QColor>& touching) {
    return standingOutFrom(focusRingColor(palette), touching);
}

void paintFocusRing(QPainter& painter, const QPainterPath& shape, const QPalette& palette) {
    paintFocusRing(painter, shape, focusRingColor(palette));
}

void paintFocusRing(QPainter& painter, const QPainterPath& shape, const QColor& ring, qreal width) {
    // save and restore keep the pen, hint and opacity from leaking to the caller. Opacity 1 keeps
    // the ring at full strength inside a dimmed widget.
    painter.save();
    painter.setOpacity(1);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.strokePath(shape, QPen(ring, width));
    painter.restore();
}

void paintFocusRingOutside(QPainter& painter, const QRectF& bounds, qreal radius, const QPalette& palette) {
    constexpr qreal width = 2;
    // With outset 4 and width 2, the pen centre lies 3 px out and covers 2 to 4 px outside bounds,
    // leaving a 2 px gap. The radius grows by the same 3 px so the ring stays concentric with the
    // corner.
    constexpr qreal centre = focusRingOutset - width / 2;  // a gap of the rest inside it
    QPainterPath ring;
    ring.addRoundedRect(bounds.adjusted(-centre, -centre, centre, centre), radius + centre, radius + centre);
    paintFocusRing(painter, ring, focusRingColor(palette), width);
}

int glassSheenAlpha(const QPalette& palette) { return appearanceOf(palette) == Appearance::dark ? 26 : 90; }

QColor composite(const QColor& top, const QColor& bottom) {
    // The over operator with straight alpha. The result is opaque because fromRgbF defaults alpha
    // to 1. White at alpha 0.8 over black gives 0.8 grey.
    const float a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a), top.greenF() * a + bottom.greenF() * (1 - a),
                            top.blueF() * a + bottom.blueF() * (1 - a));
}

void paintGlassPane(QPainter& painter, const QPainterPath& shape, const std::vector<QColor>& fills,
                    const QPalette& palette) {
    const bool dark = appearanceOf(palette) == Appearance::dark;
    const QRectF rect = shape.boundingRect();
    // The fills are stacked in the given order. The sheen, rim and hairline below are then laid
    // over all of them.
    for (const QColor& fill : fills) painter.fillPath(shape, fill);
    // The lit upper half and the rim that make glass read as a raised pane.
    QLinearGradient sheen(rect.topLeft(), QPointF(rect.left(), rect.center().y()));
    sheen.setColorAt(0, QColor(255, 255, 255, glassSheenAlpha(palette)));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillPath(shape, sheen);
    QLinearGradient rim(rect.topLeft(), rect.bottomLeft());
    rim.setColorAt(0, QColor(255, 255, 255, dark ? 90 : 230));
    rim.setColorAt(1, QColor(255, 255, 255, dark ? 20 : 90));
    strokeInside(painter, shape, QBrush(rim));
    // A 0.6 px dark hairline centred on the edge, drawn after the inner rim so it sits outermost.
    painter.strokePath(shape, QPen(QColor(0, 0, 0, dark ? 70 : 18), 0.6));
}

QString shapeKey(const QPainterPath& shape) {
    // Coordinates are taken relative to the bounding box's corner, so translated copies share a
    // key while scaled or reshaped ones do not. Each element adds a type byte and two raw qreals,
    // and the fill rule ends the buffer. The SHA-1 digest keeps the key short.
    const QPointF origin = shape.boundingRect().topLeft();
    QByteArray elements;
    elements.reserve(static_cast<qsizetype>(shape.elementCount() * (1 + 2 * sizeof(qreal))));
    for (int i = 0; i < shape.elementCount(); ++i) {
        const QPainterPath::Element element = shape.elementAt(i);
        const char type = static_cast<char>(element.type);
        const qreal at[2] = {element.x - origin.x(), element.y - origin.y()};
        elements.append(&type, 1).append(reinterpret_cast<const char*>(at), sizeof at);
    }
    elements.append(static_cast<char>(shape.fillRule()));
    return QString::fromLatin1(QCryptographicHash::hash(elements, QCryptographicHash::Sha1).toBase64());
}

void paintKept(QPainter& painter, const QRectF& bounds, const QString& key,
               const std::function<void(QPainter&)>& draw) {
    const QTransform& device = painter.deviceTransform();
    // Rotation, shear and projection (transform types above TxScale), other composition modes and
    // empty bounds all skip the cache and paint directly.
    if (device.type() > QTransform::TxScale || painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
        bounds.isEmpty()) {
        draw(painter);
        return;
    }
    // Kept for where it falls within a pixel: moved by whole pixels it is the same picture.
    const QPointF origin = device.map(bounds.topLeft());
    const QPointF whole(std::floor(origin.x()), std::floor(origin.y()));
    const QPointF fraction = origin - whole;
    const QPoint corner = whole.toPoint() - QPoint(1, 1);  // a pixel around for the edges' blur
    const QSize size(qCeil(bounds.width() * device.m11() + fraction.x()) + 2,
                     qCeil(bounds.height() * device.m22() + fraction.y()) + 2);
    // The fraction is keyed in 1/64 px steps (0.25 becomes 16). Position is left out, so the same
    // picture serves any whole-pixel placement.
    const QString fullKey = QStringLiteral("velunor|%1|%2x%3|%4,%5|%6,%7|%8")
                                .arg(key)
                                .arg(size.width())
                                .arg(size.height())
                                .arg(qRound(fraction.x() * 64))
                                .arg(qRound(fraction.y() * 64))
                                .arg(device.m11())
                                .arg(device.m22())
                                .arg(painter.opacity());
    QPixmap picture;
    // The cache may evict at any time. A miss redraws and reinserts, so correctness never depends
    // on a hit.
    if (!QPixmapCache::find(fullKey, &picture)) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter onPicture(&image);
            onPicture.setRenderHints(painter.renderHints());
            // Layers painted at an opacity onto nothing and the result laid over the window give
            // what painting them onto the window one by one gives.
            onPicture.setOpacity(painter.opacity());
            // The device mapping shifted by minus the corner puts the drawing at the same
            // sub-pixel offset inside the image, with its 1 px margin.
            onPicture.setTransform(device * QTransform::fromTranslate(-corner.x(), -corner.y()));
            draw(onPicture);
        }
        picture = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(fullKey, picture);
    }
    painter.save();
    // Device pixels one to one: what the world transform adds to the device's own mapping is undone.
    painter.setWorldTransform((painter.worldTransform().inverted() * device).inverted());
    // Opacity was baked into the image. Applying it again would darken the picture a second time.
    painter.setOpacity(1);
    painter.drawPixmap(corner, picture);
    painter.restore();
}

void paintGlassShape(QPainter& painter, const QPainterPath& shape, const std::optional<AdaptiveColor>& tint,
                     bool interactive, const QPalette& palette, SurfaceInteraction interaction) {
    const bool glass = platformGlassAvailable();
    const QColor tinted = tint ? tint->resolve(palette) : QColor();
    // The key holds every input the direct painter reads. The tint flag keeps an absent tint apart
    // from a resolved one of zero. Interaction becomes 0, 1 or 2 (pressed wins over hovered), and
    // non-interactive shapes always use 0, matching the direct recipe, which ignores it then.
    const QString key = QStringLiteral("glass|%1|%2|%3|%4|%5|%6|%7|%8")
                            .arg(shapeKey(shape))
                            .arg(glass)
                            .arg(static_cast<int>(appearanceOf(palette)))
                            .arg(materialColor(palette).rgba(), 8, 16)
                            .arg(separatorColor(palette).rgba(), 8, 16)
                            .arg(tint ? tinted.rgba() : 0u, 8, 16)
                            .arg(tint.has_value())
                            .arg(interactive ? (interaction.pressed ? 2 : interaction.hovered ? 1 : 0) : 0);
    // The lambda captures by reference. That holds because paintKept calls draw only before it
    // returns.
    paintKept(painter, shape.boundingRect(), key, [&](QPainter& onPicture) {
        paintGlassShapeDirectly(onPicture, shape, tint, interactive, palette, interaction);
    });
}

void paintGlassShapeDirectly(QPainter& painter, const QPainterPath& shape, const std::optional<AdaptiveColor>& tint,
                             bool interactive, const QPalette& palette, SurfaceInteraction interaction) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Material look: a flat fill and a 1 px separator band inside the edge. Tint and interaction
    // are not used here.
    if (!platformGlassAvailable()) {
        painter.fillPath(shape, materialColor(palette));
        strokeInside(painter, shape, separatorColor(palette));
        painter.restore();
        return;
    }
    const bool dark = appearanceOf(palette) == Appearance::dark;
    // The fills are, in order: a white wash, the tint at 0.32 of its own alpha, then white at 22
    // for hover or 40 for press.
    std::vector<QColor> fills{dark ? QColor(255, 255, 255, 22) : QColor(255, 255, 255, 120)};
    if (tint) fills.push_back(withAlpha(tint->resolve(palette), 0.32));
    if (interactive && (interaction.hovered || interaction.pressed))
        fills.emplace_back(255, 255, 255, interaction.pressed ? 40 : 22);
    paintGlassPane(painter, shape, fills, palette);
    painter.restore();
}

void paintGlassSurface(QPainter& painter, const QRectF& rect, const GlassSurfaceStyle& style, const QPalette& palette,
                       SurfaceInteraction interaction) {
    paintGlassShape(painter, continuousRoundedRect(rect, style.cornerRadius), style.tint, style.interactive, palette,
                    interaction);
}

GlassSurface::GlassSurface(qreal cornerRadius, std::optional<AdaptiveColor> tint, bool interactive, QWidget* parent)
    : QWidget(parent), style_{cornerRadius, std::move(tint), interactive} {
    setObjectName(QStringLiteral("glassSurface"));
    // Hover tracking is turned on only for interactive cards, so only they get hover events to
    // repaint on.
    setAttribute(Qt::WA_Hover, interactive);
}

void GlassSurface::setTint(std::optional<AdaptiveColor> tint) {
    style_.tint = std::move(tint);
    // update() schedules a repaint. The cache key includes the resolved tint, so the new tint gets
    // its own picture.
    update();
}

QRect revealedRect(const QWidget& card) {
    QRect shown = card.rect();
    // Intersects the card's rect with each flagged ancestor's area mapped into card coordinates,
    // stopping below the window. A card of height 100 under an ancestor showing 60 px from its top
    // becomes 0 to 60.
    for (const QWidget* above = card.parentWidget(); above && !above->isWindow(); above = above->parentWidget())
        if (above->property("revealsContent").toBool())
            shown &= QRect(card.mapFrom(above, QPoint(0, 0)), above->size());
    return shown;
}

void GlassSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    // Hover is taken from underMouse only for interactive cards. pressed is always false here.
    paintGlassSurface(painter, revealedRect(*this), style_, palette(), {style_.interactive && underMouse(), false});
}

// --- Buttons

GlassButtonLook glassButtonLook(VeluGlassButtonRole role) {
    const bool glass = platformGlassAvailable();
    switch (role) {
        // Each role with a glass variant switches on the availability check at call time. plain is
        // the same either way.
        case VeluGlassButtonRole::standard: return glass ? GlassButtonLook::glass : GlassButtonLook::bordered;
        case VeluGlassButtonRole::prominent:
            return glass ? GlassButtonLook::glassProminent : GlassButtonLook::borderedProminent;
        case VeluGlassButtonRole::plain: return GlassButtonLook::plain;
    }
    return GlassButtonLook::plain;
}

// --- Container

VeluGlassEffectContainer::VeluGlassEffectContainer(std::optional<qreal> spacing, QWidget* content, QWidget* parent)
    : QWidget(parent), spacing_(spacing), content_(content) {
    setObjectName(QStringLiteral("glassEffectContainer"));
    // No margins or spacing, so the content fills the container exactly. spacing_ is only stored
    // here.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // addWidget reparents content to this container. A null content leaves an empty layout.
    if (content_) layout->addWidget(content_);
}

}  // namespace velunor
