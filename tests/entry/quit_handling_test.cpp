#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/entry/session_end.h"
#include "app/entry/termination_signals.h"
#include "platform/desktop/process_workspace.h"
#include "tests/entry/application_fixture.h"
#include "tests/support/stalled_bundle_source.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;
using testing::ApplicationFixture;
using testing::ModelHarness;
using testing::ServiceCall;
using Decision = QuitCoordinator::Decision;

// The application after its bootstrap, holding what the daemon reports.
struct LaunchedApplication : ApplicationFixture {
    explicit LaunchedApplication(std::optional<HoldState> state) {
        build();
        app->applicationDidFinishLaunching();
        h.settle();
        if (state) h.adopt(*state);
    }
    QuitCoordinator& quit() { return app->quitCoordinator(); }
};

HoldState heldWithoutHoldingMode() {
    auto state = ModelHarness::heldState();
    state.mode = "idle";  // only the held targets count
    return state;
}

TEST(QuitHandling, ExitsAtOnceOrAfterTheRestore) {
    struct Row {
        std::string name;
        std::optional<HoldState> state;
        Decision decision;
        int restores;
    };
    const std::vector<Row> rows = {
        {"nothing held", HoldState::idle(), Decision::exitNow, 0},
        {"microphone muted", ModelHarness::mutedState(), Decision::restoreThenExit, 1},
        {"camera held and muted", ModelHarness::heldState(true), Decision::restoreThenExit, 1},
        {"targets held, mode not holding", heldWithoutHoldingMode(), Decision::restoreThenExit, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LaunchedApplication f(row.state);
        EXPECT_EQ(f.quit().requestQuit(), row.decision);
        if (row.decision == Decision::restoreThenExit) {
            EXPECT_TRUE(f.exits.empty());  // not before the restore
            f.h.settle();
        }
        EXPECT_EQ(f.exits, std::vector<int>{0});
        EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), row.restores);
        EXPECT_TRUE(f.app->model()->holdState().heldTargets.empty());
        EXPECT_FALSE(f.app->model()->holdState().micMuted);
    }
}

TEST(QuitHandling, BeforeTheBootstrapExitsAtOnce) {
    ApplicationFixture f;
    f.build();
    f.h.client->setDaemonState(ModelHarness::mutedState());
    EXPECT_EQ(f.app->quitCoordinator().requestQuit(), Decision::exitNow);
    EXPECT_EQ(f.exits, std::vector<int>{0});
    EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), 0);
}

TEST(QuitHandling, ARestoreThatHangsEndsAtItsBoundAndTheQuitGoesOn) {
    LaunchedApplication f(ModelHarness::heldState(true));
    EXPECT_EQ(f.quit().requestQuit(), Decision::restoreThenExit);
    f.h.advance(2900ms, &f.h.userInitiated);  // the daemon never answers
    EXPECT_TRUE(f.exits.empty());
    f.h.advance(100ms, &f.h.userInitiated);
    EXPECT_EQ(f.exits, std::vector<int>{0});
    EXPECT_EQ(f.app->model()->holdState().mode, "idle");
}

// A running application's Info.plist that takes for ever to read: the launch goes on, and a quit still
// gives everything back and ends, without waiting on the read.
TEST(QuitHandling, AWorkspaceReadThatNeverEndsHoldsUpNeitherTheLaunchNorTheQuit) {
    auto read = std::make_shared<testing::StalledRead>();
    {
        testing::Watchdog watchdog(std::chrono::seconds(10), [read] { read->release(); });
        ApplicationFixture f;
        f.workspace = std::make_shared<desktop::ProcessWorkspace>(
            [&f](std::function<void()> work) { f.h.main.post(std::move(work)); }, std::chrono::milliseconds(1),
            testing::StalledRead::source(read));
        f.build();
        f.app->applicationDidFinishLaunching();  // the start's look at the running applications
        f.h.settle();
        ASSERT_TRUE(read->waitUntilEntered());
        f.h.adopt(ModelHarness::mutedState());
        EXPECT_EQ(f.app->quitCoordinator().requestQuit(), Decision::restoreThenExit);
        f.h.settle();
        EXPECT_EQ(f.exits, std::vector<int>{0});
        EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), 1);
        EXPECT_FALSE(f.app->model()->holdState().micMuted);
        f.app.reset();  // what the event loop's end does in the application
        EXPECT_FALSE(watchdog.done()) << "waited on another program's file";
    }
    read->release();
    EXPECT_TRUE(read->waitUntilSourceGone());
}

TEST(QuitHandling, ASecondRequestWhileOneIsPendingIsIgnored) {
    LaunchedApplication f(ModelHarness::mutedState());
    EXPECT_EQ(f.quit().requestQuit(), Decision::restoreThenExit);
    EXPECT_EQ(f.quit().requestQuit(), Decision::ignored);
    f.h.settle();
    EXPECT_EQ(f.quit().requestQuit(), Decision::ignored);
    EXPECT_EQ(f.exits, std::vector<int>{0});
    EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), 1);
}

TEST(QuitHandling, AnExitFromElsewhereWaitsForTheRestore) {
    struct Row {
        std::string name;
        std::optional<HoldState> state;
        bool answers;  // the daemon answers the restore
        int restores;  // answered restore requests
    };
    const std::vector<Row> rows = {
        {"nothing held", HoldState::idle(), true, 0},
        {"muted", ModelHarness::mutedState(), true, 1},
        {"muted, the daemon silent", ModelHarness::mutedState(), false, 0},  // asked, never answered
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LaunchedApplication f(row.state);
        // While the loop runs inside finishBeforeExit, time passes and the queues run.
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout,
                         [&] { f.h.advance(250ms, row.answers ? nullptr : &f.h.userInitiated); });
        pump.start(0);
        const auto before = f.h.clock.now();
        f.quit().finishBeforeExit();
        pump.stop();
        EXPECT_LE(f.h.clock.now() - before, 3250ms);
        EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), row.restores);
        EXPECT_EQ(f.app->model()->holdState().mode, "idle");
        EXPECT_TRUE(f.exits.empty());  // the loop is ending already
        EXPECT_EQ(f.quit().requestQuit(), Decision::ignored);
    }
}

// Qt asks for the session's data when the session is saved and when a logout starts that may
// still be cancelled; only the session manager's last word, which Qt turns into a quit of the
// event loop, ends the application.
TEST(SessionEnd, ASaveOfTheSessionLeavesTheApplicationRunningItsEndGivesEverythingBack) {
    LaunchedApplication f(ModelHarness::heldState(true));
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    auto* manager = application->findChild<QSessionManager*>();
    ASSERT_NE(manager, nullptr) << "Qt made no session manager";
    SessionEnd sessionEnd(*application, f.quit());

    // What QGuiApplication sends for a save.
    emit application->commitDataRequest(*manager);
    emit application->saveStateRequest(*manager);
    f.h.settle();
    EXPECT_FALSE(f.quit().isQuitting());
    EXPECT_TRUE(f.exits.empty());
    EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), 0);
    EXPECT_FALSE(f.app->model()->holdState().heldTargets.empty());

    // The session's end: the quit event Qt sends from inside the loop when the session manager says
    // the session is over.
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { f.h.advance(250ms); });
    pump.start(0);
    QTimer::singleShot(0, application, [application] {
        QEvent sessionOver(QEvent::Quit);
        QCoreApplication::sendEvent(application, &sessionOver);
    });
    QCoreApplication::exec();
    pump.stop();
    EXPECT_TRUE(f.quit().isQuitting());
    EXPECT_EQ(f.h.client->count(ServiceCall::restoreAll), 1);
    EXPECT_TRUE(f.app->model()->holdState().heldTargets.empty());
    EXPECT_FALSE(f.app->model()->holdState().micMuted);
}

TEST(TerminationSignals, SigtermAndSigintArriveAsEventsOfTheLoop) {
    TerminationSignals::block();
    TerminationSignals termination;
    ASSERT_TRUE(termination.isValid());
    std::vector<int> received;
    QObject::connect(&termination, &TerminationSignals::received, [&](int signal) { received.push_back(signal); });
    // Sent to this thread, which blocks them: they wait for the loop instead of ending the test.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    for (int turn = 0; turn < 100 && received.size() < 2; ++turn) QCoreApplication::processEvents();
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<int>{SIGINT, SIGTERM}));
}

}  // namespace
}  // namespace velunor
