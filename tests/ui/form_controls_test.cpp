// The switch, the segmented picker, the pull-down button and the keyboard-only focus ring, in a shown
// and active window.
#include "app/ui/kit/form_controls.h"

#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/kit/glass_button.h"
#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/settings_check_box.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

class FormControls : public KitTest {
protected:
    void SetUp() override {
        window.setPalette(lightPalette());
        window.setAutoFillBackground(true);
        column = new QVBoxLayout(&window);
    }
    void showWindow() {
        window.resize(360, 240);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    static void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

    QWidget window;
    QVBoxLayout* column = nullptr;
};

TEST_F(FormControls, SwitchAndPickerAskForAChangeAndShowOnlyWhatTheyAreTold) {
    auto* toggle = new ToggleSwitch;
    auto* picker = new SegmentedPicker({"Camera Only", "Mic Only", "Camera + Mic"});
    column->addWidget(toggle);
    column->addWidget(picker);
    showWindow();
    QSignalSpy switchRequests(toggle, &ToggleSwitch::switchRequested);
    QSignalSpy segmentRequests(picker, &SegmentedPicker::segmentRequested);

    click(toggle);
    toggle->setFocus(Qt::TabFocusReason);
    QTest::keyClick(toggle, Qt::Key_Space);
    ASSERT_EQ(switchRequests.size(), 2);
    EXPECT_TRUE(switchRequests.at(0).at(0).toBool());
    EXPECT_FALSE(toggle->isOn());  // nothing agreed to it
    toggle->setOn(true);
    EXPECT_TRUE(toggle->isOn());
    EXPECT_EQ(switchRequests.size(), 2);  // showing a value asks for nothing
    click(toggle);
    EXPECT_FALSE(switchRequests.last().at(0).toBool());

    picker->setCurrentIndex(0);
    click(picker->segment(2));
    ASSERT_EQ(segmentRequests.size(), 1);
    EXPECT_EQ(segmentRequests.at(0).at(0).toInt(), 2);
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_TRUE(picker->segment(0)->isChecked());
    EXPECT_FALSE(picker->segment(2)->isChecked());
    picker->setCurrentIndex(2);
    EXPECT_TRUE(picker->segment(2)->isChecked());
    EXPECT_FALSE(picker->segment(0)->isChecked());
}

// The room kept around the track for the focus ring does not widen what a press lands on: the track
// and 2 px around it, as before the room was there.
TEST_F(FormControls, TheSwitchTakesPressesOnItsTrackAndJustBesideIt) {
    auto* toggle = new ToggleSwitch;
    column->addWidget(toggle, 0, Qt::AlignLeft);
    showWindow();
    ASSERT_EQ(toggle->size(), QSize(34 + 2 * focusRingOutset, 20 + 2 * focusRingOutset));
    const int beside = focusRingOutset - 2;
    const struct {
        QPoint at;
        bool presses;
    } points[] = {
        {{beside, beside}, true},
        {{toggle->width() - 1 - beside, toggle->height() - 1 - beside}, true},
        {{beside - 1, toggle->height() / 2}, false},
        {{toggle->width() - beside, toggle->height() / 2}, false},
        {{toggle->width() / 2, beside - 1}, false},
    };
    QSignalSpy requests(toggle, &ToggleSwitch::switchRequested);
    for (const auto& point : points) {
        SCOPED_TRACE(::testing::Message() << point.at.x() << "," << point.at.y());
        requests.clear();
        QTest::mouseClick(toggle, Qt::LeftButton, {}, point.at);
        EXPECT_EQ(requests.size(), point.presses ? 1 : 0);
    }
}

TEST_F(FormControls, FocusRingShowsOnlyForKeyboardFocus) {
    auto* button = new GlassButton("Save Rule", VeluGlassButtonRole::standard);
    auto* toggle = new ToggleSwitch;
    auto* card = new GlassToggleRow("Turn Camera Privacy On", "Stop the built-in camera.", "video.slash.fill", true,
                                    protectionCriticalTint());
    auto* first = new GlassButton("First", VeluGlassButtonRole::plain);  // takes the window's first focus
    column->addWidget(first);
    column->addWidget(button);
    column->addWidget(toggle);
    column->addWidget(card);
    showWindow();
    const struct {
        Qt::FocusReason reason;
        bool ring;
    } reasons[] = {
        {Qt::TabFocusReason, true},    {Qt::BacktabFocusReason, true}, {Qt::ActiveWindowFocusReason, false},
        {Qt::MouseFocusReason, false}, {Qt::OtherFocusReason, false},
    };
    for (QWidget* widget : std::initializer_list<QWidget*>{button, toggle, card}) {
        for (const auto& test : reasons) {
            SCOPED_TRACE(widget->metaObject()->className());
            SCOPED_TRACE(test.reason);
            first->setFocus(Qt::OtherFocusReason);
            const QImage unfocused = render(*widget);
            widget->setFocus(test.reason);
            ASSERT_TRUE(widget->hasFocus());
            EXPECT_EQ(render(*widget) != unfocused, test.ring);
        }
    }
}

// What shows a control's focus or its state stands out at least 3:1, light and dark: the focus ring
// (also inside an accent fill), an off switch's edge and an unchecked box's edge against the page.
TEST_F(FormControls, FocusRingsAndEdgesKeepThreeToOneContrast) {
    auto* first = new GlassButton("First", VeluGlassButtonRole::plain);
    auto* prominent = new GlassButton("Refresh", VeluGlassButtonRole::prominent);
    auto* standard = new GlassButton("Save Rule", VeluGlassButtonRole::standard);
    auto* toggle = new ToggleSwitch;
    auto* box = new SettingsCheckBox("Launch at login");
    for (QWidget* widget : std::initializer_list<QWidget*>{first, prominent, standard, toggle, box})
        column->addWidget(widget);
    showWindow();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        window.setPalette(dark ? darkPalette() : lightPalette());
        // The strongest change the ring makes to what it is drawn over.
        for (QWidget* widget : std::initializer_list<QWidget*>{prominent, standard, toggle, box}) {
            SCOPED_TRACE(widget->metaObject()->className());
            first->setFocus(Qt::OtherFocusReason);
            const QImage before = render(*widget);
            widget->setFocus(Qt::TabFocusReason);
            const QImage after = render(*widget);
            qreal strongest = 1;
            for (int y = 0; y < before.height(); ++y)
                for (int x = 0; x < before.width(); ++x)
                    strongest = std::max(strongest, contrastRatio(before.pixelColor(x, y), after.pixelColor(x, y)));
            EXPECT_GE(strongest, 3.0);
        }
        first->setFocus(Qt::OtherFocusReason);
        const QImage off = render(*toggle);
        const QColor page = pixelAt(off, QPointF(0.5, 0.5));
        // The edge, inside the room kept for the ring.
        const qreal edge = focusRingOutset + 0.5;
        EXPECT_GE(contrastRatio(pixelAt(off, QPointF(edge, toggle->height() / 2.0)), page), 3.0) << "the off switch";
        const QImage unchecked = render(*box);
        EXPECT_GE(contrastRatio(pixelAt(unchecked, QPointF(edge, box->height() / 2.0)), page), 3.0) << "the box";
    }
}

// A control that gets the keyboard back (a dialog closed, the control that had it went) shows its ring
// when the keyboard brought the person there and not after a click, also when its window becomes
// active only after it was handed the focus, as it does once a dialog has gone.
TEST_F(FormControls, TheKeyboardGivenBackShowsItsRingWhenAKeyBroughtIt) {
    auto* first = new GlassButton("First", VeluGlassButtonRole::plain);
    auto* button = new GlassButton("Add Rule", VeluGlassButtonRole::prominent);
    column->addWidget(first);
    column->addWidget(button);
    showWindow();
    QWidget dialog;
    dialog.resize(120, 80);
    const struct {
        const char* how;
        bool key;
        bool windowInactive;
    } cases[] = {
        {"a key, the window active", true, false},
        {"a click, the window active", false, false},
        {"a key, the window activated after", true, true},
        {"a click, the window activated after", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        first->setFocus(Qt::OtherFocusReason);
        const QImage unfocused = render(*button);
        if (c.key)
            QTest::keyClick(first, Qt::Key_Escape);
        else
            click(first);
        if (c.windowInactive) {
            dialog.show();
            dialog.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
            dialog.hide();
        }
        giveFocusBack(button);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QApplication::processEvents();
        ASSERT_TRUE(button->hasFocus());
        EXPECT_EQ(button->hasKeyboardFocus(), c.key);
        EXPECT_EQ(render(*button) != unfocused, c.key);
    }
}

// Opened from the keyboard, the pull-down starts on its first item: the next Return takes it and the
// next Down moves on to the second. Opened by a click it starts on none.
TEST_F(FormControls, APullDownOpenedFromTheKeyboardTakesTheNextKey) {
    auto* pullDown = new GlassButton("Add Template", VeluGlassButtonRole::standard);
    QMenu menu;
    QStringList chosen;
    for (const char* name : {"FaceTime", "Zoom", "Microsoft Teams"})
        QObject::connect(menu.addAction(name), &QAction::triggered, [&chosen, name] { chosen << name; });
    pullDown->setMenu(&menu);
    column->addWidget(pullDown);
    showWindow();
    const struct {
        const char* keys;
        std::vector<Qt::Key> pressed;
        QStringList chosen;
    } cases[] = {
        {"Return", {Qt::Key_Return}, {"FaceTime"}},
        {"Down, Return", {Qt::Key_Down, Qt::Key_Return}, {"Zoom"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        chosen.clear();
        pullDown->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pullDown, Qt::Key_Return);
        ASSERT_TRUE(menu.isVisible());
        for (const Qt::Key key : c.pressed) QTest::keyClick(&menu, key);
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_FALSE(menu.isVisible());
    }
    click(pullDown);
    ASSERT_TRUE(menu.isVisible());
    EXPECT_EQ(menu.activeAction(), nullptr);
    menu.close();
}

TEST_F(FormControls, PullDownButtonOpensItsMenuUnderneath) {
    auto* plain = new GlassButton("Add Template", VeluGlassButtonRole::standard);
    auto* pullDown = new GlassButton("Add Template", VeluGlassButtonRole::standard);
    QMenu menu;
    menu.addAction("FaceTime");
    pullDown->setMenu(&menu);
    column->addWidget(plain);
    column->addWidget(pullDown);
    showWindow();

    EXPECT_GT(pullDown->sizeHint().width(), plain->sizeHint().width());  // room for the chevron
    click(pullDown);
    EXPECT_TRUE(menu.isVisible());
    EXPECT_GE(menu.y(), pullDown->mapToGlobal(QPoint(0, pullDown->height())).y());
    menu.close();
    pullDown->setMenu(nullptr);
    click(pullDown);
    EXPECT_FALSE(menu.isVisible());
    EXPECT_EQ(pullDown->sizeHint(), plain->sizeHint());
}

}  // namespace
}  // namespace velunor::testing
