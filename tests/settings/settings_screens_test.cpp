// Every page of the settings window, light and dark, saved under <build>/screenshots/settings/ for a
// person to look at. The checks catch what a person would see first: a part cut off at the pane's
// edge, the selected row not standing out, text that does not stand out from the panel.
#include <QScrollArea>
#include <QScrollBar>
#include <cmath>

#include "tests/settings/settings_fixture.h"

namespace velunor::testing {

// Renders each listed settings screen in a light and a dark palette, saves every image, and checks
// layout, selection and contrast on what was drawn. The helper methods put the fixture's model,
// preferences or a shown view into the state a screen needs. Prepare hooks run before the view is
// built, so the new window reads that state from the start. After hooks act on the shown view,
// which is then laid out a second time. All sixteen renders share one fixture and its fakes, so
// each loop turn must undo what it leaves behind: a pending export is finished and the
// launch-at-login failure is cleared.
class SettingsScreensTest : public SettingsTest {
public:
    void hold() {
        // The refresh runs before the message is set and published, so the published status
        // carries both the held state and the message, and nextTurn lets it arrive before a view
        // is built.
        h.client->setDaemonState(ModelHarness::heldState());
        h.run(model.refresh());
        model.setTransientMessage("Camera privacy is on.");
        model.publishStatus(true);
        nextTurn();
    }
    void loseService() {
        // The refresh then meets an unreachable service, and the Protection page is built from
        // that outcome.
        h.client->setReachable(false);
        h.run(model.refresh());
        nextTurn();
    }
    void failLaunchAtLogin() {
        // The fake login item is armed to fail before launch at login is requested, so the
        // preference records a failure for the General page to show; the test loop resets it after
        // the render.
        loginItem->failure = "the autostart folder is not writable";
        preferences.setLaunchAtLogin(true);
    }
    void showUnauthorizedCopy(SettingsView& view) {
        // Starts from the presenter's current snapshots, marks them as an installed service with
        // an unauthorized copy, and passes them straight to the protection section without going
        // through the model.
        ProtectionStatusSnapshot status = presenter.status();
        status.presentationState = ProtectionPresentationState::degraded;
        status.protectionServiceDiagnostic = ProtectionServiceDiagnostic::unauthorizedAppCopy;
        status.isAnyProtectionEnabled = false;
        ProtectionTrustSnapshot trust = presenter.trust();
        trust.helperInstalled = true;
        trust.isAuthorizedAppCopy = false;
        part<ProtectionSettingsSection>(view, "protectionSection")
            ->present(status, trust, "This copy can't control the installed service. Use an authorized build.");
    }
    void exportOnce(SettingsView& view, bool finish) {
        // Opens the save panel, answers it with a path and runs the main queue so the export
        // starts. With finish false the export stays pending, so the render shows it in progress,
        // and the test loop completes it afterwards.
        auto* block = view.generalSection()->diagnostics();
        block->presentSavePanel();
        saveChooser.answer("/home/ana/Velunor-Diagnostics-20250131-091502.zip");
        h.runMain();
        if (!finish) return;
        exporter->succeed({"/home/ana/Velunor-Diagnostics-20250131-091502.zip", 2});
        h.runMain();
    }
};

namespace {

using Section = SettingsSectionID;

// One render target: a file-name stem, the section to select, and two optional hooks, each skipped
// when null.
struct Screen {
    const char* name;
    Section section;
    std::function<void(SettingsScreensTest&)> prepare;               // before the window is built
    std::function<void(SettingsScreensTest&, SettingsView&)> after;  // once it is up
};

}  // namespace

namespace {

// Each entry is rendered twice with a -light or -dark suffix, and the names become image file
// names, so they must stay distinct.
const Screen screens[] = {
    {"protection", Section::protection, [](SettingsScreensTest& t) { t.hold(); }, nullptr},
    {"protection-unreachable", Section::protection, [](SettingsScreensTest& t) { t.loseService(); }, nullptr},
    {"protection-mismatch", Section::protection, nullptr,
     [](SettingsScreensTest& t, SettingsView& view) { t.showUnauthorizedCopy(view); }},
    {"hotkeys", Section::hotkeys, nullptr, nullptr},
    {"automations", Section::automations, nullptr, nullptr},
    {"general", Section::general, [](SettingsScreensTest& t) { t.failLaunchAtLogin(); },
     [](SettingsScreensTest& t, SettingsView& view) { t.exportOnce(view, true); }},
    {"general-exporting", Section::general, nullptr,
     [](SettingsScreensTest& t, SettingsView& view) { t.exportOnce(view, false); }},
    {"updates", Section::updates, nullptr, nullptr},
};

// Whether a widget and every visible part inside it lie within the pane's visible width.
void expectWithinPane(const QWidget& page, const QWidget& viewport) {
    // Checks every descendant, not only direct children, by mapping its top-left corner into
    // viewport coordinates; in a 600-wide viewport a 200-wide part at x 400 ends at 599 and
    // passes, while one at x 401 ends at 600 and fails.
    for (const QWidget* widget : page.findChildren<QWidget*>()) {
        // Hidden parts are skipped because they take no room on screen; only horizontal bounds are
        // checked, since a tall page scrolls vertically inside the pane.
        if (!widget->isVisibleTo(&page)) continue;
        const QRect box(widget->mapTo(&viewport, QPoint(0, 0)), widget->size());
        EXPECT_LE(box.right(), viewport.width() - 1) << widget->objectName().toStdString();
        EXPECT_GE(box.left(), 0) << widget->objectName().toStdString();
    }
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        // Each channel, in 0..1, is linearised: small values are divided by 12.92 and the rest go
        // through the 2.4 power curve; the weighted sum then gives green the largest share.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter luminance always goes on top, so the ratio is at least 1 whatever the argument
    // order; white against black gives (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(SettingsScreensTest, EveryPageLightAndDark) {
    // The feature section is plugged in once, so the automations screen has a row to select in
    // every turn.
    plugInFeatureSection();
    for (const auto& screen : screens) {
        for (const bool dark : {false, true}) {
            const QString name = QString("%1-%2").arg(screen.name, dark ? "dark" : "light");
            SCOPED_TRACE(name.toStdString());
            // Runs before makeView so the new window is built from the prepared state.
            if (screen.prepare) screen.prepare(*this);
            auto view = makeView();
            view->setPalette(dark ? darkPalette() : lightPalette());
            view->setSelectedSection(screen.section);
            showAtWidth(*view, SettingsView::windowSize.width());
            if (screen.after) screen.after(*this, *view);
            // Lays the window out again so whatever the after hook changed is in place before the
            // render.
            showAtWidth(*view, SettingsView::windowSize.width());
            // Rendered at scale 2.0; every pixelAt check below samples this image, so the checks
            // read what was actually drawn.
            const QImage image = render(*view, 2.0);
            saveRender(image, name, "settings");

            auto* pane = part<QScrollArea>(*view, "settingsDetail");
            expectWithinPane(*view->detailPage(), *pane->viewport());

            // The selected row stands out from the panel beside it.
            SettingsSidebarRow* selected = nullptr;
            for (auto* row : view->findChildren<SettingsSidebarRow*>())
                if (row->isSelectedRow()) selected = row;
            ASSERT_NE(selected, nullptr);
            const QColor inRow = pixelAt(image, *view, *selected, QPointF(selected->width() - 4, 4));
            const QColor panel = pixelAt(image, *view, *selected, QPointF(selected->width() + 4, 4));
            EXPECT_FALSE(colorNear(inRow, panel, 3)) << "the selected row looks like the panel";

            // Secondary text keeps a readable contrast against the panel.
            const QColor secondary = ForegroundStyle::secondary().resolve(view->palette());
            // The secondary foreground is composited with over() onto the sampled panel before it
            // is measured, and it must reach at least 3:1 against that panel.
            EXPECT_GE(contrast(over(secondary, panel), panel), 3.0);
            // A link is small text: its strokes stand out 4.5:1 from the page behind it.
            for (const char* name : {"showInFinderButton", "cancelDiagnosticsButton"}) {
                auto* link = view->findChild<QWidget*>(QLatin1String(name));
                // Each link exists only on some screens, so an absent or hidden one is skipped.
                if (!link || !link->isVisible()) continue;
                // The pixel at (1,1) stands for the background behind the link's strokes.
                const QColor page = pixelAt(image, *view, *link, QPointF(1, 1));
                double strongest = 1;
                // At scale 2 a step of half a logical point is one image pixel, and the 0.25
                // offset lands inside each pixel; only the highest contrast found is kept, since
                // antialiased text has few full-strength pixels.
                for (qreal y = 0.25; y < link->height(); y += 0.5)
                    for (qreal x = 0.25; x < link->width(); x += 0.5)
                        strongest = std::max(strongest, contrast(pixelAt(image, *view, *link, QPointF(x, y)), page));
                EXPECT_GE(strongest, 4.5) << name;
            }
            // The general-exporting screen leaves an export pending; finishing it here keeps it
            // from carrying into the next render.
            if (exporter->pending) {
                exporter->succeed({"/home/ana/Velunor-Diagnostics-20250131-091502.zip", 0});
                h.runMain();
            }
            // Clears the failure armed by the general screen's prepare hook, so later renders
            // start without it.
            loginItem->failure.reset();
        }
    }
}

}  // namespace
}  // namespace velunor::testing
