// The Protection, General and Updates pages: what they show for each state of the model, the
// preferences and the update configuration, and what their controls do.
#include <QAccessible>
#include <QCheckBox>
#include <QTest>

#include "app/ui/accessibility.h"
#include "tests/settings/settings_fixture.h"

namespace velunor::testing {
namespace {

using State = ProtectionPresentationState;
using Diagnostic = ProtectionServiceDiagnostic;

// Tests the Protection, General and Updates settings pages, mostly as tables of inputs paired with
// the widget states expected from them. Some Protection tests hand snapshots straight to
// ProtectionSettingsSection::present. Others drive the model through the fixture's harness and let
// its publications reach the page on the next turn. The General tests vary the bundle info, the
// preferences and the fake login item, and the Updates tests vary the update configuration and the
// fake updater. Every check finds a part by its object name and reads its text, visibility or
// enablement.
class ProtectionSectionTest : public SettingsTest {
protected:
    // Built from the fixture's environment, so model publications reach it too, as the end of the
    // message-line test shows.
    ProtectionSettingsSection section{environment()};
};

// No model is involved here: each row sets both snapshots by hand and checks the status text, the
// notice, the main action's title and enablement, and whether Restore and Remove show.
TEST_F(ProtectionSectionTest, InstallFlagsDecideTheStatusTheNoticeAndTheButtons) {
    struct Row {
        const char* name;
        // inputs
        bool installed;  // trust: executable and job file
        bool authorized;
        State state;
        Diagnostic diagnostic;
        // These go into the status snapshot as helperBinaryInstalled, helperPlistInstalled and
        // helperSourceBinaryAvailable.
        bool binary, plist, source, anyEnabled, busy;
        const char* actionTitle;
        // what the page shows
        const char* status;
        // restore and remove say whether those buttons are visible; whether they take a press
        // follows busy alone.
        bool notice, actionEnabled, restore, remove;
    };
    // Across the rows, Remove shows whenever the job file is present, Restore is hidden only in
    // the two not-set-up rows and the ready row with nothing enabled, the notice shows only for
    // the unauthorized copy, and the action is disabled only without an embedded daemon or while
    // busy.
    const Row rows[] = {
        {.name = "nothing installed",
         .installed = false,
         .authorized = true,
         .state = State::setupNeeded,
         .diagnostic = Diagnostic::setupNeeded,
         .binary = false,
         .plist = false,
         .source = true,
         .anyEnabled = false,
         .busy = false,
         .actionTitle = "Set Up Protection",
         .status = "Not set up",
         .notice = false,
         .actionEnabled = true,
         .restore = false,
         .remove = false},
        {.name = "only the job file left",
         .installed = false,
         .authorized = true,
         .state = State::setupNeeded,
         .diagnostic = Diagnostic::setupNeeded,
         .binary = false,
         .plist = true,
         .source = true,
         .anyEnabled = false,
         .busy = false,
         .actionTitle = "Set Up Protection",
         .status = "Not set up",
         .notice = false,
         .actionEnabled = true,
         .restore = false,
         .remove = true},
        {.name = "installed, this copy not authorized",
         .installed = true,
         .authorized = false,
         .state = State::degraded,
         .diagnostic = Diagnostic::unauthorizedAppCopy,
         .binary = true,
         .plist = true,
         .source = true,
         .anyEnabled = false,
         .busy = false,
         .actionTitle = "Repair Protection",
         .status = "Unauthorized copy",
         .notice = true,
         .actionEnabled = true,
         .restore = true,
         .remove = true},
        {.name = "no embedded daemon",
         .installed = true,
         .authorized = true,
         .state = State::degraded,
         .diagnostic = Diagnostic::appCopyIncomplete,
         .binary = true,
         .plist = true,
         .source = false,
         .anyEnabled = false,
         .busy = false,
         .actionTitle = "Repair Protection",
         .status = "App copy incomplete",
         .notice = false,
         .actionEnabled = false,
         .restore = true,
         .remove = true},
        {.name = "ready",
         .installed = true,
         .authorized = true,
         .state = State::ready,
         .diagnostic = Diagnostic::ready,
         .binary = true,
         .plist = true,
         .source = true,
         .anyEnabled = false,
         .busy = false,
         .actionTitle = "Repair Protection",
         .status = "Active",
         .notice = false,
         .actionEnabled = true,
         .restore = false,
         .remove = true},
        {.name = "protecting",
         .installed = true,
         .authorized = true,
         .state = State::activeProtection,
         .diagnostic = Diagnostic::ready,
         .binary = true,
         .plist = true,
         .source = true,
         .anyEnabled = true,
         .busy = false,
         .actionTitle = "Repair Protection",
         .status = "Active",
         .notice = false,
         .actionEnabled = true,
         .restore = true,
         .remove = true},
        // Installed yet not usable: never "Active".
        {.name = "unreachable",
         .installed = true,
         .authorized = true,
         .state = State::degraded,
         .diagnostic = Diagnostic::helperUnavailable,
         .binary = true,
         .plist = true,
         .source = true,
         .anyEnabled = false,
         .busy = false,
         .actionTitle = "Repair Protection",
         .status = "Not responding",
         .notice = false,
         .actionEnabled = true,
         .restore = true,
         .remove = true},
        {.name = "disabled in launchd",
         .installed = true,
         .authorized = true,
         .state = State::degraded,
         .diagnostic = Diagnostic::launchdStopped,
         .binary = true,
         .plist = true,
         .source = true,
         .anyEnabled = false,
         .busy = false,
         .actionTitle = "Repair Protection",
         .status = "Disabled",
         .notice = false,
         .actionEnabled = true,
         .restore = true,
         .remove = true},
        {.name = "holding without control",
         .installed = true,
         .authorized = true,
         .state = State::recoveryNeeded,
         .diagnostic = Diagnostic::helperUnavailable,
         .binary = true,
         .plist = true,
         .source = true,
         .anyEnabled = true,
         .busy = false,
         .actionTitle = "Repair Protection",
         .status = "Recovery needed",
         .notice = false,
         .actionEnabled = true,
         .restore = true,
         .remove = true},
        {.name = "busy",
         .installed = true,
         .authorized = true,
         .state = State::ready,
         .diagnostic = Diagnostic::ready,
         .binary = true,
         .plist = true,
         .source = true,
         .anyEnabled = true,
         .busy = true,
         .actionTitle = "Repair Protection",
         .status = "Active",
         .notice = false,
         .actionEnabled = false,
         .restore = true,
         .remove = true},
    };
    // All rows share one section, so each present call must overwrite everything the previous row
    // showed; a stale notice or button would fail the next row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProtectionStatusSnapshot status;
        status.presentationState = row.state;
        status.protectionServiceDiagnostic = row.diagnostic;
        status.protectionActionTitle = row.actionTitle;
        status.isBusy = row.busy;
        status.isAnyProtectionEnabled = row.anyEnabled;
        status.helperSourceBinaryAvailable = row.source;
        status.helperBinaryInstalled = row.binary;
        status.helperPlistInstalled = row.plist;
        ProtectionTrustSnapshot trust;
        trust.helperInstalled = row.installed;
        trust.isAuthorizedAppCopy = row.authorized;
        // "Ready." is the untouched start message, so the message line stays hidden for every row.
        section.present(status, trust, "Ready.");

        EXPECT_EQ(textOf(*part(section, "protectionStatus"), "value"), row.status);
        EXPECT_EQ(shows(section, "appMismatchNotice"), row.notice);
        auto* action = part<GlassButton>(section, "protectionActionButton");
        EXPECT_EQ(action->text(), row.actionTitle);
        // The main action is visible in every row; only its title and enablement vary.
        EXPECT_TRUE(action->isVisibleTo(&section));
        // Busy, the actions take no press but stay focusable.
        EXPECT_EQ(action->isEnabled() && action->actionEnabled(), row.actionEnabled);
        EXPECT_EQ(shows(section, "restoreAllButton"), row.restore);
        EXPECT_EQ(shows(section, "removeServiceButton"), row.remove);
        for (const char* name : {"restoreAllButton", "removeServiceButton"}) {
            // Restore and Remove stay enabled as widgets in every row, so focus can rest on them;
            // only their actionEnabled follows busy.
            EXPECT_TRUE(part(section, name)->isEnabled());
            EXPECT_EQ(part<GlassButton>(section, name)->actionEnabled(), !row.busy);
        }
    }
}

// The keyboard stays in the page's actions while one runs and when the pressed one goes: Repair on
// itself, Restore (gone once nothing is held) on its neighbour, never on the sidebar.
TEST_F(SettingsTest, TheKeyboardStaysOnTheProtectionPagesActions) {
    // The test starts with something held, so Restore is shown.
    h.client->setDaemonState(ModelHarness::heldState());
    h.run(model.refresh());
    nextTurn();
    auto view = makeView();
    view->show();
    view->activateWindow();
    // Focus and key clicks reach the buttons only once the window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Order matters: the Restore case must run first, while something is held, because its success
    // clears the hold and hides Restore, so focus must move to the main action; the main action
    // stays after its own press and keeps focus.
    const struct {
        const char* pressed;
        const char* focused;
    } cases[] = {
        {"restoreAllButton", "protectionActionButton"},
        {"protectionActionButton", "protectionActionButton"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pressed);
        auto* pressed = part<GlassButton>(*view->detailPage(), c.pressed);
        ASSERT_TRUE(pressed->isVisible());
        pressed->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pressed, Qt::Key_Return);
        h.runMain();  // started: the model is busy
        nextTurn();
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        // Right after the press the operation is running, and the pressed button still holds
        // focus.
        EXPECT_EQ(QApplication::focusWidget()->objectName(), c.pressed);
        // Once the operation finishes the pressed button may be hidden, and focus must then be on
        // the expected control rather than null.
        settle();
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), c.focused);
        // Reached by the keyboard, so the ring shows where it went.
        EXPECT_TRUE(part<GlassButton>(*view->detailPage(), c.focused)->hasKeyboardFocus());
    }
    // Restore released the hold, and the single Repair press ran exactly one install.
    EXPECT_FALSE(model.isHolding());
    EXPECT_EQ(h.installer->installs(), 1);
}

TEST_F(ProtectionSectionTest, TheMessageLineShowsEveryOutcomeButTheUntouchedStart) {
    // "Ready." with its period is the untouched start and stays hidden; any other text, even
    // "Ready" without the period, is shown verbatim.
    const std::pair<std::string, bool> rows[] = {
        {"Ready.", false},
        {"Ready", true},
        {"Refreshed.", true},
        {"Could not mute mic.", true},
    };
    for (const auto& [message, shown] : rows) {
        SCOPED_TRACE(message);
        section.present(presenter.status(), presenter.trust(), message);
        EXPECT_EQ(shows(section, "protectionMessage"), shown);
        if (shown) {
            EXPECT_EQ(textOf(section, "protectionMessage").toStdString(), message);
        }
    }
    // What the model publishes reaches the line on the next turn.
    model.setTransientMessage("Access restored.");
    model.publishStatus(true);
    nextTurn();
    EXPECT_EQ(textOf(section, "protectionMessage"), "Access restored.");
}

TEST_F(ProtectionSectionTest, EachButtonStartsItsOperation) {
    h.client->setDaemonState(ModelHarness::heldState());
    h.run(model.refresh());
    nextTurn();
    // The held state from the refresh is what makes Restore appear.
    ASSERT_TRUE(shows(section, "restoreAllButton"));
    part<GlassButton>(section, "restoreAllButton")->click();
    EXPECT_TRUE(model.isHolding());  // the handler only started it
    settle();
    EXPECT_FALSE(model.isHolding());

    // Remove runs one uninstall, after which the page reads Not set up and Remove hides, since
    // nothing is left installed.
    part<GlassButton>(section, "removeServiceButton")->click();
    settle();
    EXPECT_EQ(h.installer->uninstalls(), 1);
    EXPECT_EQ(textOf(*part(section, "protectionStatus"), "value"), "Not set up");
    EXPECT_FALSE(shows(section, "removeServiceButton"));

    // From the not-set-up state the main action runs one install.
    part<GlassButton>(section, "protectionActionButton")->click();
    settle();
    EXPECT_EQ(h.installer->installs(), 1);
}

class GeneralSectionTest : public SettingsTest {};

TEST_F(GeneralSectionTest, VersionLabel) {
    struct Row {
        std::map<std::string, std::string> info;
        std::optional<std::string> label;
    };
    // The label is the short version, followed by the build in parentheses only when the two
    // differ; without a short version there is no label, and the page then has no version row at
    // all.
    const Row rows[] = {
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "1.4"}}, "1.4"},
        {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "212"}}, "1.4 (212)"},
        {{{"CFBundleShortVersionString", "1.4"}}, "1.4"},
        {{{"CFBundleVersion", "212"}}, std::nullopt},
    };
    for (const auto& row : rows) {
        // The section reads the fixture's info when it is built, so a fresh section is made for
        // each row after the info is set.
        info = infoOf(row.info);
        EXPECT_EQ(appVersionLabel(info), row.label);
        GeneralSettingsSection section(environment());
        const bool hasRow = section.findChild<QWidget*>("versionRow") != nullptr;
        EXPECT_EQ(hasRow, row.label.has_value());
        if (row.label) {
            EXPECT_EQ(textOf(*part(section, "versionRow"), "value").toStdString(), *row.label);
        }
    }
}

TEST_F(GeneralSectionTest, LaunchAtLoginFollowsThePreferenceAndShowsWhyItDidNotTakeEffect) {
    GeneralSettingsSection section(environment());
    auto* toggle = part<QCheckBox>(section, "launchAtLoginToggle");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(shows(section, "launchAtLoginFailure"));

    // The first click turns the preference on and registers the login item once.
    toggle->click();
    EXPECT_TRUE(preferences.launchAtLogin());
    EXPECT_EQ(loginItem->registrations, 1);
    EXPECT_FALSE(shows(section, "launchAtLoginFailure"));

    loginItem->failure = "the autostart folder is not writable";
    // This click turns it off while the fake login item is set to fail; the failure line shows the
    // text held in preferences.launchAtLoginFailure.
    toggle->click();
    EXPECT_FALSE(preferences.launchAtLogin());
    EXPECT_FALSE(toggle->isChecked());  // the user's choice stands
    EXPECT_TRUE(shows(section, "launchAtLoginFailure"));
    EXPECT_EQ(textOf(section, "launchAtLoginFailure").toStdString(), *preferences.launchAtLoginFailure());

    loginItem->failure.reset();
    preferences.setLaunchAtLogin(true);  // set elsewhere: the box follows
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(shows(section, "launchAtLoginFailure"));
    EXPECT_EQ(loginItem->registrations, 2);  // the box moving sets nothing again
}

// A screen reader's action on a control (a check box's Toggle, a button's Press) applies it as a click
// does: the same path from the control to the preference or the updater.
TEST_F(GeneralSectionTest, TheAccessibleActionAppliesAsAClickDoes) {
    installAccessibility();
    setUpdates({usableFeed, usableKey}, true);
    GeneralSettingsSection general(environment());
    UpdatesSettingsSection updatesPage(environment());
    const struct {
        const char* control;
        QWidget* page;
        QString action;
        std::function<bool()> applied;
    } cases[] = {
        {"launchAtLoginToggle", &general, QAccessibleActionInterface::toggleAction(),
         [&] { return preferences.launchAtLogin() && loginItem->registrations == 1; }},
        {"checkForUpdatesButton", &updatesPage, QAccessibleActionInterface::pressAction(),
         [&] { return updater->checks == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        c.page->show();
        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(part(*c.page, c.control));
        ASSERT_NE(read, nullptr);
        ASSERT_NE(read->actionInterface(), nullptr);
        ASSERT_TRUE(read->actionInterface()->actionNames().contains(c.action));
        // applied() must be false before the action, so a pass shows that the action did the work
        // and not leftover state.
        ASSERT_FALSE(c.applied());
        read->actionInterface()->doAction(c.action);
        // The action may apply asynchronously, so the check polls for up to 2000 ms.
        EXPECT_TRUE(QTest::qWaitFor(c.applied, 2000));
    }
    EXPECT_TRUE(part<QCheckBox>(general, "launchAtLoginToggle")->isChecked());
}

class UpdatesSectionTest : public SettingsTest {};

// Each row sets a configuration and an optional limitation, checks automaticUpdatesStatus
// directly, then checks the row a freshly built section shows; an unusable feed or key, or any
// limitation even with a usable configuration, turns the row Off.
TEST_F(UpdatesSectionTest, TheRowExplainsTheConfiguration) {
    const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    struct Row {
        const char* name;
        AppUpdateConfiguration configuration;
        std::optional<std::string> limitation;
        AutomaticUpdatesStatus status;
    };
    const Row rows[] = {
        {"usable", {usableFeed, usableKey}, std::nullopt, {"On", "Velunor can check for new versions."}},
        {"plain HTTP feed",
         {"http://updates.velunor.app/appcast.xml", usableKey},
         std::nullopt,
         {"Off", "Updates need a secure HTTPS address."}},
        {"31-byte key", {usableFeed, key31}, std::nullopt, {"Off", "Not set up in this build."}},
        {"placeholder feed", {"$(SU_FEED_URL)", usableKey}, std::nullopt, {"Off", "Not set up in this build."}},
        {"no feed", {std::nullopt, usableKey}, std::nullopt, {"Off", "Not set up in this build."}},
        {"usable, but this build cannot update itself",
         {usableFeed, usableKey},
         NonDownloadingUpdater::limitationText,
         {"Off", NonDownloadingUpdater::limitationText}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setUpdates(row.configuration, false, row.limitation);
        EXPECT_EQ(automaticUpdatesStatus(row.configuration, updates->updaterController()), row.status);
        // A new section for each row, built after setUpdates, so it reads the current
        // configuration.
        UpdatesSettingsSection section(environment());
        EXPECT_EQ(textOf(*part(section, "automaticUpdatesRow"), "value").toStdString(), row.status.value);
        EXPECT_EQ(textOf(*part(section, "automaticUpdatesRow"), "detail").toStdString(), row.status.detail);
    }
}

TEST_F(UpdatesSectionTest, CheckForUpdatesFollowsWhetherTheUpdaterCanCheck) {
    UpdatesSettingsSection section(environment());
    auto* check = part<GlassButton>(section, "checkForUpdatesButton");
    // The button starts disabled until the fake updater reports that it can check.
    EXPECT_FALSE(check->isEnabled());
    updater->change(true);
    // The updater's change reaches the button only on the next turn.
    nextTurn();
    ASSERT_TRUE(check->isEnabled());
    QTest::mouseClick(check, Qt::LeftButton);
    // One click gives exactly one check.
    EXPECT_EQ(updater->checks, 1);
    updater->change(false);
    nextTurn();
    EXPECT_FALSE(check->isEnabled());

    setUpdates({"$(SU_FEED_URL)", usableKey}, true);  // unusable: no updater at all
    UpdatesSettingsSection off(environment());
    EXPECT_FALSE(part(off, "checkForUpdatesButton")->isEnabled());
}

}  // namespace
}  // namespace velunor::testing
