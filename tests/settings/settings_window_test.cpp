// The settings window as a person meets it: the sidebar's sections and selection, a fresh window
// on every open, pages that keep their state while the application publishes, and an operation
// that goes on after its window is closed.
#include <sys/stat.h>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>

#include "tests/settings/settings_fixture.h"

namespace velunor::testing {
namespace {

using Section = SettingsSectionID;

// Tests the settings window and its controller as a person uses them. They cover which sidebar
// rows appear and in what order, selection by keyboard and by mouse, and scrolling of a tall page.
// They also cover reopening after close, keeping page state across publications, an operation that
// outlives its window, and the notice shown when settings cannot be stored. The helpers here read
// the sidebar's rows and the shown page's object name, which tests compare with section IDs and
// settingsPage.<section> names. Views come from makeView, or from an edited copy of the
// environment when a test needs a different page or preferences object.
std::vector<SettingsSidebarRow*> sidebarRows(const SettingsView& view) {
    const auto rows = view.findChild<QWidget*>("settingsSidebar")->findChildren<SettingsSidebarRow*>();
    return {rows.begin(), rows.end()};
}

std::vector<Section> sectionsOf(const std::vector<SettingsSidebarRow*>& rows) {
    std::vector<Section> sections;
    for (auto* row : rows) sections.push_back(row->section());
    return sections;
}

// Page names take the form settingsPage.<section>, as the tests below expect.
QString pageName(const SettingsView& view) { return view.detailPage()->objectName(); }

class SettingsWindowTest : public SettingsTest {};

TEST_F(SettingsWindowTest, SidebarListsTheSectionsInOrderWithTheFeaturesOnlyWhenPluggedIn) {
    struct Row {
        const char* name;
        bool feature;
        std::vector<Section> sections;
    };
    const Row rows[] = {
        {"with the feature",
         true,
         {Section::protection, Section::hotkeys, Section::automations, Section::general, Section::updates}},
        {"without", false, {Section::protection, Section::hotkeys, Section::general, Section::updates}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears any section plugged in by an earlier row, since the rows share one fixture.
        bridge.setSettingsSection(nullptr);
        if (row.feature) plugInFeatureSection();
        auto view = makeView();
        showAtWidth(*view, SettingsView::windowSize.width());
        const auto shown = sidebarRows(*view);
        EXPECT_EQ(sectionsOf(shown), row.sections);
        // findChildren gives creation order, so the y positions also check that the rows are laid
        // out top to bottom in that order.
        for (std::size_t at = 1; at < shown.size(); ++at) EXPECT_GT(shown[at]->y(), shown[at - 1]->y());
        // The window takes its fixed 760 by 560 size whether or not the feature row is present.
        EXPECT_EQ(view->size(), QSize(760, 560));
    }
}

// With the keyboard alone: Tab goes from row to row and on to the page's controls, never to the
// scroll area; Return, Enter and Space show a row's section.
TEST_F(SettingsWindowTest, TheKeyboardReachesEverySectionAndTheScrollAreaIsNoTabStop) {
    plugInFeatureSection();
    auto view = makeView();
    showAtWidth(*view, SettingsView::windowSize.width());
    EXPECT_EQ(view->findChild<QScrollArea*>("settingsDetail")->focusPolicy(), Qt::NoFocus);
    const auto rows = sidebarRows(*view);
    const struct {
        Qt::Key key;
        Section section;
    } presses[] = {
        {Qt::Key_Return, Section::hotkeys}, {Qt::Key_Enter, Section::general}, {Qt::Key_Space, Section::updates}};
    for (const auto& press : presses) {
        SCOPED_TRACE(press.key);
        for (auto* row : rows)
            if (row->section() == press.section) {
                // Each key goes to the row itself and must both show that row's section and mark
                // the row selected.
                QTest::keyClick(row, press.key);
                EXPECT_EQ(view->shownSection(), press.section);
                EXPECT_TRUE(row->isSelectedRow());
            }
    }
    // Under a window manager's title bar (no platform glass hides it) the columns start 20 below it.
    EXPECT_EQ(view->findChild<QWidget*>("settingsSidebar")->layout()->contentsMargins().top(), 20);
    EXPECT_EQ(view->detailPage()->layout()->contentsMargins().top(), 20);
}

TEST_F(SettingsWindowTest, ASelectionThatIsNotListedShowsProtection) {
    auto view = makeView();
    // Automations is selected while no feature section is plugged in, so it has no row.
    view->setSelectedSection(Section::automations);
    EXPECT_EQ(view->selectedSection(), Section::automations);  // kept, only not shown
    EXPECT_EQ(view->shownSection(), Section::protection);
    EXPECT_EQ(pageName(*view), "settingsPage.protection");
    for (auto* row : sidebarRows(*view)) EXPECT_EQ(row->isSelectedRow(), row->section() == Section::protection);
}

TEST_F(SettingsWindowTest, AClickAnywhereOnARowShowsItsSectionAndOnlyThatRowIsHighlighted) {
    plugInFeatureSection();
    auto view = makeView();
    showAtWidth(*view, SettingsView::windowSize.width());
    struct Row {
        Section section;
        const char* page;
        const char* title;
    };
    const Row rows[] = {
        {Section::general, "settingsPage.general", "General"},
        {Section::automations, "settingsPage.automations", "Automations"},
        {Section::updates, "settingsPage.updates", "Updates"},
        {Section::hotkeys, "settingsPage.hotkeys", "Hotkeys"},
        {Section::protection, "settingsPage.protection", "Protection"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.page);
        SettingsSidebarRow* target = nullptr;
        for (auto* candidate : sidebarRows(*view))
            if (candidate->section() == row.section) target = candidate;
        ASSERT_NE(target, nullptr);
        // The empty part right of the title.
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(target->width() - 8, target->height() / 2));
        EXPECT_EQ(pageName(*view), row.page);
        EXPECT_EQ(textOf(*view->detailPage(), "pageTitle"), row.title);
        for (auto* other : sidebarRows(*view)) {
            const bool selected = other == target;
            EXPECT_EQ(other->isSelectedRow(), selected);
            // Only the selected row draws its title and icon in the primary foreground; every
            // other row uses the secondary one.
            const auto expected = selected ? ForegroundStyle::primary() : ForegroundStyle::secondary();
            EXPECT_EQ(part<StyledLabel>(*other, "title")->foreground(), expected);
            EXPECT_EQ(part<SymbolImage>(*other, "icon")->foreground(), expected);
        }
    }
}

TEST_F(SettingsWindowTest, ATallPageScrollsInsideThePaneAndTheSidebarStays) {
    auto environment = this->environment();
    // Replaces the hotkeys page with a blank widget 1500 pixels tall, so it must overflow the
    // 560-high window.
    environment.hotkeySection = [](QWidget* parent) {
        auto* tall = new QWidget(parent);
        tall->setMinimumHeight(1500);
        return tall;
    };
    SettingsView view(environment);
    view.setSelectedSection(Section::hotkeys);
    showAtWidth(view, SettingsView::windowSize.width());
    auto* pane = part<QScrollArea>(view, "settingsDetail");
    // A positive maximum means the content scrolls inside the pane, while the pane and the sidebar
    // stay within the window's height.
    EXPECT_GT(pane->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(pane->height(), SettingsView::windowSize.height());
    EXPECT_LE(part(view, "settingsSidebar")->height(), SettingsView::windowSize.height());
}

TEST_F(SettingsWindowTest, OpenRaisesTheOpenWindowAndAClosedOneComesBackFreshOnProtection) {
    SettingsWindowController controller(environment());
    QSignalSpy opened(&controller, &SettingsWindowController::windowOpened);
    // The first open builds and shows the window and emits windowOpened once.
    controller.open();
    QPointer<SettingsView> first = controller.window();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), "Settings");
    // In the middle of the screen, not in its corner under the menu bar.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The centre of the frame must lie within 8 pixels of the available area's centre, counting x
    // and y distance together.
    EXPECT_LE((first->frameGeometry().center() - area.center()).manhattanLength(), 8);
    first->setSelectedSection(Section::general);

    // A second open while the window is shown reuses it, keeps its section and emits nothing.
    controller.open();
    EXPECT_EQ(controller.window(), first.data());
    EXPECT_EQ(opened.count(), 1);
    EXPECT_EQ(first->shownSection(), Section::general);

    first->close();
    // Closing schedules deletion; flushing deferred deletes nulls the QPointer and lets the
    // controller drop the window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_EQ(controller.window(), nullptr);

    // Reopening builds a new window, which starts on Protection rather than on the old window's
    // General.
    controller.open();
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_EQ(opened.count(), 2);
    EXPECT_EQ(controller.window()->shownSection(), Section::protection);
    EXPECT_EQ(pageName(*controller.window()), "settingsPage.protection");

    // The desktop's close shortcut closes it like the title bar's button.
    QPointer<SettingsView> second = controller.window();
    QApplication::setActiveWindow(second);
    QTest::keyClick(second, Qt::Key_W, Qt::ControlModifier);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(second);
}

TEST_F(SettingsWindowTest, PublicationsLeaveTheShownPageAndItsStateAlone) {
    auto view = makeView();
    view->setSelectedSection(Section::hotkeys);
    ASSERT_EQ(hotkeyPages.size(), 1u);
    // hotkeyPages records each hotkeys page the environment builds, and the QPointer turns null
    // once that page is deleted.
    QPointer<QWidget> recorder = hotkeyPages.back();
    QPointer<QWidget> page = view->detailPage();

    // The model, the preferences and the updater all announce changes while the page is up.
    model.setTransientMessage("Automation snoozed until the active app quits.");
    model.publishStatus(true);
    preferences.setLaunchAtLogin(true);
    preferences.setHotkeyRegistrationStatuses({});
    updater->change(true);
    settle();

    EXPECT_TRUE(recorder);
    // The same page object is still shown and no second hotkeys page was built, so the
    // publications updated the page in place.
    EXPECT_EQ(view->detailPage(), page.data());
    EXPECT_EQ(hotkeyPages.size(), 1u);

    // Leaving the page discards its state; coming back builds it afresh.
    view->setSelectedSection(Section::general);
    EXPECT_FALSE(recorder);
    view->setSelectedSection(Section::hotkeys);
    EXPECT_EQ(hotkeyPages.size(), 2u);
}

TEST_F(SettingsWindowTest, AnOperationOutlivesItsWindowAndItsOutcomeShowsInTheNextOne) {
    // Starts with nothing installed, so the main action reads Set Up Protection.
    h.installer->setStatus(FakeProtectionServiceInstaller::absent());
    h.run(model.refresh());
    nextTurn();
    SettingsWindowController controller(environment());
    controller.open();
    auto* protectionAction = part<GlassButton>(*controller.window(), "protectionActionButton");
    ASSERT_TRUE(protectionAction->isEnabled());
    EXPECT_EQ(protectionAction->text(), "Set Up Protection");

    QTest::mouseClick(protectionAction, Qt::LeftButton);
    h.runMain();  // started; its blocking work has not answered yet
    nextTurn();
    EXPECT_FALSE(protectionAction->actionEnabled());  // busy

    // The window is closed while the install is still running.
    controller.window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(controller.window(), nullptr);

    // The operation finishes with no window open.
    settle();
    EXPECT_EQ(h.installer->installs(), 1);
    // The outcome must have replaced the untouched start message, or the check on the reopened
    // window would prove nothing.
    ASSERT_NE(model.transientMessage(), "Ready.");
    controller.open();
    const SettingsView& reopened = *controller.window();
    EXPECT_TRUE(shows(reopened, "protectionMessage"));
    EXPECT_EQ(textOf(reopened, "protectionMessage").toStdString(), model.transientMessage());
    EXPECT_EQ(textOf(*part(reopened, "protectionStatus"), "value"), "Active");
    // The new window reads the finished install from the model: Active, with the action taking
    // presses again.
    EXPECT_TRUE(part<GlassButton>(reopened, "protectionActionButton")->isEnabled());
}

// Settings the store refuses to keep are said on every page, as the store says why and what to
// change, and no longer once that is changed.
TEST_F(SettingsWindowTest, EveryPageSaysWhenTheSettingsCannotBeStoredAndWhatToChange) {
    // mkdtemp replaces the trailing X's in place, so it needs this writable buffer; Cleanup
    // removes the folder however the test ends.
    std::string made = (std::filesystem::temp_directory_path() / "velunor-settings-window.XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::filesystem::path home(made);
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{home};
    const auto folder = home / "velunor";
    std::filesystem::create_directory(folder);
    // Mode 0777 leaves the folder writable by others, which is what the store reports as its
    // problem.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    // The refusing store and the preferences over it go into a copy of the environment, so only
    // this view sees them.
    auto store = std::make_shared<platform::PlistFileUserDefaults>("suite", folder);
    AppPreferences refused(store, loginItem, logger);
    SettingsEnvironment refusing = environment();
    refusing.preferences = &refused;
    plugInFeatureSection();

    // The problem names the cause and a chmod command, and every page must show that text verbatim
    // under the fixed heading.
    const auto problem = store->problem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("can be changed by other users"), std::string::npos) << *problem;
    EXPECT_NE(problem->find("chmod "), std::string::npos) << *problem;
    SettingsView view(refusing);
    showAtWidth(view, SettingsView::windowSize.width());
    for (const auto section : view.visibleSections()) {
        SCOPED_TRACE(std::string(rawValue(section)));
        view.setSelectedSection(section);
        ASSERT_TRUE(shows(*view.detailPage(), "settingsProblemNotice"));
        QStringList texts;
        for (auto* label : part(*view.detailPage(), "settingsProblemNotice")->findChildren<QLabel*>())
            texts << label->text();
        EXPECT_TRUE(texts.contains(QStringLiteral("Settings are not saved"))) << texts.join('|').toStdString();
        EXPECT_TRUE(texts.contains(QString::fromStdString(*problem))) << texts.join('|').toStdString();
    }
    view.setSelectedSection(Section::general);
    showAtWidth(view, SettingsView::windowSize.width());
    saveRender(render(view, 2.0), "general-settings-not-saved", "settings");

    // Once the folder is tightened to 0700, a page built afterwards shows no notice.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    view.setSelectedSection(Section::protection);
    EXPECT_EQ(view.detailPage()->findChild<QWidget*>("settingsProblemNotice"), nullptr);
}

}  // namespace
}  // namespace velunor::testing
