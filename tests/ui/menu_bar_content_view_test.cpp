// The menu panel over a model driven by hand: what it shows in each state, what its controls do,
// and renders of every state (build/screenshots/ui/menu_panel_*.png) for a person to look at.
#include "app/ui/menu_bar_content_view.h"

#include "app/ui/menu_bar_extra.h"

#include "app/ui/accessibility.h"

#include <QAccessible>
#include <QAnimationDriver>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/model_harness.h"
#include "tests/ui/kit_fixture.h"

namespace velunor::testing {
namespace {

template <typename T>
T* part(QWidget& root, const char* name) {
    auto* found = root.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QString text(QWidget* card, const char* label = "title") {
    return card->findChild<QLabel*>(QString::fromLatin1(label))->text();
}

// Its action can run: enabled, and not switched off while the model works (the focus stays on it).
bool usable(const QWidget* widget) { return widget->isEnabled() && isActionEnabled(*widget); }

QString symbol(QWidget* card) { return card->findChild<SymbolImage*>(QStringLiteral("icon"))->systemName(); }

// Animations move only when a test sets their time: no frame comes from the wall clock.
class StoppedAnimationClock final : public QAnimationDriver {
public:
    StoppedAnimationClock() { install(); }
    ~StoppedAnimationClock() override { uninstall(); }
    qint64 elapsed() const override { return 0; }
};

struct Panel {
    StoppedAnimationClock clock;
    ModelHarness h;
    ModelPresenter* presenter = nullptr;
    AppFeatureBridge bridge;
    AppUpdateController updates{AppUpdateConfiguration{}};
    int settingsOpened = 0;
    int quits = 0;
    std::unique_ptr<ModelPresenter> presenterOwner;
    std::unique_ptr<ModelCommands> commands;
    std::unique_ptr<MenuPanelWindow> window;  // sizes the panel as the application's window does
    MenuBarContentView* view = nullptr;

    Panel() { h.build(); }

    MenuBarContentView& show() {
        presenterOwner = std::make_unique<ModelPresenter>(h.model);
        presenter = presenterOwner.get();
        commands = std::make_unique<ModelCommands>(h.model, h.main);
        view = new MenuBarContentView(*commands, *presenter, bridge, updates);
        QObject::connect(view, &MenuBarContentView::settingsRequested, [this] { ++settingsOpened; });
        QObject::connect(view, &MenuBarContentView::quitRequested, [this] { ++quits; });
        window = std::make_unique<MenuPanelWindow>(MenuPanelWindow::Mode::window, [this] { return view; });
        window->setAttribute(Qt::WA_DontShowOnScreen, true);
        window->show();
        QApplication::processEvents();
        return *view;
    }
    // The model's queued work and then the presenter's turn.
    void settle() {
        h.settle();
        QApplication::processEvents();
    }
    void click(const char* name) {
        auto* widget = part<QWidget>(*view, name);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }
    // The diagnostics transition at this time since the last toggle. No turn of the loop is needed
    // for the layouts to follow: a frame painted before that would show them out of step.
    void transitionAt(int milliseconds) { view->diagnosticsTransition()->setCurrentTime(milliseconds); }
    void finishTransition() { transitionAt(view->diagnosticsTransition()->duration()); }
};

class MenuBarContentViewTest : public KitTest {};

TEST_F(MenuBarContentViewTest, ShowsEachStateOfTheModel) {
    const auto& good = protectionGoodTint();
    const auto& critical = protectionCriticalTint();
    struct Row {
        std::string name;
        std::function<void(ModelHarness&)> arrange;
        ProtectionPresentationState state;
        AdaptiveColor hero, camera, microphone;
        QString microphoneSymbol;
        bool restoreShown, cameraEnabled, microphoneEnabled, busy;
    };
    const std::vector<Row> rows = {
        {"ready", [](ModelHarness& h) { h.run(h.model->refresh()); }, ProtectionPresentationState::ready, critical,
         critical, critical, "mic.slash.fill", false, true, true, false},
        {"setup_needed",
         [](ModelHarness& h) {
             h.installer->setStatus(FakeProtectionServiceInstaller::absent());
             h.client->setInstalled(false);
             h.run(h.model->refresh());
         },
         // The microphone needs the service.
         ProtectionPresentationState::setupNeeded, critical, critical, critical, "mic.slash.fill", false, true, false,
         false},
        {"mic_muted", [](ModelHarness& h) { h.adopt(ModelHarness::mutedState()); },
         ProtectionPresentationState::activeProtection, good, critical, good, "mic.fill", true, true, true, false},
        {"held_and_muted", [](ModelHarness& h) { h.adopt(ModelHarness::heldState(true)); },
         ProtectionPresentationState::activeProtection, good, good, good, "mic.fill", true, true, true, false},
        {"recovery_needed",
         [](ModelHarness& h) {
             h.adopt(ModelHarness::heldState());
             h.client->setReachable(false);
             h.run(h.model->refresh());
         },
         // The camera tile repairs; the microphone waits for the service.
         ProtectionPresentationState::recoveryNeeded, good, good, critical, "mic.slash.fill", true, true, false, false},
        {"busy",
         [](ModelHarness& h) {
             h.run(h.model->refresh());
             // The mute request is on its way and the daemon has not answered.
             async::spawn(h.main, h.model->setMicrophoneMuted(true, PrivacyActionSource::menu()));
             h.settleExcept(h.userInitiated);
         },
         ProtectionPresentationState::ready, critical, critical, critical, "mic.slash.fill", false, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Panel p;
        row.arrange(p.h);
        auto& view = p.show();
        const auto& status = p.presenter->status();
        ASSERT_EQ(status.presentationState, row.state);
        ASSERT_EQ(status.isBusy, row.busy);

        auto* hero = part<GlassStateHero>(view, "hero");
        EXPECT_EQ(text(hero), QString::fromStdString(status.presentationTitleText));
        EXPECT_EQ(text(hero, "detail"), QString::fromStdString(status.presentationDetailText));
        EXPECT_EQ(symbol(hero), QString::fromStdString(status.presentationSymbolName));
        EXPECT_EQ(hero->tint(), row.hero);

        auto* camera = part<GlassToggleRow>(view, "cameraTile");
        EXPECT_EQ(text(camera), QString::fromStdString(status.menuPrimaryActionTitle));
        EXPECT_EQ(text(camera, "detail"), QString::fromStdString(status.menuPrimaryActionDetailText));
        EXPECT_EQ(symbol(camera), QString::fromStdString(status.menuPrimaryActionSymbolName));
        EXPECT_EQ(camera->tint(), row.camera);
        EXPECT_EQ(usable(camera), row.cameraEnabled);
        EXPECT_TRUE(camera->isEnabled());  // keeps the focus while busy

        auto* microphone = part<GlassToggleRow>(view, "microphoneTile");
        EXPECT_EQ(text(microphone), QString::fromStdString(status.microphoneActionTitle));
        EXPECT_EQ(text(microphone, "detail"), QString::fromStdString(status.microphoneActionDetailText));
        EXPECT_EQ(symbol(microphone), row.microphoneSymbol);
        EXPECT_EQ(microphone->tint(), row.microphone);
        EXPECT_EQ(usable(microphone), row.microphoneEnabled);

        EXPECT_EQ(part<QWidget>(view, "restoreButton")->isVisible(), row.restoreShown);
        EXPECT_EQ(usable(part<QWidget>(view, "restoreButton")), !row.busy);
        EXPECT_EQ(usable(part<QWidget>(view, "refreshButton")), !row.busy);
        // Busy or not, these stay usable; updates follow the update controller alone.
        EXPECT_TRUE(part<QWidget>(view, "settingsButton")->isEnabled());
        EXPECT_TRUE(part<QWidget>(view, "diagnosticsButton")->isEnabled());
        EXPECT_TRUE(part<QWidget>(view, "quitButton")->isEnabled());
        EXPECT_FALSE(part<QWidget>(view, "updatesButton")->isEnabled());
        EXPECT_FALSE(part<QWidget>(view, "diagnosticsBlock")->isVisible());
        EXPECT_FALSE(part<QWidget>(view, "featureStatus")->isVisible());
        EXPECT_EQ(part<QLabel>(view, "message")->text(), QString::fromStdString(p.h.model->transientMessage()));

        saveRender(render(view), QString::fromStdString("menu_panel_" + row.name));
        view.setPalette(darkPalette());
        saveRender(render(view), QString::fromStdString("menu_panel_" + row.name + "_dark"));
    }
}

TEST_F(MenuBarContentViewTest, DiagnosticsShowTheRecoveryNoticeOnlyWhenAttentionIsNeeded) {
    struct Row {
        std::string name;
        std::function<void(ModelHarness&)> arrange;
        bool notice;
        ProtectionEvidenceTone tone;
    };
    const std::vector<Row> rows = {
        {"ready", [](ModelHarness& h) { h.run(h.model->refresh()); }, false, ProtectionEvidenceTone::warning},
        {"setup_needed",
         [](ModelHarness& h) {
             h.installer->setStatus(FakeProtectionServiceInstaller::absent());
             h.client->setInstalled(false);
             h.run(h.model->refresh());
         },
         true, ProtectionEvidenceTone::warning},
        {"recovery_needed",
         [](ModelHarness& h) {
             h.adopt(ModelHarness::mutedState());
             h.client->setReachable(false);
             h.run(h.model->refresh());
         },
         true, ProtectionEvidenceTone::critical},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Panel p;
        row.arrange(p.h);
        auto& view = p.show();
        const int closedHeight = view.height();
        p.click("diagnosticsButton");
        p.finishTransition();
        EXPECT_TRUE(view.showsDiagnostics());
        EXPECT_TRUE(part<QWidget>(view, "diagnosticsBlock")->isVisible());
        EXPECT_GT(view.height(), closedHeight);
        EXPECT_EQ(part<GlassIconButton>(view, "diagnosticsButton")->symbolName(), "xmark");
        EXPECT_EQ(part<GlassIconButton>(view, "diagnosticsButton")->toolTip(), "Hide diagnostics");
        auto* notice = part<GlassNotice>(view, "recoveryNotice");
        EXPECT_EQ(notice->isVisible(), row.notice);
        if (row.notice) {
            EXPECT_EQ(notice->tone(), row.tone);
            EXPECT_EQ(text(notice), QString::fromStdString(p.presenter->trust().recoveryTitle));
        }
        const auto rowsShown = part<QWidget>(view, "evidenceCard")->findChildren<QWidget*>("evidenceRow");
        const auto items = p.presenter->shownEvidence();
        ASSERT_EQ(rowsShown.size(), static_cast<qsizetype>(items.size()));
        for (qsizetype i = 0; i < rowsShown.size(); ++i) {
            const auto& item = items[static_cast<std::size_t>(i)];
            EXPECT_EQ(rowsShown[i]->property("itemID").toString(), QString::fromStdString(item.id));
            EXPECT_EQ(rowsShown[i]->findChild<SymbolImage*>("icon")->foreground(),
                      ForegroundStyle(toneTint(item.tone)));
            EXPECT_EQ(rowsShown[i]->findChild<QLabel*>("value")->text(), QString::fromStdString(item.value));
        }
        saveRender(render(view), QString::fromStdString("menu_panel_diagnostics_" + row.name));

        p.click("diagnosticsButton");
        p.finishTransition();
        EXPECT_FALSE(part<QWidget>(view, "diagnosticsBlock")->isVisible());
        EXPECT_EQ(view.height(), closedHeight);
        EXPECT_EQ(part<GlassIconButton>(view, "diagnosticsButton")->toolTip(), "Show diagnostics");
    }
}

// The date texts bring the locale's date data into memory: the panel makes them only when its
// diagnostics show, and then as the model's snapshot had them.
TEST_F(MenuBarContentViewTest, TheLastVerifiedTextsAreMadeWhenTheDiagnosticsShow) {
    Panel p;
    auto& view = p.show();
    p.h.run(p.h.model->refresh());
    p.settle();
    p.h.date += std::chrono::minutes(5);
    p.h.model->setTransientMessage("Later.");
    p.settle();
    ASSERT_TRUE(p.presenter->trust().lastVerifiedAt);
    EXPECT_FALSE(p.h.model->dates().formattedAny());
    EXPECT_TRUE(part<QWidget>(view, "evidenceCard")->findChildren<QWidget*>("evidenceRow").isEmpty());

    p.click("diagnosticsButton");
    p.finishTransition();
    EXPECT_TRUE(p.h.model->dates().formattedAny());
    QWidget* verified = nullptr;
    for (auto* row : part<QWidget>(view, "evidenceCard")->findChildren<QWidget*>("evidenceRow"))
        if (row->property("itemID") == "last-verified") verified = row;
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->findChild<QLabel*>("value")->text(), "5 min. ago");
}

TEST_F(MenuBarContentViewTest, TheDiagnosticsFadeAndThePanelFollowsTheSpring) {
    Panel p;
    p.h.adopt(ModelHarness::mutedState());
    auto& view = p.show();
    auto* block = part<QWidget>(view, "diagnosticsBlock");
    auto* reveal = part<QWidget>(view, "diagnosticsReveal");
    auto* transition = view.diagnosticsTransition();
    const int duration = transition->duration();
    auto opacity = [&] {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(reveal->graphicsEffect());
        return fade && fade->isEnabled() ? fade->opacity() : 1.0;
    };
    auto* restore = part<QWidget>(view, "restoreButton");
    auto* bottom = part<QWidget>(view, "bottomRow");
    const int restoreTop = restore->y();
    // Nothing above the block moves, what is below follows its edge, and the window fits the panel.
    auto inStep = [&] {
        EXPECT_EQ(restore->y(), restoreTop);
        if (reveal->isVisible()) {
            EXPECT_EQ(bottom->y(), reveal->y() + reveal->height() + 12);
        }
        EXPECT_EQ(bottom->mapTo(&view, QPoint(0, bottom->height())).y() + 16, view.height());
        EXPECT_EQ(p.window->height(), view.height());
    };
    const int closedHeight = view.height();
    p.click("diagnosticsButton");
    p.finishTransition();
    const int openHeight = view.height();
    ASSERT_GT(openHeight, closedHeight + 12);
    p.click("diagnosticsButton");
    p.finishTransition();
    ASSERT_EQ(view.height(), closedHeight);

    // Showing: the block is there at once, transparent, and grows with the spring.
    p.click("diagnosticsButton");
    EXPECT_TRUE(block->isVisible());
    EXPECT_EQ(opacity(), 0.0);
    p.transitionAt(duration / 8);
    const qreal early = opacity();
    EXPECT_GT(early, 0.0);
    EXPECT_LT(early, 1.0);
    EXPECT_GT(view.height(), closedHeight);
    EXPECT_LT(view.height(), openHeight);
    inStep();
    // Its content keeps its own height and is cut off, never squeezed.
    EXPECT_GT(part<QWidget>(view, "evidenceCard")->height(), 0);
    EXPECT_GE(block->height(), reveal->height());
    saveRender(render(view), QStringLiteral("menu_panel_diagnostics_appearing"));
    const int earlyHeight = view.height();
    p.transitionAt(duration / 4);
    EXPECT_GT(opacity(), early);
    EXPECT_GE(view.height(), earlyHeight);
    inStep();
    p.finishTransition();
    EXPECT_EQ(opacity(), 1.0);
    EXPECT_EQ(view.height(), openHeight);
    EXPECT_EQ(block->height(), reveal->height());
    EXPECT_EQ(transition->state(), QAbstractAnimation::Stopped);

    // Hiding: it fades out first and leaves the panel only at the end.
    p.click("diagnosticsButton");
    p.transitionAt(duration / 8);
    EXPECT_TRUE(block->isVisible());
    const qreal fading = opacity();
    EXPECT_GT(fading, 0.0);
    EXPECT_LT(fading, 1.0);
    EXPECT_GT(view.height(), closedHeight);
    EXPECT_LT(view.height(), openHeight);
    inStep();

    // A second toggle during the fade turns back from where the block is.
    const int turnedAt = view.height();
    p.click("diagnosticsButton");
    EXPECT_TRUE(view.showsDiagnostics());
    EXPECT_DOUBLE_EQ(opacity(), fading);
    EXPECT_EQ(view.height(), turnedAt);
    p.transitionAt(duration / 8);
    EXPECT_GT(opacity(), fading);
    EXPECT_GE(view.height(), turnedAt);
    p.finishTransition();
    EXPECT_TRUE(block->isVisible());
    EXPECT_EQ(opacity(), 1.0);
    EXPECT_EQ(view.height(), openHeight);

    // And back again, to the end: hidden, out of the Tab order, the panel at its closed height.
    p.click("diagnosticsButton");
    p.transitionAt(duration / 2);
    p.click("diagnosticsButton");
    p.transitionAt(duration / 2);
    p.click("diagnosticsButton");
    p.finishTransition();
    EXPECT_FALSE(view.showsDiagnostics());
    EXPECT_FALSE(block->isVisible());
    EXPECT_TRUE(block->isHidden());
    EXPECT_EQ(view.height(), closedHeight);
    inStep();
}

// While the evidence card appears, the part shown is a whole card: its lower edge and rounded corners
// sit at the cut, light and dark, in both looks.
TEST_F(MenuBarContentViewTest, TheAppearingEvidenceCardKeepsItsCorners) {
    for (const Look look : {Look::material, Look::glass}) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(lookName(look)) + (dark ? " dark" : " light"));
            const ScopedGlassAvailability glass(look == Look::glass);
            Panel p;
            p.h.adopt(ModelHarness::mutedState());
            auto& view = p.show();
            view.setPalette(dark ? darkPalette() : lightPalette());
            p.click("diagnosticsButton");
            auto* card = part<QWidget>(view, "evidenceCard");
            auto* reveal = part<QWidget>(view, "diagnosticsReveal");
            const int duration = view.diagnosticsTransition()->duration();
            for (int at = 0; reveal->height() < 60 && at < duration; at += 5) p.transitionAt(at);
            ASSERT_LT(reveal->height(), card->height() - 20);
            // Drawn without the fade, to compare colours.
            reveal->graphicsEffect()->setEnabled(false);
            const QImage image = render(view);
            saveRender(image, QStringLiteral("menu_panel_diagnostics_revealing_%1%2")
                                  .arg(lookName(look), dark ? QStringLiteral("_dark") : QString()));
            const int cut = reveal->mapTo(&view, QPoint(0, reveal->height() - 1)).y();
            const int left = card->mapTo(&view, QPoint(0, 0)).x();
            const QColor background = image.pixelColor(left - 8, cut);
            const QColor inside = image.pixelColor(left + card->width() / 2, cut - 20);
            EXPECT_TRUE(colorNear(image.pixelColor(left + 2, cut), background, 3)) << "a rounded corner at the cut";
            EXPECT_FALSE(colorNear(image.pixelColor(left + card->width() / 2, cut), inside, 3)) << "an edge at the cut";
        }
    }
}

TEST_F(MenuBarContentViewTest, TheOpenDiagnosticsFollowTheirContentAtFullHeight) {
    Panel p;
    p.h.adopt(ModelHarness::mutedState());
    p.h.run(p.h.model->refresh());
    auto& view = p.show();
    p.click("diagnosticsButton");
    p.finishTransition();
    auto* block = part<QWidget>(view, "diagnosticsBlock");
    auto* reveal = part<QWidget>(view, "diagnosticsReveal");
    const int before = view.height();
    ASSERT_FALSE(part<QWidget>(view, "recoveryNotice")->isVisible());

    // The service stops answering: the notice joins the open block, which is shown whole.
    p.h.client->setReachable(false);
    p.h.run(p.h.model->refresh());
    p.settle();
    // One turn for the block's own layout, one for the panel and its window together.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(part<QWidget>(view, "recoveryNotice")->isVisible());
    EXPECT_EQ(reveal->height(), block->height());
    EXPECT_EQ(block->height(), block->heightForWidth(block->width()));
    EXPECT_GT(view.height(), before);
    EXPECT_EQ(p.window->height(), view.height());
}

TEST_F(MenuBarContentViewTest, ControlsStartTheirOperationAndTheSnapshotFollows) {
    Panel p;
    p.h.run(p.h.model->refresh());
    auto& view = p.show();

    p.click("cameraTile");
    p.settle();
    EXPECT_EQ(p.h.client->controlCalls(), std::vector<ServiceCall>{ServiceCall::hold});
    EXPECT_TRUE(p.presenter->status().isPrivacyEnabled);
    EXPECT_EQ(part<GlassToggleRow>(view, "cameraTile")->tint(), protectionGoodTint());
    EXPECT_TRUE(part<QWidget>(view, "restoreButton")->isVisible());

    p.click("microphoneTile");
    p.settle();
    EXPECT_TRUE(p.h.model->holdState().micMuted);
    EXPECT_EQ(part<QLabel>(view, "message")->text(), QString::fromStdString(p.h.model->transientMessage()));
    EXPECT_EQ(symbol(part<QWidget>(view, "microphoneTile")), "mic.fill");

    p.click("restoreButton");
    p.settle();
    EXPECT_EQ(p.h.client->controlCalls().back(), ServiceCall::restoreAll);
    EXPECT_FALSE(p.presenter->status().isAnyProtectionEnabled);
    EXPECT_FALSE(part<QWidget>(view, "restoreButton")->isVisible());

    const int statusReads = p.h.client->count(ServiceCall::status);
    p.click("refreshButton");
    p.settle();
    EXPECT_EQ(p.h.client->count(ServiceCall::status), statusReads + 1);
    EXPECT_EQ(part<QLabel>(view, "message")->text(), "Refreshed.");

    p.click("settingsButton");
    EXPECT_EQ(p.settingsOpened, 1);
    p.click("quitButton");
    QApplication::setActiveWindow(p.window.get());
    QTest::keyClick(&view, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(p.quits, 2);
}

TEST_F(MenuBarContentViewTest, TheMicrophoneTileDecidesWhenItsOperationRuns) {
    Panel p;
    p.h.run(p.h.model->refresh());
    auto& view = p.show();
    // Muted elsewhere; the panel has not redrawn yet and still offers to mute.
    p.h.adopt(ModelHarness::mutedState());
    EXPECT_EQ(symbol(part<QWidget>(view, "microphoneTile")), "mic.slash.fill");
    p.click("microphoneTile");
    p.settle();
    EXPECT_EQ(p.h.client->controlCalls(), std::vector<ServiceCall>{ServiceCall::unmuteMic});
}

TEST_F(MenuBarContentViewTest, WhileBusyTheTilesIgnoreClicksAndQuitStillWorks) {
    Panel p;
    p.h.run(p.h.model->refresh());
    async::spawn(p.h.main, p.h.model->setMicrophoneMuted(true, PrivacyActionSource::menu()));
    p.h.settleExcept(p.h.userInitiated);
    p.show();
    p.click("cameraTile");
    p.click("restoreButton");
    p.h.settleExcept(p.h.userInitiated);
    EXPECT_EQ(p.h.client->count(ServiceCall::hold), 0);
    p.click("quitButton");
    EXPECT_EQ(p.quits, 1);
}

// A keyboard or screen reader user presses the tile and stays on it: while the model works its action
// is off but it keeps the focus, a second press does nothing, and the focused control then reads as
// the tile's new title (the end-to-end scenario ScreenReader hears it change).
TEST_F(MenuBarContentViewTest, TheKeyboardPressesATileAndStaysOnIt) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        Panel p;
        p.h.run(p.h.model->refresh());
        auto& view = p.show();
        QApplication::setActiveWindow(p.window.get());
        auto* camera = part<GlassToggleRow>(view, "cameraTile");
        camera->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(camera->hasFocus());

        QTest::keyClick(camera, key);
        p.h.settleExcept(p.h.userInitiated);
        QApplication::processEvents();
        ASSERT_TRUE(p.presenter->status().isBusy);
        EXPECT_FALSE(isActionEnabled(*camera));
        EXPECT_EQ(QApplication::focusWidget(), camera);
        QTest::keyClick(camera, key);  // busy: nothing

        p.settle();
        EXPECT_EQ(p.h.client->controlCalls(), std::vector<ServiceCall>{ServiceCall::hold});
        EXPECT_EQ(QApplication::focusWidget(), camera);
        EXPECT_TRUE(isActionEnabled(*camera));
        EXPECT_EQ(QAccessible::queryAccessibleInterface(camera)->text(QAccessible::Name), "Turn Camera Privacy Off");
    }
}

// The restore button goes away once it has given everything back. The keyboard or screen reader user
// who pressed it lands on the tile of what was held (the microphone's when only it was muted), never
// on Quit, where the next Space would quit; that Space presses the tile instead.
TEST_F(MenuBarContentViewTest, RestoreLeavesTheFocusOnTheTileOfWhatWasHeld) {
    enum class Press { space, returnKey, reader };
    const struct {
        const char* name;
        HoldState held;
        const char* tile;
    } cases[] = {
        {"camera", ModelHarness::heldState(), "cameraTile"},
        {"camera and microphone", ModelHarness::heldState(true), "cameraTile"},
        {"microphone", ModelHarness::mutedState(), "microphoneTile"},
    };
    for (const auto& c : cases) {
        for (const Press how : {Press::space, Press::returnKey, Press::reader}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(static_cast<int>(how));
            Panel p;
            p.h.adopt(c.held);
            auto& view = p.show();
            QApplication::setActiveWindow(p.window.get());
            auto* restore = part<GlassButton>(view, "restoreButton");
            auto* tile = part<GlassToggleRow>(view, c.tile);
            restore->setFocus(how == Press::reader ? Qt::OtherFocusReason : Qt::TabFocusReason);
            ASSERT_TRUE(restore->hasFocus());

            if (how == Press::reader) {
                QSignalSpy pressed(restore, &QAbstractButton::clicked);
                QAccessible::queryAccessibleInterface(restore)->actionInterface()->doAction(
                    QAccessibleActionInterface::pressAction());
                QTRY_COMPARE_WITH_TIMEOUT(pressed.size(), 1, 2000);
            } else {
                QTest::keyClick(restore, how == Press::space ? Qt::Key_Space : Qt::Key_Return);
            }
            p.settle();
            ASSERT_EQ(p.h.client->count(ServiceCall::restoreAll), 1);
            ASSERT_FALSE(restore->isVisible());
            EXPECT_EQ(QApplication::focusWidget(), tile);
            // The ring follows a keyboard user, not a reader's press.
            EXPECT_EQ(tile->hasKeyboardFocus(), how != Press::reader);

            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            p.settle();
            EXPECT_EQ(p.quits, 0);
            EXPECT_TRUE(p.presenter->status().isAnyProtectionEnabled) << "Space pressed the tile";
        }
    }
}

// The bottom row reads as it is seen: the message, then Quit beside it; the icon buttons are named
// by their help text, with no description saying it again.
TEST_F(MenuBarContentViewTest, TheBottomRowReadsTheMessageBeforeQuit) {
    installAccessibility();
    Panel p;
    p.h.adopt(ModelHarness::mutedState());
    auto& view = p.show();
    ASSERT_FALSE(part<QLabel>(view, "message")->text().isEmpty());
    QAccessibleInterface* bottom = QAccessible::queryAccessibleInterface(part<QWidget>(view, "bottomRow"));
    ASSERT_EQ(bottom->childCount(), 2);
    EXPECT_EQ(bottom->child(0)->object(), part<QWidget>(view, "message"));
    EXPECT_EQ(bottom->child(1)->object(), part<QWidget>(view, "quitButton"));
    QAccessibleInterface* refresh = QAccessible::queryAccessibleInterface(part<QWidget>(view, "refreshButton"));
    EXPECT_EQ(refresh->text(QAccessible::Name), "Refresh");
    EXPECT_EQ(refresh->text(QAccessible::Description), "");
}

// However the panel was left, it opens on its first control.
TEST_F(MenuBarContentViewTest, ThePanelOpensOnItsFirstControl) {
    Panel p;
    p.h.run(p.h.model->refresh());
    auto& view = p.show();
    QApplication::setActiveWindow(p.window.get());
    EXPECT_EQ(QApplication::focusWidget(), part<QWidget>(view, "cameraTile"));
    part<QWidget>(view, "quitButton")->setFocus(Qt::TabFocusReason);
    p.window->hide();
    p.window->show();
    QApplication::setActiveWindow(p.window.get());
    EXPECT_EQ(QApplication::focusWidget(), part<QWidget>(view, "cameraTile"));
    // Handed the focus on opening: no ring until the keyboard moves.
    EXPECT_FALSE(part<GlassToggleRow>(view, "cameraTile")->hasKeyboardFocus());
}

// The hero keeps room for a two-line title and detail, the camera tile for a two-line detail
// ("Install the local service. Administrator approval is required." takes two lines where "Pause
// camera access." takes one): whatever the state says, the tiles keep their place and the panel its
// height, measured from its renders; only the restore button, where a state shows it, adds its own
// height. The renders, side by side: build/screenshots/ui/menu_panel_heights.png.
TEST_F(MenuBarContentViewTest, ThePanelKeepsItsHeightAndTheTilesTheirPlaceAcrossStates) {
    auto refreshWith = [](auto change) {
        return [change](ModelHarness& h) {
            change(h);
            h.run(h.model->refresh());
        };
    };
    const std::vector<std::pair<const char*, std::function<void(ModelHarness&)>>> states = {
        {"ready", [](ModelHarness& h) { h.run(h.model->refresh()); }},
        {"setup needed", refreshWith([](ModelHarness& h) {
             h.installer->setStatus(FakeProtectionServiceInstaller::absent());
             h.client->setInstalled(false);
         })},
        {"busy",
         [](ModelHarness& h) {
             h.run(h.model->refresh());
             async::spawn(h.main, h.model->setMicrophoneMuted(true, PrivacyActionSource::menu()));
             h.settleExcept(h.userInitiated);
         }},
        {"mic muted", [](ModelHarness& h) { h.adopt(ModelHarness::mutedState()); }},
        {"held", [](ModelHarness& h) { h.adopt(ModelHarness::heldState()); }},
        {"held and muted", [](ModelHarness& h) { h.adopt(ModelHarness::heldState(true)); }},
        {"recovery needed", refreshWith([](ModelHarness& h) {
             h.adopt(ModelHarness::heldState());
             h.client->setReachable(false);
         })},
        {"unauthorized copy", refreshWith([](ModelHarness& h) {
             h.setAssessment(unauthorizedAssessment());
             h.client->setReachable(false);
         })},
        {"disabled", refreshWith([](ModelHarness& h) {
             auto status = FakeProtectionServiceInstaller::healthy();
             status.launchdDisabled = true;
             h.installer->setStatus(status);
         })},
    };
    std::optional<int> cameraTop, microphoneTop, height, heightWithRestore, restoreRoom;
    QImage sheet;
    for (const auto& [name, arrange] : states) {
        SCOPED_TRACE(name);
        Panel p;
        arrange(p.h);
        auto& view = p.show();
        const int camera = part<QWidget>(view, "cameraTile")->y();
        EXPECT_EQ(camera, cameraTop.value_or(camera));
        cameraTop = camera;
        const int microphone = part<QWidget>(view, "microphoneTile")->y();
        EXPECT_EQ(microphone, microphoneTop.value_or(microphone));
        microphoneTop = microphone;

        const QImage image = render(view);
        auto* restore = part<QWidget>(view, "restoreButton");
        std::optional<int>& same = restore->isVisible() ? heightWithRestore : height;
        EXPECT_EQ(image.height(), same.value_or(image.height()));
        same = image.height();
        if (restore->isVisible()) restoreRoom = restore->height() + 12;

        QImage grown(sheet.width() + image.width(), std::max(sheet.height(), image.height()), image.format());
        grown.fill(Qt::transparent);
        QPainter painter(&grown);
        painter.drawImage(0, 0, sheet);
        painter.drawImage(sheet.width(), 0, image);
        painter.end();
        sheet = grown;
    }
    ASSERT_TRUE(height && heightWithRestore && restoreRoom);
    EXPECT_EQ(*heightWithRestore, *height + *restoreRoom);
    saveRender(sheet, QStringLiteral("menu_panel_heights"));
}

TEST_F(MenuBarContentViewTest, TheFeatureStatusLineAndTheMessage) {
    Panel p;
    auto& view = p.show();
    auto* status = part<QLabel>(view, "featureStatus");
    p.bridge.setMenuStatusText(std::string());
    EXPECT_TRUE(status->isVisible());  // present though empty: its line stays
    EXPECT_GT(status->height(), 0);
    p.bridge.setMenuStatusText("Automation active: Zoom");
    EXPECT_EQ(status->text(), "Automation active: Zoom");
    p.bridge.setMenuStatusText(std::nullopt);
    EXPECT_FALSE(status->isVisible());

    p.h.model->setTransientMessage(std::string(400, 'x').replace(
        0, 200, std::string(40, 'w') + " " + std::string(40, 'w') + " " + std::string(40, 'w')));
    p.h.model->publishStatus(true);
    p.settle();
    auto* message = part<QLabel>(view, "message");
    EXPECT_LE(message->height(), 2 * QFontMetrics(captionFont()).lineSpacing());
}

}  // namespace
}  // namespace velunor::testing
