// The application's environment on this desktop: the real client of the daemon with its precheck,
// the installer, the user's defaults, the system log, logind and Qt for lifecycle events, the /proc
// workspace and the tray as status bar.
#pragma once

#include <memory>

#include "app/entry/velunor_application.h"
#include "app/service/helper_client.h"
#include "app/service/installer_types.h"

namespace velunor {

// `installPlaces` are the only places setup may install the daemon to (the build's own).
ApplicationEnvironment desktopApplicationEnvironment(async::Executor& mainExecutor, HelperClient::Options clientOptions,
                                                     HelperInstallPlaces installPlaces,
                                                     std::shared_ptr<desktop::StatusBar> statusBar);

// The desktop's Qt theme qt6ct (QT_QPA_PLATFORMTHEME) reads its settings again when its folder in the
// user's configuration changes, but watches that folder only if it exists as the application starts:
// a light or dark palette chosen later, in a folder made later, would wait for the next start. Makes
// the folder (and its parents) before the application object loads the theme; says on stderr, and
// goes on, when it cannot. Nothing happens under another theme.
void prepareDesktopThemeFolder();

}  // namespace velunor
