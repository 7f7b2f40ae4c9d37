// The visual vocabulary every screen is drawn with: the platform-glass check, light and dark
// appearance, the adaptive status tints, the font tokens, foreground styles, the card surface, the
// button roles and the glass container.
//
// Sizes are device-independent pixels. Colours are resolved from the widget's palette each time
// something is drawn, so a switch between light and dark recolours everything without rebuilding.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "app/model/protection_types.h"

namespace velunor {

// --- Platform glass

// Whether the platform draws its own glass. Asked every time a surface, button or container is
// drawn or built; nothing about the answer is kept. This platform has none, so the kit draws the
// material look unless a check is installed (tests install one to draw the glass look too).
using GlassAvailabilityCheck = std::function<bool()>;
bool platformGlassAvailable();
// Installs a check and returns the previous one; an empty check means "no glass".
GlassAvailabilityCheck setGlassAvailabilityCheck(GlassAvailabilityCheck check);

class ScopedGlassAvailability {
public:
    explicit ScopedGlassAvailability(bool available);
    ~ScopedGlassAvailability();
    ScopedGlassAvailability(const ScopedGlassAvailability&) = delete;
    ScopedGlassAvailability& operator=(const ScopedGlassAvailability&) = delete;

private:
    GlassAvailabilityCheck previous_;
};

// --- Appearance and colours

enum class Appearance { light, dark };

// Dark when the palette's window text is lighter than its window: the desktop palette decides.
Appearance appearanceOf(const QPalette& palette);

// A colour with a light and a dark variant, resolved per drawing appearance.
class AdaptiveColor {
public:
    AdaptiveColor(QColor light, QColor dark) : light_(light), dark_(dark) {}
    QColor resolve(Appearance appearance) const { return appearance == Appearance::dark ? dark_ : light_; }
    QColor resolve(const QPalette& palette) const { return resolve(appearanceOf(palette)); }
    QColor light() const { return light_; }
    QColor dark() const { return dark_; }
    bool operator==(const AdaptiveColor&) const = default;

private:
    QColor light_;
    QColor dark_;
};

AdaptiveColor appearanceAdaptiveColor(const QColor& light, const QColor& dark);

// Made once on first use and shared.
const AdaptiveColor& protectionGoodTint();      // green: protection in force
const AdaptiveColor& protectionWarningTint();   // amber: attention needed
const AdaptiveColor& protectionCriticalTint();  // red: protection off
// neutral and good share the green.
const AdaptiveColor& toneTint(ProtectionEvidenceTone tone);
// The shield shown for a tone: neutral "shield.lefthalf.filled", good "checkmark.shield.fill",
// warning "exclamationmark.shield.fill", critical "xmark.shield.fill".
QString toneSymbolName(ProtectionEvidenceTone tone);

// The hierarchical text levels, or a fixed adaptive colour, resolved at draw time.
class ForegroundStyle {
public:
    enum class Level { primary, secondary, tertiary };
    ForegroundStyle(Level level) : value_(level) {}          // NOLINT: styles read like colours
    ForegroundStyle(AdaptiveColor color) : value_(color) {}  // NOLINT
    static ForegroundStyle primary() { return Level::primary; }
    static ForegroundStyle secondary() { return Level::secondary; }
    static ForegroundStyle tertiary() { return Level::tertiary; }

    QColor resolve(const QPalette& palette) const;
    bool operator==(const ForegroundStyle&) const = default;

private:
    std::variant<Level, AdaptiveColor> value_;
};

// The colours of the material look, from the palette.
QColor separatorColor(const QPalette& palette);
QColor materialColor(const QPalette& palette);
QColor accentColor(const QPalette& palette);
// The text of a link: the accent, made darker or lighter until it stands out 4.5:1, as small text
// must, from the window and the material drawn over it.
QColor linkColor(const QPalette& palette);

// A disabled kit widget draws at half opacity.
qreal enabledOpacity(const QWidget& widget);

// --- Fonts: the application font's family at a fixed pixel size and weight, made once on first use.
// The titles' rounded design has no counterpart among this platform's fonts; they keep the family.

struct FontToken {
    int pixelSize;
    QFont::Weight weight;
};

inline constexpr FontToken heroTitleToken{18, QFont::DemiBold};
inline constexpr FontToken pageTitleToken{20, QFont::Bold};
inline constexpr FontToken sectionHeaderToken{12, QFont::DemiBold};
inline constexpr FontToken rowTitleToken{13, QFont::DemiBold};
inline constexpr FontToken bodyToken{13, QFont::Normal};
inline constexpr FontToken detailToken{12, QFont::Normal};
inline constexpr FontToken captionToken{11, QFont::Normal};
inline constexpr FontToken factLabelToken{11, QFont::Medium};
inline constexpr FontToken emphasisToken{13, QFont::DemiBold};

QFont makeFont(const FontToken& token);
const QFont& heroTitleFont();
const QFont& pageTitleFont();
const QFont& sectionHeaderFont();
const QFont& rowTitleFont();
const QFont& bodyFont();
const QFont& detailFont();
const QFont& captionFont();
const QFont& factLabelFont();
const QFont& emphasisFont();

// --- Surfaces

// A rounded rectangle with continuous (curvature-continuous) corners.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal cornerRadius);

struct GlassSurfaceStyle {
    qreal cornerRadius = 0;
    std::optional<AdaptiveColor> tint;  // none: an untinted card
    bool interactive = false;
};

struct SurfaceInteraction {
    bool hovered = false;
    bool pressed = false;
};

// Glass: the platform's regular glass, tinted with the tint at opacity 0.32, brighter under the
// pointer when interactive. Material (no platform glass): the regular material with a 1 px separator
// border inside the shape's edge; tint and interactive have no effect there.
void paintGlassSurface(QPainter& painter, const QRectF& rect, const GlassSurfaceStyle& style, const QPalette& palette,
                       SurfaceInteraction interaction = {});
// The same recipe in any shape (the buttons' capsules and circles); the border stays inside it.
void paintGlassShape(QPainter& painter, const QPainterPath& shape, const std::optional<AdaptiveColor>& tint,
                     bool interactive, const QPalette& palette, SurfaceInteraction interaction = {});
// The same, painted path by path (paintGlassShape paints a kept picture of this).
void paintGlassShapeDirectly(QPainter& painter, const QPainterPath& shape, const std::optional<AdaptiveColor>& tint,
                             bool interactive, const QPalette& palette, SurfaceInteraction interaction = {});
// Paints what draw paints inside bounds (and the pixel around it that its edges may blur into) from
// a picture of it drawn once and kept under key: a surface that every opening of a window repaints
// costs a copy instead of its paths. key names all that draw's pixels depend on but their place;
// the painter's scale, opacity and place within a pixel are added to it. A painter that rotates,
// shears or composes other than over has draw paint directly.
void paintKept(QPainter& painter, const QRectF& bounds, const QString& key,
               const std::function<void(QPainter&)>& draw);
// A key for a shape's outline wherever it lies.
QString shapeKey(const QPainterPath& shape);
// The glass recipe over fills of its own, painted in order (the prominent glass button fills accent).
void paintGlassPane(QPainter& painter, const QPainterPath& shape, const std::vector<QColor>& fills,
                    const QPalette& palette);
// How strongly the glass recipe lights the top of a pane (the alpha of its white sheen).
int glassSheenAlpha(const QPalette& palette);
// top drawn over bottom (bottom opaque).
QColor composite(const QColor& top, const QColor& bottom);
// A 1 px line along the inside of a convex shape's edge.
void strokeInside(QPainter& painter, const QPainterPath& shape, const QBrush& brush);
// The ring of a control with keyboard focus: 2 px of focusRingColor along shape, at full opacity.
void paintFocusRing(QPainter& painter, const QPainterPath& shape, const QPalette& palette);
// The accent, adjusted to stand out at least 3:1 from the window in either appearance.
QColor focusRingColor(const QPalette& palette);
// colour, opaque, made darker or lighter (whichever stands out more) until it stands out at least ratio
// from every colour it touches; the default is 3:1 with a little room for the antialiased edge.
QColor standingOutFrom(const QColor& colour, const std::vector<QColor>& touching, qreal ratio = 3.2);
// The ring of a control that touches colours of its own (an accent fill inside it, a switch's track
// beside it): focusRingColor, made darker or lighter, whichever stands out more, until it stands out
// at least 3:1 from every colour it touches.
QColor focusRingColorOn(const QPalette& palette, const std::vector<QColor>& touching);
void paintFocusRing(QPainter& painter, const QPainterPath& shape, const QColor& ring, qreal width = 2);
// The ring of a small control whose fill or edge leaves no ring colour 3:1 from both it and the page
// (a switch, a check box): drawn around the control's rounded rect with a gap of whatever is behind,
// so that it touches only that. The control keeps focusRingOutset free around the rect for it.
constexpr int focusRingOutset = 4;
void paintFocusRingOutside(QPainter& painter, const QRectF& bounds, qreal radius, const QPalette& palette);
// The WCAG contrast ratio of two opaque colours, 1 to 21.
qreal contrastRatio(const QColor& first, const QColor& second);

// The part of a card that is shown: its whole rect, except inside a container that reveals its content
// bit by bit (it carries the property "revealsContent"), where the card ends with its corners at the
// container's edge instead of being cut off flat.
QRect revealedRect(const QWidget& card);

// A card behind its children; give it a layout like any container.
class GlassSurface : public QWidget {
    Q_OBJECT
public:
    explicit GlassSurface(qreal cornerRadius, std::optional<AdaptiveColor> tint = std::nullopt,
                          bool interactive = false, QWidget* parent = nullptr);
    const GlassSurfaceStyle& style() const { return style_; }
    void setTint(std::optional<AdaptiveColor> tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GlassSurfaceStyle style_;
};

// --- Buttons

enum class VeluGlassButtonRole { standard, prominent, plain };

// The button look a role gets on this system right now.
enum class GlassButtonLook { glass, glassProminent, bordered, borderedProminent, plain };
GlassButtonLook glassButtonLook(VeluGlassButtonRole role);

// --- Container

// Groups glass shapes. The platform container that blends neighbouring glass has no counterpart
// here, so on either look the content is shown unchanged, with no spacing of its own; spacing is
// kept for the glass look's blending distance.
class VeluGlassEffectContainer : public QWidget {
    Q_OBJECT
public:
    explicit VeluGlassEffectContainer(std::optional<qreal> spacing, QWidget* content, QWidget* parent = nullptr);
    std::optional<qreal> spacing() const { return spacing_; }
    QWidget* content() const { return content_; }

private:
    std::optional<qreal> spacing_;
    QWidget* content_;
};

}  // namespace velunor
