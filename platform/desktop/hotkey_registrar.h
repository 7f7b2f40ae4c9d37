// System-wide hot keys: an event handler that hears presses, and hot keys registered by key code and
// modifiers under an identifier that each press carries back. Shaped after the macOS (Carbon) hot-key
// calls the hotkey coordinator was designed around: the failures both platforms have keep Carbon's
// numbers, which the coordinator's sentences show.
#pragma once

#include <cstdint>
#include <functional>

namespace velunor::desktop {

// A signed status: 0 is success; failures in Carbon's numbering where Carbon has them.
using HotkeyStatus = int32_t;

inline constexpr HotkeyStatus hotkeyNoErr = 0;
// The server refused the request for another reason, or did not answer in time (Carbon's
// eventInternalErr).
inline constexpr HotkeyStatus hotkeyInternalErr = -9868;
// The combination is already taken: another program holds it, or this application registered it
// already (Carbon's eventHotKeyExistsErr).
inline constexpr HotkeyStatus hotkeyExistsErr = -9878;
// No key on this keyboard has the key code, or the reference is not a registered hot key (Carbon's
// eventHotKeyInvalidErr).
inline constexpr HotkeyStatus hotkeyInvalidErr = -9879;
// There is no display to take keys from (no X11 server: DISPLAY unset, a Wayland session, or the
// server unreachable or not answering), so no handler can be installed and nothing registered.
// Linux's own failure: Carbon has no such status, so its number is internal and never shown.
inline constexpr HotkeyStatus hotkeyNoDisplayErr = -9880;

struct EventHotKeyID {
    uint32_t signature = 0;
    uint32_t id = 0;
    bool operator==(const EventHotKeyID&) const = default;
};

// Opaque references; value 0 is never handed out.
struct EventHotKeyRef {
    uint64_t value = 0;
    bool operator==(const EventHotKeyRef&) const = default;
};
struct EventHandlerRef {
    uint64_t value = 0;
    bool operator==(const EventHandlerRef&) const = default;
};

class HotkeyRegistrar {
public:
    using EventHandler = std::function<void(const EventHotKeyID&)>;

    struct HandlerInstallation {
        HotkeyStatus status = hotkeyNoErr;
        EventHandlerRef handler;  // set only when status is hotkeyNoErr
    };
    struct HotKeyRegistration {
        HotkeyStatus status = hotkeyNoErr;
        EventHotKeyRef hotKey;  // set only when status is hotkeyNoErr
    };

    virtual ~HotkeyRegistrar() = default;

    // Each press of a registered hot key calls every installed handler once with that hot key's
    // identifier, on the GUI thread from its event loop; never from inside a call of this interface.
    // Fails when there is no display, so a caller retries on its next installation.
    virtual HandlerInstallation installEventHandler(EventHandler handler) = 0;
    // The handler is not called again once this returns, not even for presses already read.
    virtual void removeEventHandler(EventHandlerRef handler) = 0;

    // keyCode: a macOS virtual key code. modifiers: the stored modifier bits, AppKit's (key_codes.h);
    // other bits are ignored.
    virtual HotKeyRegistration registerEventHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID identifier) = 0;
    // Once this returns the combination is free for other programs.
    virtual HotkeyStatus unregisterEventHotKey(EventHotKeyRef hotKey) = 0;
};

}  // namespace velunor::desktop
