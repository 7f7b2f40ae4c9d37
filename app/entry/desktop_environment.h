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

}  // namespace velunor
