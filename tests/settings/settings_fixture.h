// The settings window over a model driven by hand (tests/support/model_harness.h), real
// preferences on an in-memory store, a hand-driven updater and exporter, a save panel that answers
// when the test says, and a file manager that only records what it was asked to show.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/styled_label.h"
#include "app/diagnostics/diagnostics_app_snapshot.h"
#include "app/ui/settings_diagnostics.h"
#include "app/ui/settings_view.h"
#include "tests/diagnostics/diagnostics_test_support.h"
#include "tests/support/desktop_fakes.h"
#include "tests/support/model_harness.h"
#include "tests/support/update_fakes.h"
#include "tests/ui/kit_fixture.h"

// Texts read in failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace velunor::testing {

// Paired with usableFeed in SettingsTest's constructor, so by default the update controller gets a
// configuration under which it builds an updater.
inline const std::string usableKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes
inline const std::string usableFeed = "https://updates.velunor.app/appcast.xml";

// An Info.plist of string values.
inline platform::InfoDictionary infoOf(const std::map<std::string, std::string>& values) {
    // Keys and values are pasted into the XML as they are, so callers pass plain text without
    // markup characters.
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
    for (const auto& [key, value] : values) xml += "<key>" + key + "</key><string>" + value + "</string>";
    xml += "</dict></plist>";
    return *platform::InfoDictionary::parse(xml);
}

// Stands in for the save panel. Each call records its parent and request, and keeps only the
// newest answer callback until answer() is called.
class FakeSaveChooser {
public:
    SaveFileChooser chooser() {
        return [this](QWidget* parent, const SaveFileRequest& request,
                      std::function<void(std::optional<std::filesystem::path>)> chosen) {
            parents.push_back(parent);
            requests.push_back(request);
            // A second request before any answer replaces the first request's callback.
            pending = std::move(chosen);
        };
    }
    // The user's answer to the panel that is up.
    void answer(std::optional<std::filesystem::path> file) {
        // pending is moved out and cleared before the call, so a callback that raises a new panel
        // stores its own callback without it being wiped. With nothing pending, the assertion
        // fails and answer returns.
        auto chosen = std::move(pending);
        pending = nullptr;
        ASSERT_TRUE(chosen) << "no save panel is up";
        chosen(std::move(file));
    }

    std::vector<QWidget*> parents;
    std::vector<SaveFileRequest> requests;
    std::function<void(std::optional<std::filesystem::path>)> pending;
};

class FakeFileViewer final : public desktop::FileViewer {
public:
    void revealFile(const std::filesystem::path& file, RevealFailed failed) override {
        revealed.push_back(file);
        // Only the latest request's callback is kept; the test calls it to report a failure.
        answerFailure = std::move(failed);
    }
    std::vector<std::filesystem::path> revealed;
    RevealFailed answerFailure;  // the latest request's: no file manager could be reached
};

class SettingsTest : public KitTest {
protected:
    // By default, a usable feed and key, with an updater that cannot check.
    SettingsTest() { setUpdates({usableFeed, usableKey}, false); }

    // The update controller for a configuration, with a hand-driven updater when it is usable.
    void setUpdates(AppUpdateConfiguration configuration, bool canCheck,
                    std::optional<std::string> limitation = std::nullopt) {
        // Cleared first, because the factory sets updater only when the controller actually calls
        // it.
        updater = nullptr;
        updates = std::make_unique<AppUpdateController>(configuration, [&](const AppUpdateConfiguration&) {
            auto owned = std::make_unique<FakeUpdater>(canCheck, limitation);
            // The controller owns the fake updater; the fixture keeps a raw pointer to drive it.
            updater = owned.get();
            return owned;
        });
        nextTurn();  // the updater's first value arrives
    }

    // Each call builds a fresh environment struct over the same fakes, so every view or block made
    // from it shares one exporter, chooser and viewer.
    SettingsEnvironment environment() {
        SettingsEnvironment environment;
        environment.presenter = &presenter;
        environment.commands = commands.get();
        environment.mainExecutor = &h.main;
        // Computed from the model on each call, so the snapshot follows the model's state at the
        // moment of the call.
        environment.appSnapshot = [this] { return makeDiagnosticsAppSnapshot(*h.model); };
        environment.preferences = &preferences;
        environment.featureBridge = &bridge;
        environment.updateController = updates.get();
        environment.hotkeySection = [this](QWidget* parent) {
            auto* page = new QLabel(QStringLiteral("Shortcuts for the four actions."), parent);
            page->setObjectName(QStringLiteral("hotkeyPlaceholder"));
            // Kept as QPointers, so a test can tell whether a page has been deleted.
            hotkeyPages.push_back(page);
            return page;
        };
        environment.makeDiagnosticsController = [this](QObject* parent) {
            // Each controller gets the shared exporter and main executor; the Qt parent owns the
            // controller.
            return new DiagnosticsExportController(exporter, h.main, parent);
        };
        environment.chooseSaveFile = saveChooser.chooser();
        environment.fileViewer = fileViewer;
        // Returns the fixed `now`, which the proposed archive name is built from.
        environment.currentDate = [this] { return now; };
        environment.bundleInfo = &info;
        return environment;
    }

    std::unique_ptr<SettingsView> makeView() { return std::make_unique<SettingsView>(environment()); }

    // Plugs a feature's section in, as the application entry does at launch.
    void plugInFeatureSection() {
        bridge.setSettingsSection([](QWidget* parent) {
            auto* page = new QLabel(QStringLiteral("Rules that protect you while chosen apps run."), parent);
            page->setObjectName(QStringLiteral("featurePlaceholder"));
            return page;
        });
    }

    // Lets queued signals (the presenter's, the update controller's) arrive.
    static void nextTurn() { QCoreApplication::processEvents(); }
    // Runs the model's work and then the signals it caused.
    void settle() {
        h.settle();
        nextTurn();
    }

    template <typename T = QWidget>
    static T* part(const QWidget& root, const char* name) {
        // EXPECT rather than ASSERT: a missing widget records a failure and returns null, which
        // textOf and shows then handle.
        auto* found = root.findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static QString textOf(const QWidget& root, const char* name) {
        auto* label = part<QLabel>(root, name);
        return label ? label->text() : QString();
    }
    static bool shows(const QWidget& root, const char* name) {
        auto* widget = part(root, name);
        // isVisibleTo(&root) judges visibility relative to root, so it works even when root itself
        // is not shown on screen.
        return widget && widget->isVisibleTo(&root);
    }

    // The order of declaration matters: h must exist before build(), and presenter and commands
    // read h.model after it has been built.
    ModelHarness h;
    VelunorModel& model = h.build();
    ModelPresenter presenter{h.model};
    std::unique_ptr<ModelCommands> commands = std::make_unique<ModelCommands>(h.model, h.main);
    std::shared_ptr<platform::InMemoryUserDefaults> defaults = std::make_shared<platform::InMemoryUserDefaults>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    CapturingAppLogger logger;
    // Declared after defaults, loginItem and logger, which it is built from.
    AppPreferences preferences{defaults, loginItem, logger};
    AppFeatureBridge bridge;
    FakeUpdater* updater = nullptr;
    std::unique_ptr<AppUpdateController> updates;
    // Shared, so every controller that makeDiagnosticsController creates drives the same
    // hand-driven exporter.
    std::shared_ptr<HandDrivenExporter> exporter = std::make_shared<HandDrivenExporter>();
    FakeSaveChooser saveChooser;
    std::shared_ptr<FakeFileViewer> fileViewer = std::make_shared<FakeFileViewer>();
    Date now = Date(std::chrono::seconds(1'738'314'902));  // 2025-01-31 09:15:02 UTC
    platform::InfoDictionary info = infoOf({{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "212"}});
    std::vector<QPointer<QWidget>> hotkeyPages;
};

}  // namespace velunor::testing
