// Every control's keyboard focus ring, measured from the pixels of a render: the ring goes round the
// control and stands out at least 3:1 from everything it touches (the window outside the control, the
// control's own fill inside, an accent fill included), light and dark, in both looks. Renders of the
// focused controls go to build/screenshots/ui/focus_rings_*.png for a person to look at.
//
// The same holds for the state a segmented picker shows: its selected segment stands out 3:1 from the
// unselected ones, at rest (where the track shows), under the pointer and pressed; renders in
// build/screenshots/ui/segments_*.png.
#include <QHBoxLayout>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <vector>

#include "app/hotkeys/ui/hotkey_settings_section.h"
#include "app/ui/kit/form_controls.h"
#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/settings_check_box.h"
#include "app/ui/settings_diagnostics.h"
#include "app/ui/settings_view.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

// What a ring touches, from the render before and after it was drawn: the pixels it left unchanged
// beside the ones it changed. Its colour is the one most of its pixels have (it is drawn opaque).
struct RingMeasure {
    QColor ring;
    std::vector<qreal> contrasts;  // the ring against each pixel it touches, ascending
    QRect bounds;                  // what it changed
    qreal lowest() const { return contrasts.empty() ? 0 : contrasts.front(); }
};

RingMeasure measureRing(const QImage& before, const QImage& after) {
    const int width = before.width(), height = before.height();
    auto changed = [&](int x, int y) { return before.pixel(x, y) != after.pixel(x, y); };
    std::map<QRgb, int> colours;
    RingMeasure measure;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (changed(x, y)) {
                ++colours[after.pixel(x, y)];
                measure.bounds |= QRect(x, y, 1, 1);
            }
    if (colours.empty()) return measure;
    measure.ring = QColor::fromRgba(
        std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (changed(x, y)) continue;
            bool touches = false;
            for (const auto& [dx, dy] : {std::pair(1, 0), std::pair(-1, 0), std::pair(0, 1), std::pair(0, -1)}) {
                const int nx = x + dx, ny = y + dy;
                touches = touches || (nx >= 0 && ny >= 0 && nx < width && ny < height && changed(nx, ny));
            }
            if (touches) measure.contrasts.push_back(contrastRatio(measure.ring, after.pixelColor(x, y)));
        }
    std::sort(measure.contrasts.begin(), measure.contrasts.end());
    return measure;
}

// The colour most of a rect's pixels have: a segment's fill, whatever its label draws over it.
QColor mostCommonColour(const QImage& image, const QRect& rect) {
    std::map<QRgb, int> colours;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) ++colours[image.pixel(x, y)];
    return QColor::fromRgba(
        std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
}

// One window per look and appearance, with a column for the controls; name says which ("glass_dark").
template <typename Check>
void inEveryLook(Check check) {
    for (const Look look : {Look::material, Look::glass}) {
        const ScopedGlassAvailability glass(look == Look::glass);
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(lookName(look)) + (dark ? " dark" : " light"));
            QWidget window;
            window.setPalette(dark ? darkPalette() : lightPalette());
            window.setAutoFillBackground(true);
            auto* column = new QVBoxLayout(&window);
            column->setContentsMargins(12, 12, 12, 12);
            check(window, *column, QStringLiteral("%1_%2").arg(lookName(look), dark ? "dark" : "light"));
        }
    }
}

class FocusRingContrast : public KitTest {};

TEST_F(FocusRingContrast, SelectedSegmentStandsOutFromEveryOtherSegmentState) {
    inEveryLook([](QWidget& window, QVBoxLayout& layout, const QString& name) {
        auto* column = &layout;
        auto* picker = new SegmentedPicker({"Camera Only", "Mic Only", "Camera + Mic", "Leave As Is"});
        column->addWidget(picker, 0, Qt::AlignLeft);
        picker->setCurrentIndex(1);
        picker->segment(2)->setAttribute(Qt::WA_UnderMouse, true);
        picker->segment(3)->setDown(true);
        window.show();
        const QImage image = render(window);
        saveRender(image.copy(QRect(picker->mapTo(&window, QPoint(0, 0)), picker->size()).adjusted(-6, -6, 6, 6)),
                   "segments_" + name);

        auto fillOf = [&](int index) {
            const QAbstractButton* segment = picker->segment(index);
            return mostCommonColour(image, QRect(segment->mapTo(&window, QPoint(0, 0)), segment->size()));
        };
        const QColor selected = fillOf(1);
        for (const auto& [state, index] :
             {std::pair("at rest", 0), std::pair("under the pointer", 2), std::pair("pressed", 3)}) {
            const QColor other = fillOf(index);
            EXPECT_GE(contrastRatio(selected, other), 3.0)
                << "selected " << selected.name().toStdString() << " against the segment " << state << " "
                << other.name().toStdString();
        }
    });
}

TEST_F(FocusRingContrast, EveryRingStandsOutFromWhatItTouches) {
    inEveryLook([](QWidget& window, QVBoxLayout& layout, const QString& name) {
        auto* column = &layout;
        column->setSpacing(10);
        auto* first = new GlassButton("First", VeluGlassButtonRole::plain);  // holds the focus in between
        auto* picker = new SegmentedPicker({"Camera Only", "Mic Only", "Camera + Mic"});
        picker->setCurrentIndex(1);
        auto* quit = new GlassButton("Quit", VeluGlassButtonRole::plain);
        quit->setForeground(ForegroundStyle::secondary());
        auto* iconRow = new QHBoxLayout;
        auto* refresh = new GlassIconButton("arrow.clockwise", "Refresh", VeluGlassButtonRole::prominent);
        auto* settings = new GlassIconButton("gearshape", "Open Settings", VeluGlassButtonRole::standard);
        iconRow->addWidget(refresh);
        iconRow->addWidget(settings);
        iconRow->addStretch(1);
        auto* switchOn = new ToggleSwitch;
        switchOn->setOn(true);
        auto* checked = new SettingsCheckBox("Launch at login");
        checked->setChecked(true);
        const std::vector<std::pair<const char*, QWidget*>> controls{
            {"prominent button", new GlassButton("Repair Protection", VeluGlassButtonRole::prominent)},
            {"standard button", new GlassButton("Remove Service", VeluGlassButtonRole::standard)},
            {"plain button", quit},
            {"prominent icon button", refresh},
            {"icon button", settings},
            {"tile", new GlassToggleRow("Turn Camera Privacy On", "Stop the built-in camera.", "video.slash.fill", true,
                                        protectionCriticalTint())},
            {"selected segment", picker->segment(1)},
            {"segment", picker->segment(0)},
            {"sidebar row", new SettingsSidebarRow(SettingsSectionID::hotkeys)},
            {"shortcut field", new HotkeyRecorderField({}, {})},
            {"switch", new ToggleSwitch},
            {"switch on", switchOn},
            {"check box", new SettingsCheckBox("Launch at login")},
            {"checked box", checked},
            {"link", new LinkButton("Show in Finder")},
        };
        column->addWidget(first);
        for (const auto& [name, control] : controls)
            if (control != refresh && control != settings && control->parentWidget() != picker)
                column->addWidget(control, 0, Qt::AlignLeft);
        column->addLayout(iconRow);
        column->addWidget(picker, 0, Qt::AlignLeft);
        window.resize(420, window.sizeHint().height());
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        // Each focused control cut out of its render, one under the other.
        QImage sheet;
        for (const auto& [name, control] : controls) {
            SCOPED_TRACE(name);
            first->setFocus(Qt::OtherFocusReason);
            const QImage before = render(window);
            control->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(control->hasFocus());
            const QImage after = render(window);
            const RingMeasure measure = measureRing(before, after);
            ASSERT_FALSE(measure.contrasts.empty()) << "no ring drawn";
            EXPECT_GE(measure.lowest(), 3.0) << "ring " << measure.ring.name().toStdString();
            // A ring goes round the control, or its box, from top to bottom: not a line along one edge.
            const QRect placed(control->mapTo(&window, QPoint(0, 0)), control->size());
            EXPECT_TRUE(measure.bounds.top() <= placed.top() + 4 && measure.bounds.bottom() >= placed.bottom() - 4 &&
                        measure.bounds.width() >= 16)
                << "changed " << measure.bounds.width() << "x" << measure.bounds.height() << " of "
                << placed.width() << "x" << placed.height();
            const QRect around = placed.adjusted(-4, -4, 4, 4);
            QImage grown(QSize(window.width(), sheet.height() + around.height()), after.format());
            grown.fill(Qt::transparent);
            QPainter painter(&grown);
            painter.drawImage(0, 0, sheet);
            painter.drawImage(QPoint(0, sheet.height()),
                              after.copy(QRect(0, around.top(), window.width(), around.height())));
            painter.end();
            sheet = grown;
        }
        saveRender(sheet, "focus_rings_" + name);
    });
}

}  // namespace
}  // namespace velunor::testing
