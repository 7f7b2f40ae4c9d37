// The menu-bar extra on the offscreen platform: where the panel goes beside the icon, the icon
// following the model, the panel opening and closing, the window it becomes without a tray, and the
// geometry report the end-to-end tests find the controls by.
#include "app/ui/menu_bar_extra.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/model_harness.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

TEST(PanelPlacement, BesideTheIconInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize panel(380, 500);
    struct Row {
        std::string name;
        QRect anchor;
        QRect available;
        QRect expected;
    };
    const std::vector<Row> rows = {
        {"top bar, left of the middle", {400, 0, 24, 24}, screen, {400, 28, 380, 500}},
        {"top bar at the right edge: moved in", {1250, 0, 24, 24}, screen, {894, 28, 380, 500}},
        {"bottom panel: above the icon", {600, 776, 24, 24}, screen, {600, 272, 380, 500}},
        {"a panel taking the top 40", {1000, 3, 24, 24}, {0, 40, 1280, 760}, {894, 46, 380, 500}},
        {"second screen to the right", {2500, 0, 22, 22}, {1280, 0, 1280, 1024}, {2174, 26, 380, 500}},
        {"a screen shorter than the panel: its top shows", {10, 0, 24, 24}, {0, 0, 800, 400}, {10, 6, 380, 500}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(panelPlacement(panel, row.anchor, row.available), row.expected);
    }
}

struct Extra {
    ModelHarness h;
    std::unique_ptr<ModelPresenter> presenter;
    std::unique_ptr<ModelCommands> commands;
    AppFeatureBridge bridge;
    std::unique_ptr<AppUpdateController> updates;
    QTemporaryDir directory;
    GeometryReport geometry{directory.filePath("report.json")};
    int appearances = 0;
    int quits = 0;
    std::unique_ptr<MenuBarExtra> extra;

    explicit Extra(bool tray, std::unique_ptr<AppUpdateController> updateController = nullptr)
        : updates(updateController ? std::move(updateController)
                                   : std::make_unique<AppUpdateController>(AppUpdateConfiguration{})) {
        h.build();
        h.run(h.model->refresh());
        presenter = std::make_unique<ModelPresenter>(h.model);
        commands = std::make_unique<ModelCommands>(h.model, h.main);
        auto makeContent = [this] {
            auto* content = new MenuBarContentView(*commands, *presenter, bridge, *updates);
            QObject::connect(content, &MenuBarContentView::quitRequested, [this] { ++quits; });
            return content;
        };
        MenuBarExtra::Options options;
        options.trayAvailable = tray;
        options.report = &geometry;
        extra = std::make_unique<MenuBarExtra>(*presenter, *updates, makeContent, options);
        QObject::connect(extra.get(), &MenuBarExtra::contentAppeared, [this] { ++appearances; });
    }
    QJsonObject report() {
        QApplication::processEvents();
        geometry.flush();
        QFile file(directory.filePath("report.json"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
};

class MenuBarExtraTest : public KitTest {};

TEST_F(MenuBarExtraTest, TheIconFollowsTheModel) {
    Extra e(true);
    ASSERT_NE(e.extra->trayIcon(), nullptr);
    EXPECT_EQ(e.extra->iconSymbol(), "camera.fill");
    EXPECT_EQ(e.extra->trayIcon()->toolTip(), "Velunor");
    e.h.adopt(ModelHarness::mutedState());
    QApplication::processEvents();
    EXPECT_EQ(e.extra->iconSymbol(), "mic.slash.fill");
    e.h.adopt(ModelHarness::heldState(true));
    QApplication::processEvents();
    EXPECT_EQ(e.extra->iconSymbol(), "lock.fill");
    EXPECT_FALSE(e.extra->trayIcon()->icon().isNull());
}

// The icon draws each tray size when asked, and answers every size as an icon holding all six
// drawn up front: the same pixels, the same sizes.
TEST_F(MenuBarExtraTest, TheIconAnswersEverySizeAsTheSixDrawnSizes) {
    QPalette palette;
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(30, 40, 200));
    const QColor ink = palette.color(QPalette::Active, QPalette::WindowText);
    QIcon allSizes;
    for (int size : {16, 22, 24, 32, 48, 64})
        allSizes.addPixmap(QPixmap::fromImage(stagedSymbols()->image("lock.fill", size, ink)));
    const QIcon icon = menuBarIcon(stagedSymbols(), "lock.fill", palette);
    EXPECT_EQ(icon.availableSizes(), allSizes.availableSizes());
    // Asked out of order, so that a size drawn before never stands in for the one that fits.
    for (int size : {28, 20, 64, 8, 22, 100, 16, 40}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(icon.actualSize(QSize(size, size)), allSizes.actualSize(QSize(size, size)));
        EXPECT_EQ(icon.pixmap(size).toImage(), allSizes.pixmap(size).toImage());
        QImage painted(size, size, QImage::Format_ARGB32_Premultiplied), expected(painted);
        painted.fill(Qt::transparent);
        expected.fill(Qt::transparent);
        {
            QPainter painter(&painted);
            icon.paint(&painter, painted.rect());
        }
        {
            QPainter painter(&expected);
            allSizes.paint(&painter, expected.rect());
        }
        EXPECT_EQ(painted, expected);
    }
    EXPECT_EQ(icon.pixmap(QSize(22, 22), QIcon::Disabled).toImage(),
              allSizes.pixmap(QSize(22, 22), QIcon::Disabled).toImage());
}

// An updater that can always check, counting the checks.
class ReadyUpdater final : public SoftwareUpdater {
public:
    explicit ReadyUpdater(int& checks) : checks_(checks) {}
    bool canCheckForUpdates() const override { return true; }
    void setCanCheckForUpdatesObserver(std::function<void(bool)>) override {}
    void checkForUpdates() override { ++checks_; }
    std::optional<std::string> limitation() const override { return std::nullopt; }

private:
    int& checks_;
};

TEST_F(MenuBarExtraTest, CheckForUpdatesFromTheIconsMenuAndThePanelOnlyWhenTheUpdaterCan) {
    {
        Extra e(true);  // this build's updater never can
        auto* menu = e.extra->trayIcon()->contextMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions()[0]->text(), "Check for Updates");
        EXPECT_FALSE(menu->actions()[0]->isEnabled());
        EXPECT_FALSE(e.extra->panel()->content()->findChild<QWidget*>("updatesButton")->isEnabled());
    }
    int checks = 0;
    const AppUpdateConfiguration usable{"https://updates.velunor.app/appcast.xml",
                                        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
    Extra e(true, std::make_unique<AppUpdateController>(
                      usable, [&](const AppUpdateConfiguration&) { return std::make_unique<ReadyUpdater>(checks); }));
    QApplication::processEvents();  // the updater's value arrives in a later turn
    auto* action = e.extra->trayIcon()->contextMenu()->actions()[0];
    ASSERT_TRUE(action->isEnabled());
    action->trigger();
    auto* button = e.extra->panel()->content()->findChild<GlassIconButton*>("updatesButton");
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(checks, 2);
}

// A screen reader finds the panel among the application's windows while it is shown (Qt lists no
// popup there by itself): a window named after the application.
TEST_F(MenuBarExtraTest, ThePanelIsInTheApplicationsAccessibleTreeWhileShown) {
    Extra e(true);
    auto* panel = e.extra->panel();
    auto inTree = [panel] {
        QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
        for (int i = 0; i < application->childCount(); ++i)
            if (application->child(i) && application->child(i)->object() == panel) return true;
        return false;
    };
    EXPECT_FALSE(inTree());
    e.extra->activate(QRect(400, 0, 24, 24));
    ASSERT_TRUE(panel->isVisible());
    EXPECT_TRUE(inTree());
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(panel);
    EXPECT_EQ(window->role(), QAccessible::Window);  // a frame on AT-SPI
    EXPECT_EQ(window->text(QAccessible::Name), "Velunor");
    EXPECT_EQ(window->parent()->object(), qApp);
    panel->hide();
    EXPECT_FALSE(inTree());
}

// No compositor (as here): an opaque panel with square corners, drawn to its very corner, and no
// 1-bit window shape cutting the border at the curve.
TEST_F(MenuBarExtraTest, WithoutACompositorThePanelIsAnOpaqueSquare) {
    Extra e(true);
    auto* panel = e.extra->panel();
    e.extra->activate(QRect(400, 0, 24, 24));
    ASSERT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->mask().isEmpty());
    EXPECT_FALSE(panel->testAttribute(Qt::WA_TranslucentBackground));
    const QImage drawn = render(*panel->content(), 1.0, Background::none);
    const QColor corner = pixelAt(drawn, QPointF(0.5, 0.5));
    EXPECT_EQ(corner.alpha(), 255);
    EXPECT_TRUE(colorNear(corner, over(separatorColor(panel->palette()), panel->palette().color(QPalette::Window))));
}

TEST_F(MenuBarExtraTest, AClickOnTheIconOpensThePanelAndTheNextClosesIt) {
    Extra e(true);
    auto* panel = e.extra->panel();
    EXPECT_EQ(panel->mode(), MenuPanelWindow::Mode::popup);
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Popup));
    e.extra->show();
    EXPECT_FALSE(panel->isVisible());

    e.extra->activate(QRect(400, 0, 24, 24));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(e.appearances, 1);
    EXPECT_EQ(panel->width(), MenuBarContentView::panelWidth);
    EXPECT_EQ(panel->pos(), QPoint(400, 28));

    const auto report = e.report();
    const auto window = report["windows"].toObject()["menuPanel"].toObject();
    EXPECT_TRUE(window["visible"].toBool());
    QJsonObject camera;
    const auto controls = window["controls"].toObject();
    for (auto control = controls.begin(); control != controls.end(); ++control)
        if (control.key().endsWith("/cameraTile")) camera = control.value().toObject();
    EXPECT_TRUE(camera["visible"].toBool());
    EXPECT_TRUE(camera["enabled"].toBool());
    const auto rect = camera["rect"].toArray();
    ASSERT_EQ(rect.size(), 4);
    // Inside the panel's window, past its padding.
    EXPECT_GE(rect[0].toInt(), 400 + 16);
    EXPECT_GT(rect[1].toInt(), 28 + 16);
    EXPECT_EQ(report["symbol"].toString(), "camera.fill");

    e.extra->activate(QRect(400, 0, 24, 24));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(e.report()["windows"].toObject()["menuPanel"].toObject()["visible"].toBool());
}

TEST_F(MenuBarExtraTest, ThePanelIsBuiltWhenFirstOpenedAndTheReportFollowsTheModelBefore) {
    Extra e(true);
    e.extra->show();
    EXPECT_FALSE(e.extra->panel()->hasContent());
    const auto panelIn = [](const QJsonObject& report) { return report["windows"].toObject()["menuPanel"].toObject(); };
    // Before the panel was ever built, the report still carries what the icon shows.
    e.h.adopt(ModelHarness::mutedState());
    QApplication::processEvents();  // the presenter passes the change on in a later turn
    auto report = e.report();
    EXPECT_EQ(report["symbol"].toString(), "mic.slash.fill");
    EXPECT_FALSE(panelIn(report)["visible"].toBool());
    EXPECT_TRUE(panelIn(report)["controls"].toObject().isEmpty());
    EXPECT_FALSE(e.extra->panel()->hasContent());

    e.extra->activate(QRect(400, 0, 24, 24));
    ASSERT_TRUE(e.extra->panel()->hasContent());
    EXPECT_EQ(e.extra->panel()->pos(), QPoint(400, 28));
    report = e.report();
    EXPECT_TRUE(panelIn(report)["visible"].toBool());
    bool microphoneShown = false;
    const auto controls = panelIn(report)["controls"].toObject();
    for (auto control = controls.begin(); control != controls.end(); ++control)
        if (control.key().endsWith("/microphoneTile")) microphoneShown = control.value().toObject()["visible"].toBool();
    EXPECT_TRUE(microphoneShown);
}

// Once the model is quiet the fonts and icons are read, and nothing more: the panel is still built only
// when it is first needed.
TEST_F(MenuBarExtraTest, TheFontsAndIconsAreReadOnceSettledWithoutBuildingThePanel) {
    Extra e(true);
    e.extra->show();
    e.extra->prepareFirstOpeningOnceSettled(std::chrono::milliseconds(0));
    EXPECT_FALSE(e.extra->firstOpeningPrepared());
    QApplication::processEvents();  // the quiet time's timer, of no length here
    EXPECT_TRUE(e.extra->firstOpeningPrepared());
    EXPECT_FALSE(e.extra->panel()->hasContent());
    e.extra->activate(QRect(400, 0, 24, 24));
    EXPECT_TRUE(e.extra->panel()->hasContent());
    EXPECT_TRUE(e.extra->panel()->isVisible());
}

TEST_F(MenuBarExtraTest, TheClickThatClosedThePopupDoesNotOpenItAgain) {
    Extra e(true);
    auto* panel = e.extra->panel();
    const QRect icon(400, 0, 24, 24);
    e.extra->activate(icon);
    ASSERT_TRUE(panel->isVisible());
    // Escape closes it; the icon opens it again at once.
    QTest::keyClick(panel, Qt::Key_Escape);
    ASSERT_FALSE(panel->isVisible());
    e.extra->activate(icon);
    ASSERT_TRUE(panel->isVisible());
    // A click outside closes it; where the desktop hands that same click to the icon too, its
    // activation follows at once and opens nothing.
    QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(10, -10));
    ASSERT_FALSE(panel->isVisible());
    e.extra->activate(icon);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(e.appearances, 2);
}

// What a second start of the application asks of the running one: the panel open, whatever it was.
TEST_F(MenuBarExtraTest, ALaterStartOpensThePanelAndLeavesAnOpenOneOpen) {
    struct Row {
        const char* name;
        bool tray;
        std::function<void(Extra&)> before;
    };
    const QRect icon(400, 0, 24, 24);
    const std::vector<Row> rows = {
        {"closed", true, [](Extra&) {}},
        {"open", true, [&](Extra& e) { e.extra->activate(icon); }},
        {"just closed by a click outside", true,
         [&](Extra& e) {
             e.extra->activate(icon);
             QTest::mousePress(e.extra->panel(), Qt::LeftButton, {}, QPoint(10, -10));
         }},
        {"a window of its own, closed", false, [](Extra& e) { e.extra->panel()->hide(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Extra e(row.tray);
        e.extra->show();
        row.before(e);
        e.extra->openPanel();
        EXPECT_TRUE(e.extra->panel()->isVisible());
        EXPECT_TRUE(e.extra->panel()->hasContent());
    }
}

// Built when the pointer reaches the icon, ahead of the click, and a closed popup keeps its native
// window: each opening only shows what exists.
TEST_F(MenuBarExtraTest, ThePanelIsBuiltAsThePointerReachesTheIconAndClosingKeepsItsWindow) {
    Extra e(true);
    auto* panel = e.extra->panel();
    e.extra->show();
    QWidget iconWindow;
    e.extra->prepareWhenPointedAt(&iconWindow);
    QApplication::processEvents();
    EXPECT_FALSE(panel->hasContent());
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&iconWindow, &enter);
    EXPECT_FALSE(panel->hasContent());  // not in the turn that delivers the pointer
    QApplication::processEvents();
    ASSERT_TRUE(panel->hasContent());
    EXPECT_FALSE(panel->isVisible());
    ASSERT_TRUE(panel->testAttribute(Qt::WA_WState_Created));
    const auto* content = panel->content();
    const WId window = panel->winId();
    const QRect icon(400, 0, 24, 24);
    const struct {
        const char* name;
        std::function<void()> close;
    } closings[] = {
        {"Escape", [&] { QTest::keyClick(panel, Qt::Key_Escape); }},
        {"close()", [&] { panel->close(); }},
        // Last: the icon opens nothing right after it.
        {"a click elsewhere", [&] { QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(10, -10)); }},
    };
    for (const auto& closing : closings) {
        SCOPED_TRACE(closing.name);
        e.extra->activate(icon);
        ASSERT_TRUE(panel->isVisible());
        EXPECT_EQ(panel->content(), content);
        closing.close();
        EXPECT_FALSE(panel->isVisible());
        EXPECT_TRUE(panel->testAttribute(Qt::WA_WState_Created));
        EXPECT_EQ(panel->winId(), window);
    }
    EXPECT_EQ(e.appearances, 3);
    EXPECT_EQ(e.quits, 0);
}

TEST_F(MenuBarExtraTest, ThePanelStaysBesideTheIconAsItGrows) {
    Extra e(true);
    auto* panel = e.extra->panel();
    // An icon at the bottom: the panel opens above it and keeps its bottom edge there.
    e.extra->activate(QRect(300, 570, 24, 24));
    QApplication::processEvents();
    const int bottom = panel->geometry().bottom();
    EXPECT_EQ(bottom, 570 - 5);
    const int height = panel->height();
    e.bridge.setMenuStatusText("Automation active: Zoom");
    QApplication::processEvents();
    EXPECT_GT(panel->height(), height);
    EXPECT_EQ(panel->geometry().bottom(), bottom);
}

TEST_F(MenuBarExtraTest, WithoutATrayThePanelIsAWindowAndClosingItQuits) {
    Extra e(false);
    EXPECT_EQ(e.extra->trayIcon(), nullptr);
    auto* panel = e.extra->panel();
    EXPECT_EQ(panel->mode(), MenuPanelWindow::Mode::window);
    EXPECT_FALSE(panel->windowFlags().testFlag(Qt::Popup));
    e.extra->show();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(e.appearances, 1);
    EXPECT_EQ(panel->windowTitle(), "Velunor");
    panel->close();
    EXPECT_EQ(e.quits, 1);
    EXPECT_TRUE(panel->isVisible());  // the quit decides; the window stays until the application ends
}

}  // namespace
}  // namespace velunor::testing
