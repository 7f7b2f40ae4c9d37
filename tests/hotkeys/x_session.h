// A real X server of the test's own (Xvfb on a display number it picks itself, so runs never share
// one), input through xdotool, and a second X client that can hold keys.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velunor::testing {

class XvfbDisplay {
public:
    // serverArguments: more options for the server, such as its auto-repeat timing.
    explicit XvfbDisplay(const QStringList& serverArguments = {}) {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty()) {
            unavailable_ = "Xvfb is not installed";
            return;
        }
        server_.setStandardErrorFile(QProcess::nullDevice());
        // -displayfd: the server takes the first free display and writes its number to our pipe.
        // -noreset: by default the server resets when its last client leaves, and turns away a
        // client that connects meanwhile; a test's short-lived tools come and go all the time.
        server_.start(xvfb,
                      QStringList{"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"} +
                          serverArguments);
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

// The desktop session's variables for its lifetime: each given value set, or unset where it is
// nothing; what was there before comes back after.
class SessionVariables {
public:
    SessionVariables(std::optional<std::string> display, std::optional<std::string> sessionType,
                     std::optional<std::string> waylandDisplay) {
        set("DISPLAY", display);
        set("XDG_SESSION_TYPE", sessionType);
        set("WAYLAND_DISPLAY", waylandDisplay);
    }
    ~SessionVariables() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    SessionVariables(const SessionVariables&) = delete;
    SessionVariables& operator=(const SessionVariables&) = delete;

private:
    void set(const char* name, const std::optional<std::string>& value) {
        const char* previous = std::getenv(name);
        saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        apply(name, value);
    }
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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

    // Exchanges the keysyms of the two keys that carry these, as a keyboard layout change does; the
    // server has made the change and told every client once this returns. True when it did.
    bool exchangeKeys(xcb_keysym_t first, xcb_keysym_t second) {
        const xcb_keycode_t low = std::min(keycode(first), keycode(second));
        const xcb_keycode_t high = std::max(keycode(first), keycode(second));
        if (low == 0 || low == high) return false;
        const uint8_t count = high - low + 1;
        auto* reply =
            xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, low, count), nullptr);
        if (!reply) return false;
        const uint8_t perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        std::vector<xcb_keysym_t> rows(keysyms, keysyms + size_t{count} * perKeycode);
        std::free(reply);
        std::swap_ranges(rows.begin(), rows.begin() + perKeycode, rows.end() - perKeycode);
        // One request, so that no client ever sees the keysym on both keys or on neither.
        if (check(xcb_change_keyboard_mapping_checked(connection_, count, low, perKeycode, rows.data())) != 0)
            return false;
        xcb_key_symbols_free(symbols_);
        symbols_ = xcb_key_symbols_alloc(connection_);
        return true;
    }

    // The server's clock, in milliseconds: the time of a property change on a window of our own.
    // Nothing when the server does not answer within the limit.
    std::optional<xcb_timestamp_t> serverTime(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (clockWindow_ == 0) {
            clockWindow_ = xcb_generate_id(connection_);
            const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, clockWindow_, root_, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        }
        xcb_change_property(connection_, XCB_PROP_MODE_APPEND, clockWindow_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(connection_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!xcb_connection_has_error(connection_)) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                std::optional<xcb_timestamp_t> time;
                if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY)
                    time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
                std::free(event);
                if (time) return time;
            }
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) break;
            pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(remaining.count()));
        }
        return std::nullopt;
    }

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
    xcb_window_t clockWindow_ = 0;
};

}  // namespace velunor::testing
