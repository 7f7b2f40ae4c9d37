// The application's windows on its object graph: the settings window, the menu-bar extra with its
// panel, and what connects them to the command port, the quit path and the launch's bootstrap. Kept
// apart from main() so that an offscreen test can build exactly what the application shows.
#pragma once

#include <memory>

#include "app/entry/velunor_application.h"
#include "app/ui/kit/geometry_report.h"
#include "app/ui/menu_bar_extra.h"
#include "app/ui/settings_environment.h"
#include "app/ui/settings_view.h"

namespace velunor {

class ApplicationWindows {
public:
    struct Options {
        bool trayAvailable = false;
        GeometryReport* report = nullptr;  // where the windows are reported; null: nowhere
        // The settings window's environment beyond the application's objects (the file chooser, the
        // file viewer, ...); what the application provides is filled in over it.
        SettingsEnvironment settings;
    };

    // The application outlives the windows.
    ApplicationWindows(VelunorApplication& application, Options options);
    ~ApplicationWindows();
    ApplicationWindows(const ApplicationWindows&) = delete;
    ApplicationWindows& operator=(const ApplicationWindows&) = delete;

    SettingsWindowController& settings() { return *settings_; }
    MenuBarExtra& extra() { return *extra_; }

private:
    std::unique_ptr<SettingsWindowController> settings_;
    std::unique_ptr<MenuBarExtra> extra_;
};

// What the application gives the settings window, over what base already holds.
SettingsEnvironment applicationSettingsEnvironment(VelunorApplication& application, SettingsEnvironment base = {});

}  // namespace velunor
