// The six components as a person meets them: where a click lands, what a disabled card does, how
// long texts grow a card, and what tooltips and screen readers are told.
#include <QAccessible>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/ui/kit/glass_components.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

using Tone = ProtectionEvidenceTone;
using Role = VeluGlassButtonRole;

// Used only by LongTextGrowsTheComponentInsteadOfCuttingItOff;
// AMessageLongerThanItsLinesEndsWithAnEllipsis declares its own local longText, which hides this
// one inside that test.
const QString longText =
    "The protection service was stopped while camera privacy was on, so the camera may still be held. Restore "
    "camera and microphone access, then set up protection again to keep the camera off while apps run.";

// Every TEST_F here runs under KitTest's setup and teardown; this subclass adds nothing and only
// groups the component tests under one name.
class ComponentTest : public KitTest {};

// --- GlassToggleRow

struct ToggleFixture {
    // Incremented by the row's clicked signal, so each test compares it with the number of presses
    // that should have counted.
    int clicks = 0;
    QWidget panel;
    // Owned by panel once the constructor adds it to panel's layout, so panel's destruction frees
    // it and the fixture never deletes it.
    GlassToggleRow* row;
    // enabled is passed straight to the row; DisabledToggleRowIsInertAndDimmed builds one fixture
    // with true and one with false to compare them.
    explicit ToggleFixture(bool enabled)
        : row(new GlassToggleRow("Turn Camera Privacy On", "Stop the built-in camera for every app.",
                                 "video.slash.fill", enabled, protectionCriticalTint())) {
        // The lambda keeps this, so a ToggleFixture must stay where it was built; a copy or move
        // would leave the connection counting into the old object.
        QObject::connect(row, &QAbstractButton::clicked, [this] { ++clicks; });
        // Makes the panel fill itself with its palette's window colour, which the pixel checks in
        // DisabledToggleRowIsInertAndDimmed use as the backdrop behind the card.
        panel.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&panel);
        // The 16 px margin puts the row inside the panel, so row points are mapped into panel
        // coordinates by pixelAt rather than read directly.
        layout->setContentsMargins(16, 16, 16, 16);
        layout->addWidget(row);
        showAtWidth(panel, 380);
    }
    // Finds a descendant of the row by object name; it returns null if no such part exists, and
    // every caller dereferences it without a check.
    QWidget* part(const char* name) const { return row->findChild<QWidget*>(name); }
};

TEST_F(ComponentTest, ToggleRowTakesAClickAnywhereOnTheCardOnce) {
    ToggleFixture fixture(true);
    const auto* row = fixture.row;
    // These rectangles are later passed to mouseClick on the row, so the test treats each part's
    // geometry as row coordinates.
    const QRect title = fixture.part("title")->geometry();
    const QRect chevron = fixture.part("chevron")->geometry();
    const struct {
        const char* where;
        QPoint point;
    } cases[] = {
        {"icon", fixture.part("icon")->geometry().center()},
        {"title", title.center()},
        {"detail", fixture.part("detail")->geometry().center()},
        {"gap between text and chevron", QPoint((title.right() + chevron.left()) / 2, row->height() / 2)},
        {"chevron", chevron.center()},
        {"padding above the text", QPoint(row->width() / 2, 4)},
    };
    // Each case must add exactly one click: a press that both a part and the card handled would
    // count two and fail the case named in the message.
    for (const auto& c : cases) {
        const int before = fixture.clicks;
        QTest::mouseClick(fixture.row, Qt::LeftButton, {}, c.point);
        EXPECT_EQ(fixture.clicks, before + 1) << c.where;
    }
    // The card is rounded: its very corner is not part of it.
    QTest::mouseClick(fixture.row, Qt::LeftButton, {}, QPoint(1, 1));
    // Six cases gave six clicks; the corner click at (1, 1) must add none, so the count stays at
    // 6.
    EXPECT_EQ(fixture.clicks, static_cast<int>(std::size(cases)));
    // Keyboard: space presses a focused card.
    fixture.row->setFocus(Qt::TabFocusReason);
    // Space on the focused row is the seventh press, so clicks must reach 7.
    QTest::keyClick(fixture.row, Qt::Key_Space);
    EXPECT_EQ(fixture.clicks, static_cast<int>(std::size(cases)) + 1);
}

TEST_F(ComponentTest, DisabledToggleRowIsInertAndDimmed) {
    ToggleFixture enabled(true);
    ToggleFixture disabled(false);
    // Neither a click at the centre nor Space on the focused disabled row may emit clicked.
    QTest::mouseClick(disabled.row, Qt::LeftButton, {}, disabled.row->rect().center());
    disabled.row->setFocus(Qt::TabFocusReason);
    QTest::keyClick(disabled.row, Qt::Key_Space);
    EXPECT_EQ(disabled.clicks, 0);

    // The icon: tint when enabled, secondary when not.
    auto* enabledIcon = static_cast<SymbolImage*>(enabled.part("icon"));
    // static_cast assumes the part named "icon" is a SymbolImage; foreground() is read through
    // that assumption.
    auto* disabledIcon = static_cast<SymbolImage*>(disabled.part("icon"));
    EXPECT_EQ(enabledIcon->foreground(), ForegroundStyle(protectionCriticalTint()));
    EXPECT_EQ(disabledIcon->foreground(), ForegroundStyle::secondary());

    // The expected colours are built from lightPalette, so the panels must render in that palette
    // for the comparisons to hold.
    const QPalette palette = lightPalette();
    const QColor window = palette.color(QPalette::Window);
    const QColor material = materialColor(palette);
    QColor circle = protectionCriticalTint().resolve(palette);
    const QImage on = render(enabled.panel);
    const QImage off = render(disabled.panel);
    // The card at half opacity, and the icon's circle from 0.14 to 0.06, also at half opacity.
    const QPointF card(enabled.row->width() / 2.0, 5);
    EXPECT_TRUE(colorNear(pixelAt(on, enabled.panel, *enabled.row, card), over(material, window), 2));
    QColor halfMaterial = material;
    // Halving the material's alpha stands for the card drawn at half opacity: an alpha of 0.8
    // becomes 0.4 before compositing over the window.
    halfMaterial.setAlphaF(material.alphaF() / 2);
    EXPECT_TRUE(colorNear(pixelAt(off, disabled.panel, *disabled.row, card), over(halfMaterial, window), 2));
    const QPointF ring(4, 20);  // inside the circle, clear of the glyph
    circle.setAlphaF(0.14f);
    EXPECT_TRUE(colorNear(pixelAt(on, enabled.panel, *enabledIcon, ring), over(circle, over(material, window)), 3));
    // 0.03 is the disabled circle's 0.06 at the card's half opacity: 0.06 × 0.5 = 0.03.
    circle.setAlphaF(0.03f);
    EXPECT_TRUE(
        colorNear(pixelAt(off, disabled.panel, *disabledIcon, ring), over(circle, over(halfMaterial, window)), 3));

    // The title's darkest pixel: black text, then black at half opacity.
    auto darkest = [](const QImage& image, const QWidget& root, const QWidget& label) {
        // Starts at 255 and keeps the lowest HSV value of any pixel in the label, so a single dark
        // glyph pixel sets the result.
        int value = 255;
        for (int y = 0; y < label.height(); ++y)
            for (int x = 0; x < label.width(); ++x)
                value = std::min(value, pixelAt(image, root, label, QPointF(x, y)).value());
        return value;
    };
    EXPECT_LT(darkest(on, enabled.panel, *enabled.part("title")), 40);
    // Black at half opacity over the backdrop leaves half its value: a backdrop of value 240 gives
    // about 120, and the check allows 24 either way.
    EXPECT_NEAR(darkest(off, disabled.panel, *disabled.part("title")), over(halfMaterial, window).value() / 2, 24);

    // Enabling it again brings back the tint and the clicks.
    disabled.row->setRowEnabled(true);
    EXPECT_EQ(disabledIcon->foreground(), ForegroundStyle(protectionCriticalTint()));
    QTest::mouseClick(disabled.row, Qt::LeftButton, {}, disabled.row->rect().center());
    // One click now counts, whereas the two presses made while the row was disabled counted none.
    EXPECT_EQ(disabled.clicks, 1);
}

// --- Long texts

// The panel's message keeps to two lines: a third one's text ends the second with an ellipsis.
TEST_F(ComponentTest, AMessageLongerThanItsLinesEndsWithAnEllipsis) {
    const QFont& font = captionFont();
    const QString shortText = "Camera privacy is on.";
    const QString longText =
        "The protection service could not stop every camera daemon: the camera may still be reachable by "
        "other apps until you repair protection from the settings window and try again.";
    // Text that fits in two lines at 300 px comes back unchanged, with no ellipsis added.
    EXPECT_EQ(textWithinLines(shortText, font, 300, 2), shortText);
    const QString shown = textWithinLines(longText, font, 300, 2);
    // U+2026 is the single-character horizontal ellipsis; the message prints the cut text when the
    // check fails.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // The tall rectangle lets the wrapped text take all the height it needs, so its bounding
    // height counts its real lines.
    const QRect twoLines = QFontMetrics(font).boundingRect(QRect(0, 0, 300, 10000), Qt::TextWordWrap, shown);
    EXPECT_LE(twoLines.height(), 2 * QFontMetrics(font).lineSpacing());

    StyledLabel label(longText, font, ForegroundStyle::secondary(), StyledLabel::Wrap::words);
    label.setMaximumLines(2);
    // With a two-line limit the label asks for exactly two line spacings at 300 px, however long
    // its text is.
    EXPECT_EQ(label.heightForWidth(300), 2 * QFontMetrics(font).lineSpacing());
}

// A subtitle that wraps beside a row's controls keeps its lines even: the same number of lines, but
// not one word alone on the last.
TEST_F(ComponentTest, BalancedLinesLeaveNoWordAlone) {
    const QFont& font = captionFont();
    const QFontMetrics metrics(font);
    const QString subtitle = "Toggle camera privacy from any app.";
    // Just too narrow for one line: greedy wrapping leaves "app." alone.
    const int width = metrics.horizontalAdvance(subtitle) - metrics.horizontalAdvance("p.");
    const int balanced = balancedLineWidth(subtitle, font, width);
    EXPECT_LT(balanced, width);
    // Equal bounding heights at both widths mean the balanced width wraps into the same number of
    // lines as the greedy width.
    EXPECT_EQ(metrics.boundingRect(QRect(0, 0, balanced, 1000), Qt::TextWordWrap, subtitle).height(),
              metrics.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, subtitle).height());
    // The second line now holds more than a word: the first holds less than the greedy one did.
    const QString lastWord = subtitle.section(' ', -1);
    // chopped drops the space and the last word, leaving the greedy first line; a narrower
    // balanced width pushes at least one more word down.
    EXPECT_LT(balanced, metrics.horizontalAdvance(subtitle.chopped(lastWord.size() + 1)));
    // Text that already fits on one line gets back the width it was given.
    EXPECT_EQ(balancedLineWidth("Restore all access.", font, 300), 300);  // one line: unchanged
}

TEST_F(ComponentTest, LongTextGrowsTheComponentInsteadOfCuttingItOff) {
    const struct {
        const char* name;
        // Builds one component with the given text in the part named by part, so each case
        // measures the same label at two lengths.
        std::function<QWidget*(const QString&)> make;
        const char* part;
    } cases[] = {
        {"hero",
         [](const QString& t) {
             return new GlassStateHero("Protection Off", t, "shield.slash.fill", protectionCriticalTint());
         },
         "detail"},
        {"toggle row",
         [](const QString& t) {
             return new GlassToggleRow("Turn Camera Privacy On", t, "video.slash.fill", true, protectionCriticalTint());
         },
         "detail"},
        {"notice", [](const QString& t) { return new GlassNotice("Recovery needed", t, Tone::critical); }, "detail"},
        {"fact detail", [](const QString& t) { return new StatusFactRow("App", "Zoom", t); }, "detail"},
        {"fact value", [](const QString& t) { return new StatusFactRow("Status", t); }, "value"},
    };
    for (const auto& c : cases) {
        // Each call builds a fresh panel; the component, parented through the layout, is freed
        // with the panel when the call returns.
        auto measure = [&](const QString& text) {
            QWidget panel;
            auto* layout = new QVBoxLayout(&panel);
            layout->setContentsMargins(0, 0, 0, 0);
            QWidget* component = c.make(text);
            layout->addWidget(component);
            // The stretch takes the spare height, so the component keeps its own preferred height
            // instead of filling the panel.
            layout->addStretch(1);
            showAtWidth(panel, 348);
            // The part must be a QLabel with that object name; the checks dereference it without a
            // null test.
            const auto* label = component->findChild<QLabel*>(c.part);
            // All of the text fits the label, and all of the label fits the component.
            const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 100000),
                                                                   Qt::TextWordWrap | label->alignment(), text);
            // needed is the text wrapped at the label's actual width, including its alignment, so
            // a label shorter than that would clip lines.
            EXPECT_GE(label->height(), needed.height()) << c.name;
            EXPECT_LE(label->width(), component->width()) << c.name;
            EXPECT_TRUE(component->rect().contains(QRect(label->mapTo(component, QPoint()), label->size()))) << c.name;
            // Returns the component's height and the label's line spacing for the growth check
            // after both measurements.
            return std::pair{component->height(), label->fontMetrics().lineSpacing()};
        };
        const auto [shortHeight, line] = measure("Short.");
        // The line spacing of the long run is not needed; the short run's value serves both.
        const auto [longHeight, unused] = measure(longText);
        // The hero keeps room for a second line of its detail even when the text is short.
        EXPECT_GE(longHeight, shortHeight + (c.name == std::string("hero") ? 2 : 3) * line) << c.name;
    }
}

TEST_F(ComponentTest, FactRowShowsADetailOnlyWhenThereIsOne) {
    const struct {
        const char* name;
        std::optional<QString> detail;
        bool shown;
    } cases[] = {{"absent", std::nullopt, false}, {"empty", QString(""), false}, {"given", QString("On"), true}};
    // Set from the first case without a detail ("absent"); the "empty" case must then match it, so
    // an empty string counts as no detail.
    int plainHeight = 0;
    for (const auto& c : cases) {
        QWidget panel;
        auto* layout = new QVBoxLayout(&panel);
        layout->setContentsMargins(0, 0, 0, 0);
        // The third argument is the optional detail; the row is given the same label and value in
        // every case.
        auto* row = new StatusFactRow("Automatic updates", "On", c.detail);
        layout->addWidget(row);
        layout->addStretch(1);
        showAtWidth(panel, 348);
        // The detail label is found even when there is no detail, so it must exist and merely be
        // hidden.
        auto* detail = row->findChild<QLabel*>("detail");
        auto* label = row->findChild<QLabel*>("label");
        auto* value = row->findChild<QLabel*>("value");
        EXPECT_EQ(detail->isVisible(), c.shown) << c.name;
        // Label and value share their first baseline although their fonts differ.
        EXPECT_EQ(label->y() + label->contentsRect().top() + label->fontMetrics().ascent(),
                  value->y() + value->contentsRect().top() + value->fontMetrics().ascent())
            << c.name;
        if (!c.shown) {
            if (plainHeight == 0) plainHeight = row->height();
            EXPECT_EQ(row->height(), plainHeight) << c.name;
            continue;
        }
        // Relies on the cases' order: the two cases without a detail run first and set plainHeight
        // before "given" is compared with it.
        EXPECT_GT(row->height(), plainHeight) << c.name;
        EXPECT_EQ(detail->x(), label->x()) << c.name;  // leading-aligned under the line
        // The detail must start below the value's last pixel row, so it sits on its own line
        // rather than beside the value.
        EXPECT_GT(detail->y(), value->geometry().bottom()) << c.name;
        // The value sits at the right edge, its text right-aligned.
        EXPECT_EQ(value->geometry().right(), row->rect().right()) << c.name;
        EXPECT_TRUE(value->alignment() & Qt::AlignRight) << c.name;
    }
}

// --- Notices

TEST_F(ComponentTest, NoticeShowsTheShieldOfItsToneInTheToneTint) {
    // Every tone is checked for its shield, its tint and an 18 px icon width.
    for (const auto tone : {Tone::neutral, Tone::good, Tone::warning, Tone::critical}) {
        GlassNotice notice("Title", "Detail", tone);
        auto* icon = notice.findChild<SymbolImage*>("icon");
        EXPECT_EQ(icon->systemName(), toneSymbolName(tone)) << toString(tone);
        // The same mapping that ToneTintsAndShields in the style tests checks: neutral and good
        // share the good tint.
        EXPECT_EQ(icon->foreground(), ForegroundStyle(toneTint(tone))) << toString(tone);
        EXPECT_EQ(icon->width(), 18) << toString(tone);
    }
    // A tone change follows in place.
    GlassNotice notice("Title", "Detail", Tone::good);
    // setTone on the existing notice must swap its icon's symbol without rebuilding the notice.
    notice.setTone(Tone::critical);
    EXPECT_EQ(notice.findChild<SymbolImage*>("icon")->systemName(), "xmark.shield.fill");

    // On glass the card itself carries the tone: the neutral card is as green as the good one.
    ScopedGlassAvailability glass(true);
    // Samples 8 px in from the bottom-right corner, away from the icon and the text, where only
    // the card's own colour shows.
    auto cardColour = [](Tone tone) {
        GlassNotice card("Title", "Detail", tone);
        showAtWidth(card, 348);
        return pixelAt(render(card), {card.width() - 8.0, card.height() - 8.0});
    };
    // Equal because neutral resolves to the good tint, as the tone table in the style tests
    // states.
    EXPECT_EQ(cardColour(Tone::neutral), cardColour(Tone::good));
    EXPECT_NE(cardColour(Tone::warning), cardColour(Tone::good));
    const QColor critical = cardColour(Tone::critical);
    // The critical card must lean red by more than 20 levels over green.
    EXPECT_GT(critical.red(), critical.green() + 20);
}

// --- What people and screen readers are told

TEST_F(ComponentTest, AccessibleNamesDescriptionsAndTooltips) {
    const struct {
        const char* objectName;
        std::function<QWidget*()> make;
        QString name;
        QString description;
        QAccessible::Role role;
    } cases[] = {
        {"glassStateHero",
         [] { return new GlassStateHero("Camera Privacy On", "Held.", "lock.fill", protectionGoodTint()); },
         "Camera Privacy On", "Held.", QAccessible::Client},
        {"glassToggleRow",
         [&] {
             return new GlassToggleRow("Turn Camera Privacy Off", "Restore camera access.", "video.fill", true,
                                       protectionGoodTint());
         },
         "Turn Camera Privacy Off", "Restore camera access.", QAccessible::Button},
        {"glassNotice", [] { return new GlassNotice("App mismatch", "Use an authorized app copy.", Tone::warning); },
         "App mismatch", "Use an authorized app copy.", QAccessible::Client},
        {"statusFactRow", [] { return new StatusFactRow("Version", "1.4 (212)", QString("Build")); }, "Version",
         "1.4 (212)\nBuild", QAccessible::Client},
        {"glassSectionHeader", [] { return new GlassSectionHeader("Beta"); }, "Beta", "", QAccessible::StaticText},
        {"glassIconButton", [] { return new GlassIconButton("arrow.clockwise", "Refresh", Role::prominent); },
         "Refresh", "Refresh", QAccessible::Button},  // the tooltip stands in for a description
    };
    for (const auto& c : cases) {
        // The widget has no parent here, so the unique_ptr frees each one before the next case.
        std::unique_ptr<QWidget> widget(c.make());
        EXPECT_EQ(widget->objectName(), c.objectName);
        // Returns nullptr for a widget with no accessible interface; the ASSERT then ends the test
        // rather than dereferencing it.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget.get());
        ASSERT_NE(accessible, nullptr) << c.objectName;
        EXPECT_EQ(accessible->text(QAccessible::Name), c.name) << c.objectName;
        // A fact row's description is its value and detail joined by a newline ("1.4
        // (212)\nBuild"); the section header has an empty one.
        EXPECT_EQ(accessible->text(QAccessible::Description), c.description) << c.objectName;
        EXPECT_EQ(accessible->role(), c.role) << c.objectName;
    }
    // Setters keep what is read out in step with what is shown.
    GlassToggleRow row("Old", "Old detail", "mic.fill", true, protectionGoodTint());
    // Both setters run on a row that already has an accessible interface; the name and description
    // read afterwards must follow them.
    row.setTitle("Turn Microphone Back On");
    row.setDetail("Restore microphone input.");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&row)->text(QAccessible::Name), "Turn Microphone Back On");
    EXPECT_EQ(row.accessibleDescription(), "Restore microphone input.");
    EXPECT_EQ(row.findChild<QLabel*>("title")->text(), "Turn Microphone Back On");

    // The icon button's help text is its tooltip on hover.
    QWidget panel;
    auto* button = new GlassIconButton("gearshape", "Open Settings", Role::standard, &panel);
    showAtWidth(panel, 100);
    // A tooltip help event at the button's centre, carrying the matching global position that
    // QToolTip places itself by.
    QHelpEvent hover(QEvent::ToolTip, button->rect().center(), button->mapToGlobal(button->rect().center()));
    // sendEvent delivers the event synchronously, so QToolTip::text() already holds the button's
    // tooltip on the next line.
    QApplication::sendEvent(button, &hover);
    EXPECT_EQ(QToolTip::text(), "Open Settings");
    // Hides the tooltip so it does not stay up into later tests.
    QToolTip::hideText();
    // One setter must update both the tooltip and the accessible name, so hovering and screen
    // readers stay in step.
    button->setHelpText("Close Settings");
    EXPECT_EQ(button->toolTip(), "Close Settings");
    EXPECT_EQ(button->accessibleName(), "Close Settings");
}

// Runs for both looks and all three roles, six buttons in all.
TEST_F(ComponentTest, IconButtonTakesClicksInsideItsCircleOnly) {
    for (const Look look : {Look::material, Look::glass}) {
        // Reset at the end of each iteration, as GlassCheckTest shows a ScopedGlassAvailability
        // doing when its scope closes.
        ScopedGlassAvailability glass(look == Look::glass);
        for (const Role role : {Role::standard, Role::prominent, Role::plain}) {
            int clicks = 0;
            QWidget panel;
            auto* button = new GlassIconButton("info", "Show diagnostics", role, &panel);
            QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
            showAtWidth(panel, 100);
            // (1, 1) lies outside the button's circle, so this press must not emit clicked.
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(1, 1));
            EXPECT_EQ(clicks, 0) << lookName(look);
            QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
            EXPECT_EQ(clicks, 1) << lookName(look);
            // Once disabled, even a press at the centre no longer counts.
            button->setEnabled(false);
            QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
            EXPECT_EQ(clicks, 1) << lookName(look);
        }
    }
}

TEST_F(ComponentTest, HeroAndRowFollowTheirInputsInPlace) {
    GlassStateHero hero("Protection Off", "Nothing is held.", "shield.slash.fill", protectionCriticalTint());
    // Setting the symbol, tint and title after construction must reach the existing icon and title
    // label, which the next checks read.
    hero.setSystemName("checkmark.shield.fill");
    hero.setTint(protectionGoodTint());
    hero.setTitle("Camera Privacy On");
    auto* icon = hero.findChild<SymbolImage*>("icon");
    EXPECT_EQ(icon->systemName(), "checkmark.shield.fill");
    EXPECT_EQ(icon->foreground(), ForegroundStyle(protectionGoodTint()));
    // The hero icon stays 52 × 52 after its symbol and tint change.
    EXPECT_EQ(icon->size(), QSize(52, 52));
    EXPECT_EQ(hero.findChild<QLabel*>("title")->text(), "Camera Privacy On");

    // The hero's circle follows the new tint, in light and in dark.
    for (const auto& palette : {lightPalette(), darkPalette()}) {
        // The palette is set before showAtWidth, so the render below uses the new palette.
        hero.setPalette(palette);
        showAtWidth(hero, 348);
        QColor circle = protectionGoodTint().resolve(palette);
        // 0.14 is the same circle opacity the enabled toggle row uses.
        circle.setAlphaF(0.14f);
        const QColor card = over(materialColor(palette), palette.color(QPalette::Window));
        // (4, 26) is near the left edge at half the 52 px height, inside the circle and clear of
        // the glyph.
        EXPECT_TRUE(colorNear(pixelAt(render(hero), hero, *icon, {4, 26}), over(circle, card), 3));
    }
}

}  // namespace
}  // namespace velunor::testing
