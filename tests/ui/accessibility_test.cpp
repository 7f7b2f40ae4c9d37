// What assistive technology reads: the application's children (the panel popup among them while it
// is shown), the roles and states of the kit's own controls, hidden parts left out, and shortcuts
// spelled in words.
#include "app/ui/accessibility.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/kit/form_controls.h"
#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/settings_check_box.h"
#include "app/ui/settings_view.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

class AccessibilityTest : public KitTest {
protected:
    void SetUp() override { installAccessibility(); }
};

QAccessibleInterface* accessible(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

TEST_F(AccessibilityTest, KitControlsReadWithTheirRoleStateAndName) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    int presses = 0;
    auto* tile = new GlassToggleRow("Turn Camera Privacy On", "Stop the camera.", "video.slash.fill", true,
                                    protectionCriticalTint());
    QObject::connect(tile, &QAbstractButton::clicked, [&] { ++presses; });
    auto* button = new GlassButton("Refresh", VeluGlassButtonRole::prominent);
    auto* toggle = new ToggleSwitch;
    toggle->setAccessibleName("Enable Toggle Mic");
    toggle->setOn(true);
    auto* picker = new SegmentedPicker({"Camera Only", "Mic Only"});
    picker->setCurrentIndex(1);
    auto* row = new SettingsSidebarRow(SettingsSectionID::hotkeys);
    row->setSelectedRow(true);
    auto* notice = new GlassNotice("Recovery needed", "Restore access.", ProtectionEvidenceTone::critical);
    for (QWidget* widget : std::initializer_list<QWidget*>{tile, button, toggle, picker, row, notice})
        column->addWidget(widget);
    page.show();

    const struct {
        QWidget* widget;
        QAccessible::Role role;
        QString name;
        bool checked, selected;
    } cases[] = {
        {tile, QAccessible::Button, "Turn Camera Privacy On", false, false},
        {button, QAccessible::Button, "Refresh", false, false},
        {toggle, QAccessible::CheckBox, "Enable Toggle Mic", true, false},
        {picker->segment(0), QAccessible::RadioButton, "Camera Only", false, false},
        {picker->segment(1), QAccessible::RadioButton, "Mic Only", true, false},
        {row, QAccessible::PageTab, "Hotkeys", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QAccessibleInterface* read = accessible(c.widget);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->role(), c.role);
        EXPECT_EQ(read->text(QAccessible::Name), c.name);
        EXPECT_EQ(read->state().checked, c.checked);
        EXPECT_EQ(read->state().selected, c.selected);
    }

    // A tile whose action is off while the model works stays focusable, reads as unavailable and
    // ignores a press; its parts are not children of their own.
    tile->setRowEnabled(false);
    QAccessibleInterface* read = accessible(tile);
    EXPECT_TRUE(read->state().disabled);
    EXPECT_TRUE(read->state().focusable);
    EXPECT_EQ(read->childCount(), 0);
    read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTest::qWait(250);
    EXPECT_EQ(presses, 0);
    tile->setRowEnabled(true);
    read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE_WITH_TIMEOUT(presses, 1, 2000);

    // A hidden notice is out of the tree.
    auto inPage = [&](QWidget* widget) { return accessible(&page)->indexOfChild(accessible(widget)) >= 0; };
    EXPECT_TRUE(inPage(notice));
    notice->hide();
    EXPECT_FALSE(inPage(notice));
}

// Each kind of control asks its owner for the same change whether it is clicked or its accessible
// action runs: the request a click sends, once.
TEST_F(AccessibilityTest, EveryKindOfControlAsksThroughItsAccessibleActionAsAClickDoes) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* box = new SettingsCheckBox("Launch at login");
    auto* toggle = new ToggleSwitch;
    auto* picker = new SegmentedPicker({"Camera Only", "Mic Only"});
    picker->setCurrentIndex(0);
    auto* button = new GlassButton("Refresh", VeluGlassButtonRole::standard);
    std::vector<QString> asked;
    QObject::connect(box, &QCheckBox::toggled, [&](bool on) { asked.push_back(on ? "box on" : "box off"); });
    QObject::connect(toggle, &ToggleSwitch::switchRequested,
                     [&](bool on) { asked.push_back(on ? "switch on" : "switch off"); });
    QObject::connect(picker, &SegmentedPicker::segmentRequested,
                     [&](int index) { asked.push_back(QString("segment %1").arg(index)); });
    QObject::connect(button, &QAbstractButton::clicked, [&] { asked.push_back("button"); });
    for (QWidget* widget : std::initializer_list<QWidget*>{box, toggle, picker, button}) column->addWidget(widget);
    page.show();

    const struct {
        QAbstractButton* control;
        QString action;
        QString asked;
    } cases[] = {
        {box, QAccessibleActionInterface::toggleAction(), "box on"},
        {toggle, QAccessibleActionInterface::toggleAction(), "switch on"},
        {picker->segment(1), QAccessibleActionInterface::toggleAction(), "segment 1"},
        {button, QAccessibleActionInterface::pressAction(), "button"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked.toStdString());
        asked.clear();
        c.control->click();
        EXPECT_EQ(asked, std::vector<QString>{c.asked});
        if (c.control == box) box->setChecked(false);
        asked.clear();
        QAccessibleActionInterface* actions = accessible(c.control)->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(c.action));
        actions->doAction(c.action);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, 2000));
        EXPECT_EQ(asked, std::vector<QString>{c.asked});
    }
}

// The tree reads a container's parts in the order they are seen, not the order they were made in.
TEST_F(AccessibilityTest, PartsAreReadInTheOrderTheyAreSeen) {
    QWidget page;
    auto* button = new GlassButton("Export Diagnostics…", VeluGlassButtonRole::standard, &page);
    auto* heading =
        new StyledLabel("Diagnostics", rowTitleFont(), ForegroundStyle::primary(), StyledLabel::Wrap::none, &page);
    auto* column = new QVBoxLayout(&page);
    column->addWidget(heading);
    column->addWidget(button);
    page.show();
    QAccessibleInterface* read = accessible(&page);
    ASSERT_EQ(read->childCount(), 2);
    EXPECT_EQ(read->child(0)->object(), heading);
    EXPECT_EQ(read->child(1)->object(), button);
    EXPECT_EQ(read->indexOfChild(accessible(button)), 1);
    heading->setProperty("accessibleHeading", true);
    EXPECT_EQ(accessible(heading)->role(), QAccessible::Heading);
}

// A description is read after the name, so it says only what the name does not: nothing for an icon
// button whose tooltip is its name, and the rest of a detail that opens with the title.
TEST_F(AccessibilityTest, DescriptionsAddToTheName) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* refresh = new GlassIconButton("arrow.clockwise", "Refresh", VeluGlassButtonRole::prominent);
    auto* hero = new GlassStateHero("Camera privacy is on.", "Camera privacy is on. Turn off to restore access.",
                                    "checkmark.shield.fill", protectionGoodTint());
    auto* other = new GlassStateHero("Microphone is muted.", "Mic is muted.", "mic.slash.fill", protectionGoodTint());
    for (QWidget* widget : std::initializer_list<QWidget*>{refresh, hero, other}) column->addWidget(widget);
    page.show();
    EXPECT_EQ(accessible(refresh)->text(QAccessible::Description), "");
    EXPECT_EQ(accessible(hero)->text(QAccessible::Name), "Camera privacy is on.");
    EXPECT_EQ(accessible(hero)->text(QAccessible::Description), "Turn off to restore access.");
    EXPECT_EQ(accessible(other)->text(QAccessible::Description), "Mic is muted.");
}

// Cards inside a window are panels, never a window's frame; a badge drawn like a section header is
// not a heading.
TEST_F(AccessibilityTest, CardsArePanels) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* hero = new GlassStateHero("Camera privacy is off.", "Turn it on.", "shield.slash.fill",
                                    protectionCriticalTint());
    auto* notice = new GlassNotice("Recovery needed", "Restore access.", ProtectionEvidenceTone::critical);
    auto* fact = new StatusFactRow("Status", "Active");
    auto* header = new GlassSectionHeader("Triggers");
    for (QWidget* widget : std::initializer_list<QWidget*>{hero, notice, fact, header}) column->addWidget(widget);
    page.show();
    for (QWidget* card : std::initializer_list<QWidget*>{hero, notice, fact})
        EXPECT_EQ(accessible(card)->role(), QAccessible::Pane) << card->objectName().toStdString();
    EXPECT_EQ(accessible(&page)->role(), QAccessible::Window);
    EXPECT_EQ(accessible(header)->role(), QAccessible::Heading);
    header->setProperty("accessibleHeading", false);
    EXPECT_EQ(accessible(header)->role(), QAccessible::StaticText);
}

TEST(SpokenShortcut, GlyphsAreSpelledInWords) {
    const struct {
        QString shown, spoken;
    } cases[] = {
        {QString::fromUtf8("\u21E7\u2318M"), "Shift Command M"},
        {QString::fromUtf8("^\u2325\u21E7\u2318Key 36"), "Control Option Shift Command Key 36"},
        {QString::fromUtf8("\u2318Space"), "Command Space"},
        {"Click to set", "Click to set"},
    };
    for (const auto& c : cases) EXPECT_EQ(spokenShortcut(c.shown), c.spoken) << c.shown.toStdString();
}

}  // namespace
}  // namespace velunor::testing
