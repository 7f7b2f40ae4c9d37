// The application's windows as main() builds them, on the object graph over fakes: what the panel,
// the settings window and the hotkeys start reaches the model through the one command port, and the
// panel's other controls reach the settings window, the quit path and the bootstrap.
#include "app/entry/application_windows.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

#include "app/ui/menu_bar_content_view.h"
#include "tests/entry/application_fixture.h"

namespace velunor {
namespace {

using testing::ApplicationFixture;
using testing::ModelHarness;
using testing::ServiceCall;
using Calls = std::vector<ServiceCall>;

// Installs nothing and ignores every settings change; what the tests need is the handler the
// factory receives, not this coordinator.
class HeardHotkeys final : public HotkeyCoordinating {
public:
    int installEventHandlerIfNeeded() override { return 0; }
    void applyHotkeySettings(const HotkeySettingsSnapshot&) override {}
};

// The factory must be set before build(), which copies it into the environment, and the signal can
// only be connected after build(), once the application exists.
struct Windows : ApplicationFixture {
    std::function<void(HotkeyActionID)> pressHotkey;
    std::vector<ModelCommand> finished;
    std::unique_ptr<ApplicationWindows> windows;

    explicit Windows(bool tray = false) {
        // The handler is kept so that a test can call pressHotkey as if the user had pressed the
        // key.
        makeHotkeyCoordinator = [this](std::shared_ptr<AppPreferences>, std::function<void(HotkeyActionID)> handler) {
            pressHotkey = std::move(handler);
            return std::make_shared<HeardHotkeys>();
        };
        build();
        // Records each command the port reports as finished, in order, so a test can compare the
        // whole sequence.
        QObject::connect(&app->commands(), &ModelCommands::finished,
                         [this](ModelCommand command) { finished.push_back(command); });
        ApplicationWindows::Options options;  // without a tray the panel is a window, with one a popup
        options.trayAvailable = tray;
        windows = std::make_unique<ApplicationWindows>(*app, std::move(options));
    }
    // The windows are built over *app and are destroyed explicitly here, before the application
    // held in the base fixture.
    ~Windows() { windows.reset(); }

    // WA_DontShowOnScreen keeps the panel off the screen while it still receives its show events,
    // so its appearance reaches the application and settle() runs whatever that starts.
    MenuBarContentView& showPanel() {
        auto* panel = windows->extra().panel();
        panel->setAttribute(Qt::WA_DontShowOnScreen, true);
        windows->extra().show();
        settle();
        return *panel->content();
    }
    // The harness queues run a second time so that work posted by Qt event handlers during
    // processEvents also runs.
    void settle() {
        h.settle();
        QApplication::processEvents();
        h.settle();
    }
    // A failed ASSERT here ends only this helper, not the calling test; the message names the
    // missing or disabled button.
    static void click(QWidget& root, const char* name) {
        auto* button = root.findChild<QAbstractButton*>(QLatin1String(name));
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
    }
};

// No milestone is logged before the panel appears, so the bootstrap seen afterwards comes from the
// appearance.
TEST(ApplicationWindows, ThePanelsAppearanceRunsTheBootstrap) {
    Windows f;
    EXPECT_TRUE(f.milestones().empty());
    f.showPanel();
    EXPECT_TRUE(f.app->bootstrapCoordinator().didBootstrap());
    EXPECT_EQ(f.milestones().front(), "Launch milestone: bootstrap-start");
}

// With the idle state adopted, the camera tile is expected to produce the menu's primary action, a
// hold, while the microphone tile produces a mute; the hotkey's restore goes through the same
// port, so the client's calls and the finished commands line up one for one.
TEST(ApplicationWindows, ThePanelsTilesAndTheHotkeysGoThroughTheCommandPort) {
    Windows f;
    auto& panel = f.showPanel();
    f.h.adopt(HoldState::idle());
    f.settle();

    Windows::click(panel, "microphoneTile");
    f.settle();
    Windows::click(panel, "cameraTile");
    f.settle();
    f.pressHotkey(HotkeyActionID::restoreAll);
    f.settle();

    EXPECT_EQ(f.h.client->controlCalls(), (Calls{ServiceCall::muteMic, ServiceCall::hold, ServiceCall::restoreAll}));
    EXPECT_EQ(f.finished, (std::vector<ModelCommand>{ModelCommand::toggleMicrophone, ModelCommand::menuPrimaryAction,
                                                     ModelCommand::restoreAll}));
}

// The settings window is built only on the first click, so it is still null while the panel alone
// is open.
TEST(ApplicationWindows, TheSettingsButtonOpensTheWindowWhosePagesUseTheCommandPort) {
    Windows f;
    auto& panel = f.showPanel();
    f.h.adopt(ModelHarness::heldState(true));
    f.settle();
    EXPECT_EQ(f.windows->settings().window(), nullptr);

    Windows::click(panel, "settingsButton");
    f.settle();
    auto* window = f.windows->settings().window();
    ASSERT_NE(window, nullptr);
    window->setAttribute(Qt::WA_DontShowOnScreen, true);
    Windows::click(*window, "restoreAllButton");
    f.settle();

    EXPECT_EQ(f.h.client->controlCalls(), Calls{ServiceCall::restoreAll});
    EXPECT_EQ(f.finished, std::vector<ModelCommand>{ModelCommand::restoreAll});
    window->close();
}

// "Open Settings" closes the popup, which holds the keyboard, and activates the settings window; a
// window already open stays on the page it shows.
TEST(ApplicationWindows, OpenSettingsClosesThePopupAndActivatesTheWindowOnItsPage) {
    // With a tray the panel is a popup; the loop opens settings twice, first setting the section
    // and then checking that the already-open window kept it.
    Windows f(true);
    auto* panel = f.windows->extra().panel();
    for (const bool alreadyOpen : {false, true}) {
        SCOPED_TRACE(alreadyOpen ? "already open" : "first opening");
        f.windows->extra().activate(QRect(100, 0, 22, 22));
        f.settle();
        ASSERT_TRUE(panel->isVisible());
        Windows::click(*panel->content(), "settingsButton");
        f.settle();
        SettingsView* window = f.windows->settings().window();
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        if (alreadyOpen)
            EXPECT_EQ(window->shownSection(), SettingsSectionID::general);
        else
            window->setSelectedSection(SettingsSectionID::general);
    }
    f.windows->settings().window()->close();
}

// The microphone is muted, so quitting must first restore it: the exit code 0 and the single
// restoreAll only appear after the queues settle.
TEST(ApplicationWindows, TheQuitButtonTakesTheQuitPath) {
    Windows f;
    auto& panel = f.showPanel();
    f.h.adopt(ModelHarness::mutedState());
    f.settle();

    Windows::click(panel, "quitButton");
    EXPECT_TRUE(f.exits.empty());  // the microphone is given back first
    f.settle();
    EXPECT_EQ(f.exits, std::vector<int>{0});
    EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), 1);
}

}  // namespace
}  // namespace velunor
