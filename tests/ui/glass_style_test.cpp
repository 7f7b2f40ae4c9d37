// The kit's vocabulary: appearance, the adaptive tints, fonts, the glass check, surfaces and the
// looks of the button roles on both paths.
#include <QPainter>
#include <QPixmapCache>
#include <QtMath>

#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/glass_components.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

using Tone = ProtectionEvidenceTone;
using Role = VeluGlassButtonRole;

// Starts from the light palette and replaces only the window and text colours, so appearanceOf
// sees just these two change.
QPalette paletteWith(QColor window, QColor text) {
    QPalette palette = lightPalette();
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

TEST(AppearanceTest, FollowsThePalette) {
    const struct {
        const char* name;
        QPalette palette;
        Appearance expected;
    } cases[] = {
        {"light desktop", lightPalette(), Appearance::light},
        {"dark desktop", darkPalette(), Appearance::dark},
        {"high contrast dark", paletteWith(Qt::black, Qt::white), Appearance::dark},
        {"high contrast light", paletteWith(Qt::white, Qt::black), Appearance::light},
        {"no contrast at all", paletteWith(Qt::gray, Qt::gray), Appearance::light},
    };
    // Gray on gray gives no contrast at all, and the expected result in that case is light.
    for (const auto& c : cases) EXPECT_EQ(appearanceOf(c.palette), c.expected) << c.name;
}

TEST(TintTest, LightAndDarkVariants) {
    const struct {
        const char* name;
        // Held by reference: the tint functions hand back shared objects, which the address check
        // after the loop relies on.
        const AdaptiveColor& tint;
        float light[3];
        float dark[3];
    } cases[] = {
        {"good", protectionGoodTint(), {0.08f, 0.45f, 0.18f}, {0.3f, 0.87f, 0.45f}},
        {"warning", protectionWarningTint(), {0.82f, 0.53f, 0.02f}, {1.0f, 0.76f, 0.2f}},
        {"critical", protectionCriticalTint(), {0.83f, 0.16f, 0.16f}, {1.0f, 0.38f, 0.33f}},
    };
    for (const auto& c : cases) {
        // Each pair holds a palette and its expected red, green and blue as fractions in 0..1.
        for (const auto& [palette, rgb] : {std::pair{lightPalette(), c.light}, std::pair{darkPalette(), c.dark}}) {
            const QColor color = c.tint.resolve(palette);
            // 1e-4 allows only rounding, so the channels must match the table almost exactly, such
            // as 0.45 green for light good.
            EXPECT_NEAR(color.redF(), rgb[0], 1e-4) << c.name;
            EXPECT_NEAR(color.greenF(), rgb[1], 1e-4) << c.name;
            EXPECT_NEAR(color.blueF(), rgb[2], 1e-4) << c.name;
            // Every resolved tint is fully opaque; any translucency is added where the tint is
            // used.
            EXPECT_EQ(color.alpha(), 255) << c.name;
        }
    }
    // Made once and shared.
    EXPECT_EQ(&protectionGoodTint(), &protectionGoodTint());
}

TEST(TintTest, ToneTintsAndShields) {
    const struct {
        Tone tone;
        const AdaptiveColor& tint;
        const char* symbol;
    } cases[] = {
        {Tone::neutral, protectionGoodTint(), "shield.lefthalf.filled"},
        {Tone::good, protectionGoodTint(), "checkmark.shield.fill"},
        {Tone::warning, protectionWarningTint(), "exclamationmark.shield.fill"},
        {Tone::critical, protectionCriticalTint(), "xmark.shield.fill"},
    };
    for (const auto& c : cases) {
        // Compares addresses, not colours: toneTint must hand back the same shared tint object,
        // and neutral shares the good one.
        EXPECT_EQ(&toneTint(c.tone), &c.tint) << toString(c.tone);
        EXPECT_EQ(toneSymbolName(c.tone), c.symbol);
    }
}

TEST(FontTest, PixelSizesAndWeights) {
    const struct {
        const char* name;
        const QFont& font;
        int pixelSize;
        QFont::Weight weight;
    } cases[] = {
        {"heroTitle", heroTitleFont(), 18, QFont::DemiBold},
        {"pageTitle", pageTitleFont(), 20, QFont::Bold},
        {"sectionHeader", sectionHeaderFont(), 12, QFont::DemiBold},
        {"rowTitle", rowTitleFont(), 13, QFont::DemiBold},
        {"body", bodyFont(), 13, QFont::Normal},
        {"detail", detailFont(), 12, QFont::Normal},
        {"caption", captionFont(), 11, QFont::Normal},
        {"factLabel", factLabelFont(), 11, QFont::Medium},
        {"emphasis", emphasisFont(), 13, QFont::DemiBold},
    };
    for (const auto& c : cases) {
        // Pixels, not points: the fixed widths of the screens hold at any DPI.
        EXPECT_EQ(c.font.pixelSize(), c.pixelSize) << c.name;
        // Qt reports pointSize() as -1 when a font's size was set in pixels, so this confirms no
        // point size was set.
        EXPECT_EQ(c.font.pointSize(), -1) << c.name;
        EXPECT_EQ(c.font.weight(), c.weight) << c.name;
        // Each kit font keeps the application font's family and changes only its size and weight.
        EXPECT_EQ(c.font.family(), QApplication::font().family()) << c.name;
    }
}

TEST(GlassCheckTest, AskedEveryTimeAndNeverKept) {
    // The check installed by default reports no glass here.
    EXPECT_FALSE(platformGlassAvailable());  // this platform has none
    GlassButton button("Refresh", Role::standard);
    EXPECT_EQ(button.look(), GlassButtonLook::bordered);
    int asked = 0;
    // Installs a check that counts its calls and always reports glass; the returned previous check
    // is put back at the end.
    auto previous = setGlassAvailabilityCheck([&asked] { return ++asked > 0; });
    // The same button, not rebuilt, draws the other look at once.
    EXPECT_EQ(button.look(), GlassButtonLook::glass);
    EXPECT_EQ(button.look(), GlassButtonLook::glass);
    // Two look() calls made two checks: the answer is asked for on each call, never kept.
    EXPECT_EQ(asked, 2);
    {
        // Overrides the counting check only until the closing brace.
        ScopedGlassAvailability none(false);
        EXPECT_EQ(button.look(), GlassButtonLook::bordered);
    }
    // Glass again after the scope: the scoped override put the counting check back.
    EXPECT_EQ(button.look(), GlassButtonLook::glass);
    setGlassAvailabilityCheck(std::move(previous));
    // Restoring previous brings back the default check, which again reports no glass.
    EXPECT_FALSE(platformGlassAvailable());
}

class SurfaceTest : public KitTest {};

// A 200 x 100 card as a window of its own, drawn over the window's background.
QImage renderSurface(std::optional<AdaptiveColor> tint, const QPalette& palette) {
    // Built with no parent, so the surface renders as a window of its own; the optional tint is
    // moved in.
    GlassSurface surface(26, std::move(tint));
    surface.setPalette(palette);
    surface.resize(200, 100);
    return render(surface);
}

TEST_F(SurfaceTest, MaterialIsAFilledCardWithABorderInsideItsEdge) {
    for (const auto& palette : {lightPalette(), darkPalette()}) {
        const QColor window = palette.color(QPalette::Window);
        // The expected interior is the material colour composited over the window colour.
        const QColor card = over(materialColor(palette), window);
        const QImage image = renderSurface(std::nullopt, palette);
        EXPECT_TRUE(colorNear(pixelAt(image, {100, 50}), card, 2));
        // The 1 px border is the outermost row and column of the card and nothing inside them.
        const QColor border = over(separatorColor(palette), card);
        EXPECT_TRUE(colorNear(pixelAt(image, {100, 0}), border, 3));
        EXPECT_TRUE(colorNear(pixelAt(image, {0, 50}), border, 3));
        // One pixel in from the top edge is already the plain card, so the border is exactly 1 px
        // thick.
        EXPECT_TRUE(colorNear(pixelAt(image, {100, 1}), card, 3));
        // Continuous corners: the very corner is the window.
        EXPECT_TRUE(colorNear(pixelAt(image, {1, 1}), window, 1));
        // Tint has no effect on this path.
        EXPECT_EQ(renderSurface(protectionCriticalTint(), palette), image);
    }
    // The material colour differs between light and dark.
    EXPECT_NE(materialColor(lightPalette()), materialColor(darkPalette()));
}

TEST_F(SurfaceTest, GlassTintsAtAThirdNeverTheFullColour) {
    for (const auto& palette : {lightPalette(), darkPalette()}) {
        // Rendered before the glass scope opens, so it is the material look used as the baseline.
        const QImage material = renderSurface(std::nullopt, palette);
        ScopedGlassAvailability glass(true);
        const QImage plain = renderSurface(std::nullopt, palette);
        const QImage tinted = renderSurface(protectionCriticalTint(), palette);
        // The glass path must draw something different from the material card.
        EXPECT_NE(plain, material);
        // Below the lit upper half the card is the glass and the tint at 0.32 over it.
        QColor tint = protectionCriticalTint().resolve(palette);
        // 0.32 is the "third" of the test name.
        tint.setAlphaF(0.32f);
        // At y = 80 of a 100 px card, in the lower half, the tinted pixel must equal the tint at
        // 0.32 composited over the untinted glass pixel.
        EXPECT_TRUE(colorNear(pixelAt(tinted, {100, 80}), over(tint, pixelAt(plain, {100, 80})), 3));
    }
}

// The border is drawn as a filled band, not as a line clipped to the shape (a clip costs a mask of
// the whole shape on every paint); it must cover the pixels the clipped line covers, as strongly.
TEST(StrokeInsideTest, CoversWhatA2PxLineClippedToTheShapeLeaves) {
    QPainterPath circle, capsule, rounded, square;
    circle.addEllipse(QRectF(3, 3, 28, 28));
    capsule.addRoundedRect(QRectF(2, 4, 44, 24), 12, 12);
    rounded.addRoundedRect(QRectF(1, 1, 120, 32), 6, 6);
    square.addRect(QRectF(2, 2, 60, 40));
    const struct {
        const char* name;
        QPainterPath shape;
    } shapes[] = {
        {"panel", continuousRoundedRect(QRectF(0, 0, 380, 440), 14)},
        {"card", continuousRoundedRect(QRectF(4.5, 4.5, 200, 100), 26)},
        {"circle", circle},
        {"capsule", capsule},
        {"rounded", rounded},
        {"square", square},
    };
    // Six shapes at two scales: twelve comparisons, each reported under its SCOPED_TRACE.
    for (const auto& c : shapes)
        for (const qreal scale : {1.0, 2.0}) {
            auto draw = [&](bool clipped) {
                // The image reaches 4 px past the shape's far corner, scaled: the circle's (31,
                // 31) gives 35 × 35 at 1x and 70 × 70 at 2x.
                const QPointF corner = (c.shape.boundingRect().bottomRight() + QPointF(4, 4)) * scale;
                QImage image(QSize(qCeil(corner.x()), qCeil(corner.y())), QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                QPainter painter(&image);
                painter.setRenderHint(QPainter::Antialiasing, true);
                painter.scale(scale, scale);
                if (!clipped) {
                    strokeInside(painter, c.shape, Qt::black);
                    return image;
                }
                // A 2 px pen centred on the edge and clipped to the shape leaves its inner 1 px,
                // which is the reference the band must match.
                painter.setClipPath(c.shape);
                // Flat caps and a miter join with limit 10 keep the reference's corners sharp
                // rather than rounded or bevelled.
                QPen pen(Qt::black, 2.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
                pen.setMiterLimit(10);
                painter.strokePath(c.shape, pen);
                return image;
            };
            const QImage band = draw(false), line = draw(true);
            int worst = 0;
            long long total = 0, covered = 0;
            for (int y = 0; y < band.height(); ++y)
                for (int x = 0; x < band.width(); ++x) {
                    // Compares only alpha, since both drawings use black and differ only in
                    // coverage.
                    const int a = qAlpha(band.pixel(x, y)), b = qAlpha(line.pixel(x, y));
                    worst = std::max(worst, std::abs(a - b));
                    total += a;
                    covered += b;
                }
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale) + "x");
            // No single pixel may differ by more than 40 of 255 in coverage.
            EXPECT_LE(worst, 40);
            EXPECT_NEAR(static_cast<double>(total) / covered, 1.0, 0.02);
        }
}

TEST(KeptPictureTest, DrawnOncePerPlaceWithinAPixelScaleAndOpacity) {
    // Clears the pixmap cache so the first step must draw.
    QPixmapCache::clear();
    // Left unfilled: only the count of draws is checked, never the pixels.
    QImage image(200, 120, QImage::Format_ARGB32_Premultiplied);
    int drawn = 0;
    // A new painter per call, so each step starts from a clean transform before its scale,
    // rotation and opacity.
    auto paintAt = [&](QPointF at, qreal scale, qreal opacity, qreal rotation = 0) {
        QPainter painter(&image);
        painter.scale(scale, scale);
        painter.rotate(rotation);
        painter.setOpacity(opacity);
        // The draw callback counts each real draw; a reuse of the kept picture leaves drawn
        // unchanged.
        paintKept(painter, QRectF(at, QSizeF(40, 20)), QStringLiteral("counted"), [&](QPainter& p) {
            ++drawn;
            p.fillRect(QRectF(at, QSizeF(40, 20)), Qt::red);
        });
    };
    const struct {
        const char* name;
        QPointF at;
        qreal scale, opacity, rotation;
        int drawnAfter;
    } steps[] = {
        {"first", {10, 10}, 1, 1, 0, 1},
        {"moved by whole pixels", {57, 31}, 1, 1, 0, 1},
        {"moved within a pixel", {57.5, 31}, 1, 1, 0, 2},
        {"at another scale", {10, 10}, 2, 1, 0, 3},
        {"at another opacity", {10, 10}, 1, 0.5, 0, 4},
        {"the same again", {20, 20}, 1, 0.5, 0, 4},
        {"rotated: painted directly", {10, 10}, 1, 1, 30, 5},
        {"rotated again: painted directly again", {10, 10}, 1, 1, 30, 6},
    };
    // drawnAfter is cumulative, so the order matters: moving from (10, 10) to (57, 31) by whole
    // pixels reuses the picture, but 57.5 forces a new draw.
    for (const auto& step : steps) {
        paintAt(step.at, step.scale, step.opacity, step.rotation);
        EXPECT_EQ(drawn, step.drawnAfter) << step.name;
    }
}

TEST(KeptPictureTest, AKeptGlassShapeLooksAsOnePaintedDirectly) {
    // Starts from an empty cache so the first kept draw for each place is fresh.
    QPixmapCache::clear();
    ScopedGlassAvailability glass(true);
    const struct {
        const char* name;
        QPointF at;
        qreal scale, opacity;
    } places[] = {
        {"on whole pixels", {8, 6}, 1, 1},
        {"within a pixel", {8.5, 6.25}, 1, 1},
        {"doubled", {8.5, 6}, 2, 1},
        {"dimmed", {8, 6.5}, 1, 0.45},
    };
    for (const auto& palette : {lightPalette(), darkPalette()})
        for (const auto& place : places) {
            const QPainterPath shape = continuousRoundedRect(QRectF(place.at, QSizeF(150, 70)), 20);
            auto draw = [&](bool kept) {
                // The image is 180 × 90 multiplied by the place's scale, and the painter is scaled
                // to match.
                QImage image(QSize(180, 90) * place.scale, QImage::Format_ARGB32_Premultiplied);
                image.fill(palette.color(QPalette::Window));
                QPainter painter(&image);
                painter.scale(place.scale, place.scale);
                painter.setOpacity(place.opacity);
                const SurfaceInteraction hovered{true, false};
                if (kept)
                    paintGlassShape(painter, shape, protectionCriticalTint(), true, palette, hovered);
                else
                    paintGlassShapeDirectly(painter, shape, protectionCriticalTint(), true, palette, hovered);
                return image;
            };
            // The same shape is drawn once through the kept path and once directly, under
            // identical painter state.
            const QImage kept = draw(true), direct = draw(false);
            int worst = 0;
            for (int y = 0; y < kept.height(); ++y)
                for (int x = 0; x < kept.width(); ++x) {
                    const QRgb a = kept.pixel(x, y), b = direct.pixel(x, y);
                    // worst keeps the largest difference in any single colour channel of any
                    // pixel.
                    worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                      std::abs(qBlue(a) - qBlue(b))});
                }
            EXPECT_LE(worst, 3) << place.name;  // rounding of the layers in between
        }
}

TEST(ContainerTest, AddsNothingToTheLayoutOnEitherLook) {
    for (const bool glass : {false, true}) {
        ScopedGlassAvailability check(glass);
        auto* content = new QWidget;
        // The spacing value given here is what spacing() must return.
        VeluGlassEffectContainer container(14, content);
        container.resize(380, 200);
        showAtWidth(container, 380);
        // The content fills the container exactly, so the container adds no margin on either look.
        EXPECT_EQ(content->geometry(), container.rect());
        EXPECT_EQ(container.spacing(), 14);
    }
    // With no spacing given, spacing() has no value, even with a null content widget.
    EXPECT_FALSE(VeluGlassEffectContainer(std::nullopt, nullptr).spacing().has_value());
}

class ButtonLookTest : public KitTest {};

TEST_F(ButtonLookTest, RolesOnBothPaths) {
    // What the button's own fill must look like for each role and look.
    enum class Fill { accent, control, glass, none };
    const struct {
        Role role;
        Look look;
        GlassButtonLook expected;
        Fill fill;
    } cases[] = {
        {Role::standard, Look::material, GlassButtonLook::bordered, Fill::control},
        {Role::prominent, Look::material, GlassButtonLook::borderedProminent, Fill::accent},
        {Role::plain, Look::material, GlassButtonLook::plain, Fill::none},
        {Role::standard, Look::glass, GlassButtonLook::glass, Fill::glass},
        {Role::prominent, Look::glass, GlassButtonLook::glassProminent, Fill::accent},
        {Role::plain, Look::glass, GlassButtonLook::plain, Fill::none},
    };
    for (const auto& c : cases) {
        ScopedGlassAvailability glass(c.look == Look::glass);
        // The role is printed as its integer value in the failure message.
        const std::string name = std::string(lookName(c.look)) + " role " + std::to_string(static_cast<int>(c.role));
        // glassButtonLook depends on the glass check in effect at call time, which the
        // ScopedGlassAvailability above sets.
        EXPECT_EQ(glassButtonLook(c.role), c.expected) << name;

        GlassButton button("Set Up Protection", c.role);
        button.resize(button.sizeHint());
        // Rendered without a background, so unpainted pixels keep alpha 0, which the none and
        // round checks rely on.
        const QImage image = render(button, 1, Background::none);
        // Left of the text, half way down: the button's own fill.
        const QColor fill = pixelAt(image, {6, button.height() / 2.0});
        switch (c.fill) {
            case Fill::accent:
                EXPECT_GT(fill.alpha(), 200) << name;
                // The accent is told from grey by blue exceeding red by more than 60 levels.
                EXPECT_GT(fill.blue(), fill.red() + 60) << name;  // the blue accent, not a grey
                break;
            case Fill::control: EXPECT_TRUE(colorNear(fill, Qt::white, 2)) << name; break;
            case Fill::glass:
                EXPECT_GT(fill.alpha(), 60) << name;
                EXPECT_LT(fill.alpha(), 255) << name;
                // Red and blue within 12 levels of each other means a neutral, untinted glass.
                EXPECT_LT(std::abs(fill.red() - fill.blue()), 12) << name;  // untinted
                break;
            case Fill::none: EXPECT_EQ(fill.alpha(), 0) << name; break;
        }

        // The circular icon button is round on every role and path: its corner is empty.
        GlassIconButton icon("gearshape", "Open Settings", c.role);
        icon.resize(icon.sizeHint());
        const QImage round = render(icon, 1, Background::none);
        // The top-left corner pixel must be fully transparent on every role and look.
        EXPECT_EQ(pixelAt(round, {1, 1}).alpha(), 0) << name;
        // Width equals height, so the icon button's sizeHint is square.
        EXPECT_EQ(icon.width(), icon.height()) << name;
    }
}

}  // namespace
}  // namespace velunor::testing
