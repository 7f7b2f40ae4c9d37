// Every component in light and dark, on the material and the glass look, saved as one picture
// (build/screenshots/ui/gallery.png) for a person to look at. The checks here only make sure each
// column drew what it holds; the looks themselves are checked by the other kit tests.
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/kit/glass_components.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

using Tone = ProtectionEvidenceTone;

// Builds one gallery page in the given palette and returns it as its only owner; each component is
// created with new and added to the page's layouts, so it is deleted along with the page.
std::unique_ptr<QWidget> galleryColumn(const QPalette& palette) {
    auto page = std::make_unique<QWidget>();
    page->setPalette(palette);
    // The page fills itself with the palette's Window colour, which the test reads at pixel (2,
    // 2); the 16 px margins keep every component off that corner.
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    column->addWidget(new GlassStateHero("Camera Privacy On", "The built-in camera is stopped for every app.",
                                         "checkmark.shield.fill", protectionGoodTint()));
    column->addWidget(new GlassStateHero("Protection Off",
                                         "Camera and microphone are available to apps. Turn camera privacy on "
                                         "from the tile below or with your hotkey.",
                                         "shield.slash.fill", protectionCriticalTint()));
    column->addWidget(new GlassToggleRow("Turn Camera Privacy On", "Stop the built-in camera for every app.",
                                         "video.slash.fill", true, protectionCriticalTint()));
    column->addWidget(new GlassToggleRow("Turn Microphone Back On", "Restore microphone input.", "mic.fill", true,
                                         protectionGoodTint()));
    column->addWidget(new GlassToggleRow("Set Up Protection", "Install the protection service to continue.",
                                         "wrench.and.screwdriver.fill", false, protectionCriticalTint()));

    auto* icons = new QHBoxLayout;
    icons->setSpacing(10);
    icons->addWidget(new GlassIconButton("arrow.clockwise", "Refresh", VeluGlassButtonRole::prominent));
    icons->addWidget(new GlassIconButton("gearshape", "Open Settings", VeluGlassButtonRole::standard));
    auto* updates = new GlassIconButton("arrow.down.circle", "Check for Updates", VeluGlassButtonRole::standard);
    // Disabled so the picture shows the disabled state next to the enabled icon buttons.
    updates->setEnabled(false);
    icons->addWidget(updates);
    // The stretch pushes the last two icon buttons to the right edge of the row.
    icons->addStretch(1);
    icons->addWidget(new GlassIconButton("xmark", "Hide diagnostics", VeluGlassButtonRole::plain));
    icons->addWidget(new GlassIconButton("info", "Show diagnostics", VeluGlassButtonRole::standard));
    column->addLayout(icons);

    auto* restore = new GlassButton("Restore Camera and Mic Now", VeluGlassButtonRole::standard);
    restore->setSymbol("arrow.uturn.backward", 13);
    restore->setFont(rowTitleFont());
    // Expanding horizontally makes the button span the full column; Fixed keeps its height at its
    // size hint.
    restore->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(restore);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(new GlassButton("Set Up Protection", VeluGlassButtonRole::prominent));
    auto* disabled = new GlassButton("Remove Service", VeluGlassButtonRole::standard);
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    // Pushes Quit to the right, away from the two role buttons.
    buttons->addStretch(1);
    auto* quit = new GlassButton("Quit", VeluGlassButtonRole::plain);
    quit->setFont(detailFont());
    quit->setForeground(ForegroundStyle::secondary());
    buttons->addWidget(quit);
    column->addLayout(buttons);

    column->addWidget(new GlassNotice("Protection is working", "Camera privacy is holding.", Tone::good));
    column->addWidget(new GlassNotice("Local control", "Everything runs on this computer.", Tone::neutral));
    column->addWidget(
        new GlassNotice("App mismatch", "Use an authorized app copy for repair or restore.", Tone::warning));
    column->addWidget(new GlassNotice("Recovery needed",
                                      "The camera service was left stopped. Restore camera and microphone access, "
                                      "then set up protection again.",
                                      Tone::critical));

    auto* card = new GlassSurface(20);
    auto* facts = new QVBoxLayout(card);
    facts->setContentsMargins(12, 12, 12, 12);
    facts->setSpacing(10);
    facts->addWidget(new GlassSectionHeader("Beta"));
    facts->addWidget(new StatusFactRow("Status", "Active"));
    facts->addWidget(new StatusFactRow("Automatic updates", "On", QString("Velunor can check for new versions.")));
    facts->addWidget(
        new StatusFactRow("App", "Microsoft Teams (work account, second profile)", QString("com.microsoft.teams2")));
    column->addWidget(card);
    // Any extra page height goes below the card instead of being spread between the components.
    column->addStretch(1);
    return page;
}

TEST_F(KitTest, GalleryOfEveryComponentInLightAndDarkOnBothLooks) {
    constexpr int columnWidth = 380;
    // Each column is rendered at twice its logical size; later code divides image heights by this
    // scale to get back to logical pixels.
    constexpr qreal scale = 2;
    struct Column {
        const char* caption;
        QPalette palette;
        Look look;
    };
    const Column columns[] = {
        {"light, material", lightPalette(), Look::material},
        {"dark, material", darkPalette(), Look::material},
        {"light, glass", lightPalette(), Look::glass},
        {"dark, glass", darkPalette(), Look::glass},
    };
    std::vector<QImage> images;
    for (const auto& column : columns) {
        // The glass setting lasts only for this loop iteration, so each column is built and
        // rendered under its own look.
        ScopedGlassAvailability glass(column.look == Look::glass);
        // The page is built after the glass setting is in place, so its components are created
        // under that look.
        auto page = galleryColumn(column.palette);
        showAtWidth(*page, columnWidth);
        images.push_back(render(*page, scale));
        // A caption such as "light, material" is saved as "gallery-light-material".
        saveRender(images.back(), QString("gallery-%1").arg(QString(column.caption).replace(", ", "-")));
        // The page's own background colour shows at its corner: the column drew at all.
        EXPECT_TRUE(colorNear(pixelAt(images.back(), {2, 2}), column.palette.color(QPalette::Window), 1));
    }

    // One picture: the four columns side by side under their captions.
    constexpr int captionHeight = 28;
    int height = 0;
    // The tallest column in logical pixels; a render 1600 px high at scale 2 counts as 800.
    for (const auto& image : images) height = std::max(height, static_cast<int>(image.height() / scale));
    // The size is logical size times scale: 380 * 4 = 1520 wide becomes 3040 physical pixels. The
    // device pixel ratio set next lets the painter work in logical coordinates.
    QImage sheet(QSize(columnWidth * 4, height + captionHeight) * scale, QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(scale);
    // The grey shows below any column shorter than the tallest and behind the white captions.
    sheet.fill(QColor(0x80, 0x80, 0x80));
    {
        // The painter lives in its own block so it finishes painting before the sheet is saved.
        QPainter painter(&sheet);
        QFont font = captionFont();
        font.setPixelSize(13);
        painter.setFont(font);
        for (std::size_t i = 0; i < images.size(); ++i) {
            // Column i starts at i * 380 logical pixels, so the third column (i = 2) begins at x =
            // 760.
            const int x = static_cast<int>(i) * columnWidth;
            painter.setPen(Qt::white);
            painter.drawText(QRect(x, 0, columnWidth, captionHeight), Qt::AlignCenter, columns[i].caption);
            // Each column is drawn below its caption band.
            painter.drawImage(QPointF(x, captionHeight), images[i]);
        }
    }
    // saveRender returns the path it wrote; the check below confirms the combined picture exists
    // on disk.
    const auto path = saveRender(sheet, "gallery");
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velunor::testing
