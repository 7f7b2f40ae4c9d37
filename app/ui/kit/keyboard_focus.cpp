/*
 * Tracks whether the application's latest press came from the keyboard. followInputDevice installs
 * one watcher as an application-wide event filter, the watcher flips its flag on each press, and
 * lastInputWasKeyboard reads it, giving false until the watcher exists.
 */
#include "app/ui/kit/keyboard_focus.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

namespace velunor {

namespace {

class InputDeviceWatcher final : public QObject {
public:
    using QObject::QObject;
    bool keyboard = false;

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            // Only presses change the flag: releases, moves and wheel events leave it, so a
            // pointer merely passing over the window keeps a keyboard user's ring.
            case QEvent::KeyPress: keyboard = true; break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::TouchBegin:
            case QEvent::TabletPress: keyboard = false; break;
            default: break;
        }
        // Never consumes the event; it goes on to its target.
        return QObject::eventFilter(watched, event);
    }
};

QPointer<InputDeviceWatcher>& inputDeviceWatcher() {
    static QPointer<InputDeviceWatcher> watcher;
    return watcher;
}

}  // namespace

void followInputDevice() {
    auto& watcher = inputDeviceWatcher();
    // Installs once per application. Without an application instance nothing is installed, and a
    // later call tries again.
    if (watcher || !QCoreApplication::instance()) return;
    watcher = new InputDeviceWatcher(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
}

bool lastInputWasKeyboard() {
    const auto& watcher = inputDeviceWatcher();
    return watcher && watcher->keyboard;
}

}  // namespace velunor
