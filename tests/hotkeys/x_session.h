// A real X server of the test's own (Xvfb on a display number it picks itself, so runs never share
// one), input through xdotool, and a second X client that can hold keys.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace velunor::testing {

class XvfbDisplay {
public:
    XvfbDisplay() {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty()) {
            unavailable_ = "Xvfb is not installed";
            return;
        }
        server_.setStandardErrorFile(QProcess::nullDevice());
        // -displayfd: the server takes the first free display and writes its number to our pipe.
        server_.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
        while (!server_.canReadLine() && server_.waitForReadyRead(10000)) {}
        const QString number = QString::fromUtf8(server_.readLine()).trimmed();
        if (number.isEmpty()) {
            unavailable_ = "Xvfb did not start";
            return;
        }
        name_ = ":" + number.toStdString();
    }

    ~XvfbDisplay() {
        if (server_.state() == QProcess::NotRunning) return;
        server_.terminate();
        if (server_.waitForFinished(5000)) return;
        server_.kill();
        server_.waitForFinished(5000);
    }

    // Why the test cannot run, or empty.
    const std::string& unavailable() const { return unavailable_; }
    const std::string& name() const { return name_; }
    qint64 pid() const { return server_.processId(); }

    // Runs xdotool against this display; true when it ran and succeeded.
    bool xdotool(const QStringList& arguments) const {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", QString::fromStdString(name_));
        tool.setProcessEnvironment(environment);
        tool.start(xdotoolPath(), arguments);
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    static QString xdotoolPath() { return QStandardPaths::findExecutable("xdotool"); }

private:
    QProcess server_;
    std::string name_;
    std::string unavailable_;
};

// Runs the event loop until a condition holds or the time is up; whatever can make the condition
// true calls poke().
class EventLoopWaiter {
public:
    bool waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (condition()) return true;
        QEventLoop loop;
        QTimer timeUp;
        timeUp.setSingleShot(true);
        QObject::connect(&timeUp, &QTimer::timeout, &loop, &QEventLoop::quit);
        condition_ = condition;
        loop_ = &loop;
        timeUp.start(limit);
        loop.exec();
        loop_ = nullptr;
        return condition();
    }

    void poke() {
        if (loop_ && condition_()) loop_->quit();
    }

private:
    std::function<bool()> condition_;
    QEventLoop* loop_ = nullptr;
};

// Another program on the same display, grabbing keys on the root window.
class OtherXClient {
public:
    explicit OtherXClient(const std::string& display) {
        int screen = 0;
        connection_ = xcb_connect(display.c_str(), &screen);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    ~OtherXClient() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    // The X error code of the grab, 0 when it holds.
    int grab(xcb_keysym_t keysym, uint16_t modifiers) {
        return check(xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                          XCB_GRAB_MODE_ASYNC));
    }
    int ungrab(xcb_keysym_t keysym, uint16_t modifiers) {
        return check(xcb_ungrab_key_checked(connection_, keycode(keysym), root_, modifiers));
    }
    // The keyboard's keys that carry the keysym, ending with XCB_NO_SYMBOL; malloc'ed.
    xcb_keycode_t* keycodes(xcb_keysym_t keysym) { return xcb_key_symbols_get_keycode(symbols_, keysym); }

private:
    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        xcb_keycode_t* found = keycodes(keysym);
        const xcb_keycode_t key = found ? found[0] : 0;
        std::free(found);
        return key;
    }
    int check(xcb_void_cookie_t cookie) {
        xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_key_symbols_t* symbols_ = nullptr;
};

}  // namespace velunor::testing
