// Icons as the application finds them: in the staged bundle, one for every symbol name the model and
// the screens use, coloured when drawn. Saves a sheet of every icon (build/screenshots/ui/symbols.png).
#include <QPainter>
#include <QTemporaryDir>

#include "app/model/symbol_catalog.h"
#include "app/ui/kit/interface_symbols.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

int coveredPixels(const QImage& image) {
    int covered = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) covered += qAlpha(image.pixel(x, y)) > 128;
    return covered;
}

TEST(SymbolsTest, EveryNameTheModelAndTheScreensUseHasAnIconInTheStagedBundle) {
    const auto library = stagedSymbols();
    ASSERT_TRUE(std::filesystem::is_directory(library->directory())) << library->directory();
    const auto& catalog = SymbolCatalog::standard();
    // The catalog is what the model picks from; the screens' own names are in it too.
    for (const auto name : interfaceSymbolNames) EXPECT_TRUE(catalog.contains(name)) << name;
    for (const auto& name : catalog.names()) {
        const QString symbol = QString::fromStdString(name);
        EXPECT_TRUE(library->contains(symbol)) << name;
        // A real drawing, not an empty or broken file: a fair part of a 48 px square is covered.
        EXPECT_GT(coveredPixels(library->image(symbol, 48, Qt::black)), 48 * 48 / 20) << name;
    }
    // Nothing stale is left in the bundle.
    std::size_t staged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(library->directory())) {
        EXPECT_TRUE(catalog.contains(entry.path().stem().string())) << entry.path();
        ++staged;
    }
    EXPECT_EQ(staged, catalog.names().size());
}

TEST(SymbolsTest, DrawnInTheGivenColourWithWhitePartsCutOut) {
    const auto library = stagedSymbols();
    const QColor red(200, 30, 40);
    const QImage shield = library->image("checkmark.shield.fill", 48, red);
    // The shield's body (4, 8 on the 24 grid) is red; the checkmark through it (10.7, 15.2) is a hole.
    EXPECT_TRUE(colorNear(shield.pixelColor(12, 16), red, 1));
    EXPECT_EQ(shield.pixelColor(21, 30).alpha(), 0);
    // Outline icons have no fill inside.
    const QImage gear = library->image("gearshape", 48, red);
    EXPECT_EQ(gear.pixelColor(24, 24).alpha(), 0);
    EXPECT_TRUE(colorNear(gear.pixelColor(24, 18), red, 40));  // on the hub's ring
}

TEST(SymbolsTest, UnknownOrUnsafeNamesDrawTheQuestionMark) {
    const auto library = stagedSymbols();
    const QImage question = library->image("questionmark.circle", 24, Qt::black);
    for (const char* name : {"no.such.symbol", "../symbols/xmark", "/etc/passwd", "xmark/", "", ".xmark", "xmark.",
                             "x..mark", "Xmark", "x mark"}) {
        EXPECT_FALSE(library->contains(name)) << name;
        EXPECT_EQ(library->image(name, 24, Qt::black), question) << name;
    }
    // A library that finds no icons at all still leaves a visible mark.
    const SymbolLibrary empty{std::filesystem::path()};
    EXPECT_FALSE(empty.contains("xmark"));
    EXPECT_GT(coveredPixels(empty.image("xmark", 24, Qt::black)), 10);
}

// Read ahead, an icon draws as it would have from its file, which is no longer needed then.
TEST(SymbolsTest, IconsReadAheadDrawWithoutTheirFiles) {
    const auto staged = stagedSymbols();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::filesystem::path copies = directory.path().toStdString();
    for (const char* name : {"xmark", "gearshape"})
        std::filesystem::copy_file(staged->directory() / (std::string(name) + ".svg"),
                                   copies / (std::string(name) + ".svg"));
    std::filesystem::copy_file(staged->directory() / "xmark.svg", copies / "Not A Name.svg");
    const SymbolLibrary library(copies);
    library.readAll();
    std::filesystem::remove_all(copies);
    EXPECT_TRUE(library.contains("xmark"));
    EXPECT_EQ(library.image("gearshape", 24, Qt::black), staged->image("gearshape", 24, Qt::black));
    EXPECT_FALSE(library.contains("Not A Name"));
}

TEST(SymbolsTest, SheetOfEveryIconForAPersonToLookAt) {
    const auto library = stagedSymbols();
    const auto& names = SymbolCatalog::standard().names();
    constexpr int cell = 150, perRow = 6;
    const int count = static_cast<int>(names.size());
    constexpr qreal scale = 2;
    QImage sheet(QSize(cell * perRow, (count + perRow - 1) / perRow * cell) * scale,
                 QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(scale);
    sheet.fill(Qt::transparent);
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    int index = 0;
    for (const auto& name : names) {
        const QPointF origin((index % perRow) * cell, (index / perRow) * cell);
        // Light over dark halves, at the sizes the kit draws: 13, 17 and 21 point glyphs.
        for (int half = 0; half < 2; ++half) {
            const bool dark = half == 1;
            const QRectF area(origin + QPointF(0, half * cell / 2.0), QSizeF(cell, cell / 2.0));
            painter.fillRect(area, dark ? QColor(0x26, 0x27, 0x2b) : QColor(0xef, 0xef, 0xef));
            const QColor ink = dark ? QColor(0xec, 0xec, 0xee) : Qt::black;
            qreal x = area.left() + 10;
            for (const qreal points : {13.0, 17.0, 21.0}) {
                const qreal edge = SymbolImage::glyphSize(points);
                library->paint(painter, QRectF(x, area.top() + 8, edge, edge), QString::fromStdString(name), ink);
                x += edge + 12;
            }
            library->paint(painter, QRectF(x, area.top() + 8, 25, 25), QString::fromStdString(name),
                           (dark ? protectionGoodTint().dark() : protectionCriticalTint().light()));
        }
        painter.setPen(Qt::gray);
        QFont font = captionFont();
        font.setPixelSize(10);
        painter.setFont(font);
        painter.drawText(QRectF(origin + QPointF(6, cell - 18), QSizeF(cell - 12, 16)), Qt::AlignLeft,
                         QString::fromStdString(name));
        ++index;
    }
    painter.end();
    EXPECT_TRUE(std::filesystem::exists(saveRender(sheet, "symbols")));
}

}  // namespace
}  // namespace velunor::testing
