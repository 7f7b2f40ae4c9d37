// The desktop session's part in quitting. The session manager asks the application to save its
// state (commitDataRequest, saveStateRequest) for a save of the session and at the start of a
// logout, which the user or another program may still cancel: that is no end, and the application
// goes on holding what it holds. The session's real end comes as the quit Qt makes of the session
// manager's last word, or as SIGTERM; either ends the event loop, and before the exit the quit
// coordinator gives back what is held.
#pragma once

#include <QGuiApplication>
#include <QObject>

#include "app/entry/quit_coordinator.h"

namespace velunor {

class SessionEnd final : public QObject {
public:
    // Listens while it exists.
    SessionEnd(QGuiApplication& application, QuitCoordinator& quit, QObject* parent = nullptr);
};

}  // namespace velunor
