// The application's environment on this desktop: the real client of the daemon with its precheck,
// the installer, the user's defaults, the system log, logind and Qt for lifecycle events, the /proc
// workspace and the tray as status bar.
#pragma once

#include <memory>

#include "app/entry/velunor_application.h"
#include "app/service/helper_client.h"

namespace velunor {

ApplicationEnvironment desktopApplicationEnvironment(async::Executor& mainExecutor, HelperClient::Options clientOptions,
                                                     std::shared_ptr<desktop::StatusBar> statusBar);

}  // namespace velunor
