/*
 * Builds the settings window and the menu-bar extra from the application's objects and wires them
 * together. applicationSettingsEnvironment lays the application's ports, preferences, snapshot and
 * hotkey section over a caller's base environment. The settings controller is made first because
 * the extra's content factory captures its pointer. The panel's content sends settings requests to
 * that controller and quit requests to the quit coordinator.
 */
#include "app/entry/application_windows.h"

#include "app/hotkeys/ui/hotkey_settings_section.h"
#include "app/ui/menu_bar_content_view.h"
#include "app/diagnostics/diagnostics_app_snapshot.h"

namespace velunor {

SettingsEnvironment applicationSettingsEnvironment(VelunorApplication& application, SettingsEnvironment base) {
    SettingsEnvironment environment = std::move(base);
    environment.presenter = &application.presenter();
    environment.commands = &application.commands();
    environment.mainExecutor = &application.mainExecutor();
    // The lambda holds its own copy of what model() returns, so every call builds a fresh snapshot
    // of the model's current state rather than one taken at construction.
    environment.appSnapshot = [model = application.model()] { return makeDiagnosticsAppSnapshot(*model); };
    environment.preferences = application.preferences().get();
    environment.featureBridge = application.featureBridge().get();
    environment.updateController = application.updateController().get();
    // The factory reads the preferences it is given here, so the preferences object must stay
    // alive while the settings window can build its hotkey section.
    environment.hotkeySection = HotkeySettingsSection::factory(*application.preferences());
    return environment;
}

ApplicationWindows::ApplicationWindows(VelunorApplication& application, Options options) {
    settings_ = std::make_unique<SettingsWindowController>(
        applicationSettingsEnvironment(application, std::move(options.settings)));

    // The content is made when the panel first opens, after the extra.
    auto makeContent = [this, &application, settings = settings_.get()] {
        // Each call builds a new view. The factory runs on the panel's first opening, so the
        // settings controller captured above already exists.
        auto* content = new MenuBarContentView(application.commands(), application.presenter(),
                                               *application.featureBridge(), *application.updateController());
        // The popup goes first: until it closes it holds the keyboard, which the window must get.
        QObject::connect(content, &MenuBarContentView::settingsRequested, settings, [this, settings] {
            extra_->closePopup();
            settings->open();
        });
        // The connection's context is the view itself, so Qt drops it when the view is destroyed.
        QObject::connect(content, &MenuBarContentView::quitRequested, content,
                         [&application] { application.quitCoordinator().requestQuit(); });
        return content;
    };
    // Only the tray flag and the geometry report are taken from the options; the settings
    // environment was moved into the controller above.
    MenuBarExtra::Options extraOptions;
    extraOptions.trayAvailable = options.trayAvailable;
    extraOptions.report = options.report;
    extra_ = std::make_unique<MenuBarExtra>(application.presenter(), *application.updateController(),
                                            std::move(makeContent), extraOptions);
    // The application hears about each appearance of the panel's content; the connection lives as
    // long as the extra.
    QObject::connect(extra_.get(), &MenuBarExtra::contentAppeared, extra_.get(),
                     [&application] { application.menuContentAppeared(); });
}

// The extra first: its panel's content connects to the settings window.
ApplicationWindows::~ApplicationWindows() { extra_.reset(); }

}  // namespace velunor
