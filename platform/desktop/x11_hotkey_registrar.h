// Hot keys as passive key grabs on the X11 root window, through a connection of the registrar's own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/hotkey_registrar.h"

namespace velunor::desktop {

// Create and use it on the GUI thread; presses arrive through that thread's event loop. Do not
// destroy it from inside one of its handlers.
//
// A key code becomes its keysym (key_codes.h) and then every key of the server's keyboard that
// carries that keysym; each is grabbed with the exact modifiers and again with Caps Lock and
// NumLock on. The server's BadAccess (another client holds the combination) and a combination this
// registrar already holds both give hotkeyExistsErr, and a refused registration keeps none of its
// grabs. When the keyboard map changes, every hot key is grabbed again on the keys that then carry
// its keysym. A held combination is one press: the server's auto-repeat is not passed on. The
// connection is made when first needed and made again after the server went away, which loses the
// hot keys registered on the old one.
class X11HotkeyRegistrar final : public HotkeyRegistrar {
public:
    // displayName: the X display to use; nothing means $DISPLAY, and no display at all in a Wayland
    // session (XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set), where X11 grabs see keys only while
    // an X11 window has focus. replyLimit bounds every wait for
    // the server, connecting included, so a hung server never holds the GUI thread for longer.
    explicit X11HotkeyRegistrar(std::optional<std::string> displayName = std::nullopt,
                                std::chrono::milliseconds replyLimit = std::chrono::seconds(2));
    ~X11HotkeyRegistrar() override;
    X11HotkeyRegistrar(const X11HotkeyRegistrar&) = delete;
    X11HotkeyRegistrar& operator=(const X11HotkeyRegistrar&) = delete;

    HandlerInstallation installEventHandler(EventHandler handler) override;
    void removeEventHandler(EventHandlerRef handler) override;
    HotKeyRegistration registerEventHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID identifier) override;
    HotkeyStatus unregisterEventHotKey(EventHotKeyRef hotKey) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velunor::desktop
