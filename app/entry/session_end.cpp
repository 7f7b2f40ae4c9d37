#include "app/entry/session_end.h"

namespace velunor {

SessionEnd::SessionEnd(QGuiApplication& application, QuitCoordinator& quit, QObject* parent) : QObject(parent) {
    // No connection to the save requests: returning from them answers the session manager, and
    // the application stays as it is.
    connect(&application, &QCoreApplication::aboutToQuit, this, [&quit] { quit.finishBeforeExit(); });
}

}  // namespace velunor
