#include "platform/desktop/x11_hotkey_registrar.h"

#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply
// The header names a field `explicit`, which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/desktop/key_codes.h"

namespace velunor::desktop {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

// xcb_connect has no time limit of its own: it runs on a thread of its own, and a server that has
// not answered in time is given up (the thread closes what it gets once it returns).
xcb_connection_t* connectWithin(const std::string& displayName, std::chrono::milliseconds limit, int& screen) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable finished;
        xcb_connection_t* connection = nullptr;
        int screen = 0;
        bool done = false;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, displayName] {
            int preferred = 0;
            xcb_connection_t* connection = xcb_connect(displayName.c_str(), &preferred);
            std::lock_guard lock(pending->mutex);
            if (pending->abandoned) {
                xcb_disconnect(connection);
                return;
            }
            pending->connection = connection;
            pending->screen = preferred;
            pending->done = true;
            pending->finished.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_for(lock, limit, [&] { return pending->done; })) {
        pending->abandoned = true;
        return nullptr;
    }
    if (xcb_connection_has_error(pending->connection)) {
        xcb_disconnect(pending->connection);
        return nullptr;
    }
    screen = pending->screen;
    return pending->connection;
}

// XWayland hands an X11 client the keys only while one of its windows has focus: grabs there look
// registered and never fire.
bool inWaylandSession() {
    const char* sessionType = std::getenv("XDG_SESSION_TYPE");
    const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    return (sessionType && std::string_view(sessionType) == "wayland") || (waylandDisplay && *waylandDisplay);
}

}  // namespace

struct X11HotkeyRegistrar::Impl {
    struct HotKey {
        uint32_t keysym = 0;
        std::vector<xcb_keycode_t> keycodes;
        uint16_t modifiers = 0;
        EventHotKeyID identifier;
    };

    std::optional<std::string> displayName;
    std::chrono::milliseconds replyLimit;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* symbols = nullptr;
    uint16_t numLockMask = 0;
    bool keyboardMappingStale = false;
    bool modifierMappingStale = false;
    // The first event number of the keyboard extension, when the server has it.
    std::optional<uint8_t> keyboardExtensionEvents;
    // Key state while one of our grabs is active, when every key event comes to us: the key whose
    // press started the grab (its release ends it) and the keys down since then. A press of a key
    // that is down is the server's auto-repeat.
    std::optional<xcb_keycode_t> grabbingKey;
    std::set<xcb_keycode_t> keysDown;
    // Context of the notifier's slot and of queued pumps: none of them outlives the registrar.
    QObject lifetime;
    QSocketNotifier* notifier = nullptr;
    bool pumpQueued = false;
    std::map<uint64_t, EventHandler> handlers;
    std::map<uint64_t, HotKey> hotKeys;
    uint64_t lastReference = 0;

    Impl(std::optional<std::string> name, std::chrono::milliseconds limit)
        : displayName(std::move(name)), replyLimit(limit) {}
    ~Impl() { dropConnection(); }

    bool connected() const { return connection && !xcb_connection_has_error(connection); }

    HotkeyStatus ensureConnected() {
        if (connected()) return hotkeyNoErr;
        dropConnection();
        std::string name;
        if (displayName) {
            name = *displayName;
        } else if (const char* fromEnvironment = std::getenv("DISPLAY"); fromEnvironment && !inWaylandSession()) {
            name = fromEnvironment;
        }
        if (name.empty()) return hotkeyNoDisplayErr;
        int screenNumber = 0;
        connection = connectWithin(name, replyLimit, screenNumber);
        if (!connection) return hotkeyNoDisplayErr;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        for (int index = 0; index < screenNumber && screens.rem > 1; ++index) xcb_screen_next(&screens);
        root = screens.data->root;
        symbols = xcb_key_symbols_alloc(connection);
        keyboardMappingStale = modifierMappingStale = true;
        xcb_prefetch_extension_data(connection, &xcb_xkb_id);
        notifier = new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, &lifetime);
        QObject::connect(notifier, &QSocketNotifier::activated, &lifetime, [this] { pump(); });
        if (!refreshMappings() || !setUpKeyboardExtension()) {
            dropConnection();
            return hotkeyNoDisplayErr;
        }
        return hotkeyNoErr;
    }

    // Auto-repeat without the release the server otherwise sends before each repeated press, so
    // that a held key reads as one press; and the notices of keyboard map changes, which a client of
    // the extension gets only when it asks. A server without the extension keeps the core notices.
    bool setUpKeyboardExtension() {
        // The extension's query was answered by the round trip of the mappings.
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_xkb_id);
        if (!extension || !extension->present) return true;
        const auto use = xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
        const auto flags = xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD,
                                                    XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                                    XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
        const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        const uint16_t mapParts =
            XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
        const xcb_xkb_select_events_details_t noDetails{};
        xcb_xkb_select_events_aux(connection, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, mapParts, mapParts,
                                  &noDetails);
        if (!syncWithServer()) return false;
        Malloced<xcb_xkb_use_extension_reply_t> used(xcb_xkb_use_extension_reply(connection, use, nullptr));
        Malloced<xcb_xkb_per_client_flags_reply_t> flagsSet(xcb_xkb_per_client_flags_reply(connection, flags, nullptr));
        if (used && used->supported) keyboardExtensionEvents = extension->first_event;
        return true;
    }

    // Grabs die with the connection, so its hot keys go too.
    void dropConnection() {
        hotKeys.clear();
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();  // this may run inside its own signal
            notifier = nullptr;
        }
        if (symbols) xcb_key_symbols_free(symbols);
        symbols = nullptr;
        if (connection) xcb_disconnect(connection);
        connection = nullptr;
        numLockMask = 0;
        keyboardExtensionEvents.reset();
        grabbingKey.reset();
        keysDown.clear();
    }

    // Waits, within the limit, until the server has handled every request sent so far; replies to
    // them are then buffered and reading them does not block. Events read on the way are handed
    // out from the event loop later.
    bool syncWithServer() {
        const auto cookie = xcb_get_input_focus(connection);
        xcb_flush(connection);
        const auto deadline = std::chrono::steady_clock::now() + replyLimit;
        bool answered = false;
        while (!xcb_connection_has_error(connection)) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(connection, cookie.sequence, &reply, &error)) {
                std::free(reply);
                std::free(error);
                answered = true;
                break;
            }
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) break;
            pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(remaining.count()));
        }
        queuePump();
        return answered;
    }

    bool refreshMappings() {
        if (!keyboardMappingStale && !modifierMappingStale) return true;
        std::optional<xcb_get_modifier_mapping_cookie_t> modifierCookie;
        if (modifierMappingStale) modifierCookie = xcb_get_modifier_mapping(connection);
        // xcb-keysyms asked for the keyboard mapping when it was made or refreshed.
        if (!syncWithServer()) return false;
        keyboardMappingStale = false;
        if (modifierCookie) {
            Malloced<xcb_get_modifier_mapping_reply_t> reply(
                xcb_get_modifier_mapping_reply(connection, *modifierCookie, nullptr));
            numLockMask = reply ? numLockMaskIn(*reply) : 0;
            modifierMappingStale = false;
        }
        return true;
    }

    uint16_t numLockMaskIn(xcb_get_modifier_mapping_reply_t& reply) {
        const auto numLockKeys = keycodesFor(XK_Num_Lock);
        const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(&reply);
        const int perModifier = reply.keycodes_per_modifier;
        uint16_t mask = 0;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int index = 0; index < perModifier; ++index) {
                const xcb_keycode_t key = keys[modifier * perModifier + index];
                if (key != 0 && std::ranges::count(numLockKeys, key) > 0) mask |= 1u << modifier;
            }
        return mask;
    }

    std::vector<xcb_keycode_t> keycodesFor(uint32_t keysym) {
        std::vector<xcb_keycode_t> keycodes;
        Malloced<xcb_keycode_t> found(xcb_key_symbols_get_keycode(symbols, keysym));
        for (const xcb_keycode_t* key = found.get(); key && *key != XCB_NO_SYMBOL; ++key)
            if (std::ranges::count(keycodes, *key) == 0) keycodes.push_back(*key);
        return keycodes;
    }

    // The hot key's modifiers alone and with Caps Lock, NumLock or both, which X counts apart.
    std::vector<uint16_t> lockVariants(uint16_t modifiers) const { return lockVariants(modifiers, numLockMask); }
    static std::vector<uint16_t> lockVariants(uint16_t modifiers, uint16_t numLock) {
        std::vector<uint16_t> variants;
        for (uint16_t locks :
             {uint16_t{0}, uint16_t{XCB_MOD_MASK_LOCK}, numLock, uint16_t(XCB_MOD_MASK_LOCK | numLock)}) {
            const uint16_t variant = modifiers | locks;
            if (std::ranges::count(variants, variant) == 0) variants.push_back(variant);
        }
        return variants;
    }

    HotKeyRegistration registerHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID identifier) {
        const auto keysym = keysymForMacKeyCode(keyCode);
        if (!keysym) return {hotkeyInvalidErr, {}};
        if (const auto status = ensureConnected(); status != hotkeyNoErr) return {status, {}};
        if (!refreshMappings()) {
            dropConnection();
            return {hotkeyInternalErr, {}};
        }
        HotKey hotKey{*keysym, keycodesFor(*keysym), x11Modifiers(modifiers), identifier};
        if (hotKey.keycodes.empty()) return {hotkeyInvalidErr, {}};
        for (const auto& [reference, held] : hotKeys)
            if (held.modifiers == hotKey.modifiers &&
                std::ranges::any_of(hotKey.keycodes, [&](auto key) { return std::ranges::count(held.keycodes, key); }))
                return {hotkeyExistsErr, {}};

        std::vector<xcb_void_cookie_t> grabs;
        for (const auto key : hotKey.keycodes)
            for (const auto modifiers : lockVariants(hotKey.modifiers))
                grabs.push_back(xcb_grab_key_checked(connection, 1, root, modifiers, key, XCB_GRAB_MODE_ASYNC,
                                                     XCB_GRAB_MODE_ASYNC));
        if (!syncWithServer()) {
            dropConnection();
            return {hotkeyInternalErr, {}};
        }
        HotkeyStatus status = hotkeyNoErr;
        for (const auto cookie : grabs) {
            Malloced<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
            if (!error) continue;
            if (error->error_code == XCB_ACCESS)
                status = hotkeyExistsErr;
            else if (status == hotkeyNoErr)
                status = hotkeyInternalErr;
        }
        if (status != hotkeyNoErr) {
            // Ungrabbing touches only this client's grabs, so releasing every variant is safe.
            ungrab(hotKey);
            return {status, {}};
        }
        const uint64_t reference = ++lastReference;
        hotKeys.emplace(reference, std::move(hotKey));
        return {hotkeyNoErr, {reference}};
    }

    bool ungrab(const HotKey& hotKey) {
        for (const auto key : hotKey.keycodes)
            for (const auto modifiers : lockVariants(hotKey.modifiers))
                xcb_ungrab_key(connection, key, root, modifiers);
        if (syncWithServer()) return true;
        dropConnection();
        return false;
    }

    HotkeyStatus unregisterHotKey(EventHotKeyRef reference) {
        const auto found = hotKeys.find(reference.value);
        if (found == hotKeys.end()) return hotkeyInvalidErr;
        const HotKey hotKey = std::move(found->second);
        hotKeys.erase(found);
        if (!connected()) return hotkeyNoErr;  // its grabs went with the connection
        return ungrab(hotKey) ? hotkeyNoErr : hotkeyInternalErr;
    }

    void queuePump() {
        if (pumpQueued) return;
        pumpQueued = true;
        QMetaObject::invokeMethod(
            &lifetime, [this] { pump(); }, Qt::QueuedConnection);
    }

    void pump() {
        pumpQueued = false;
        while (connection) {
            Malloced<xcb_generic_event_t> event(xcb_poll_for_event(connection));
            if (!event) break;
            handleEvent(*event);
        }
        // A closed connection stays readable: stop listening until the next call reconnects.
        if (connection && xcb_connection_has_error(connection) && notifier) notifier->setEnabled(false);
    }

    void handleEvent(xcb_generic_event_t& event) {
        const bool sentByAClient = event.response_type & 0x80;
        const uint8_t type = event.response_type & ~0x80;
        if (keyboardExtensionEvents && type == *keyboardExtensionEvents) {
            // Byte 1 of every event of the extension tells which one it is.
            const uint8_t kind = reinterpret_cast<const uint8_t*>(&event)[1];
            if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) keyboardMapChanged();
            return;
        }
        switch (type) {
            case XCB_KEY_PRESS:
                if (!sentByAClient) handlePress(reinterpret_cast<const xcb_key_press_event_t&>(event));
                break;
            case XCB_KEY_RELEASE:
                if (!sentByAClient) handleRelease(reinterpret_cast<const xcb_key_release_event_t&>(event));
                break;
            case XCB_MAPPING_NOTIFY:
                if (reinterpret_cast<xcb_mapping_notify_event_t&>(event).request != XCB_MAPPING_POINTER)
                    keyboardMapChanged();
                break;
            default: break;
        }
    }

    // The keysyms moved to other keys, or the modifiers to other bits: every hot key is grabbed
    // again where its keysym now is, at once, not only at the next registration. A key another
    // program already holds there stays its; a keysym no key carries any more waits for one.
    void keyboardMapChanged() {
        if (!symbols) return;
        xcb_key_symbols_free(symbols);
        symbols = xcb_key_symbols_alloc(connection);
        keyboardMappingStale = modifierMappingStale = true;
        const uint16_t oldNumLockMask = numLockMask;
        if (!refreshMappings()) {
            dropConnection();
            return;
        }
        // Every old grab goes before any new one is made: two hot keys may trade keys.
        std::map<uint64_t, std::vector<xcb_keycode_t>> moved;
        for (const auto& [reference, hotKey] : hotKeys) {
            auto keycodes = keycodesFor(hotKey.keysym);
            if (keycodes == hotKey.keycodes && numLockMask == oldNumLockMask) continue;
            for (const auto key : hotKey.keycodes)
                for (const auto modifiers : lockVariants(hotKey.modifiers, oldNumLockMask))
                    xcb_ungrab_key(connection, key, root, modifiers);
            moved.emplace(reference, std::move(keycodes));
        }
        for (auto& [reference, keycodes] : moved) {
            HotKey& hotKey = hotKeys.at(reference);
            for (const auto key : keycodes)
                for (const auto modifiers : lockVariants(hotKey.modifiers))
                    xcb_grab_key(connection, 1, root, modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            hotKey.keycodes = std::move(keycodes);
        }
        // Refusals come back as errors among the events, and are passed over there.
        if (!moved.empty() && !syncWithServer()) dropConnection();
    }

    void handlePress(const xcb_key_press_event_t& press) {
        // Outside a grab only a press of a grabbed combination reaches us, and it starts one.
        if (!grabbingKey) {
            grabbingKey = press.detail;
            keysDown.clear();
        }
        if (!keysDown.insert(press.detail).second) return;  // auto-repeat of a held key
        const uint16_t modifiers = press.state & 0xFF & ~(XCB_MOD_MASK_LOCK | numLockMask);
        std::optional<EventHotKeyID> pressed;
        for (const auto& [reference, hotKey] : hotKeys)
            if (hotKey.modifiers == modifiers && std::ranges::count(hotKey.keycodes, press.detail) > 0)
                pressed = hotKey.identifier;
        if (pressed) dispatch(*pressed);
    }

    void handleRelease(const xcb_key_release_event_t& release) {
        keysDown.erase(release.detail);
        // The grab ends with it: the releases of keys still down go elsewhere.
        if (grabbingKey == release.detail) {
            grabbingKey.reset();
            keysDown.clear();
        }
    }

    // A handler may install or remove handlers, and register or unregister hot keys.
    void dispatch(const EventHotKeyID& identifier) {
        std::vector<uint64_t> references;
        for (const auto& [reference, handler] : handlers) references.push_back(reference);
        for (const auto reference : references) {
            const auto found = handlers.find(reference);
            if (found == handlers.end()) continue;
            const EventHandler handler = found->second;
            handler(identifier);
        }
    }
};

X11HotkeyRegistrar::X11HotkeyRegistrar(std::optional<std::string> displayName, std::chrono::milliseconds replyLimit)
    : impl_(std::make_unique<Impl>(std::move(displayName), replyLimit)) {}

X11HotkeyRegistrar::~X11HotkeyRegistrar() = default;

HotkeyRegistrar::HandlerInstallation X11HotkeyRegistrar::installEventHandler(EventHandler handler) {
    if (!handler) return {hotkeyInvalidErr, {}};
    if (const auto status = impl_->ensureConnected(); status != hotkeyNoErr) return {status, {}};
    const uint64_t reference = ++impl_->lastReference;
    impl_->handlers.emplace(reference, std::move(handler));
    return {hotkeyNoErr, {reference}};
}

void X11HotkeyRegistrar::removeEventHandler(EventHandlerRef handler) { impl_->handlers.erase(handler.value); }

HotkeyRegistrar::HotKeyRegistration X11HotkeyRegistrar::registerEventHotKey(uint32_t keyCode, uint32_t modifiers,
                                                                            EventHotKeyID identifier) {
    return impl_->registerHotKey(keyCode, modifiers, identifier);
}

HotkeyStatus X11HotkeyRegistrar::unregisterEventHotKey(EventHotKeyRef hotKey) {
    return impl_->unregisterHotKey(hotKey);
}

}  // namespace velunor::desktop
