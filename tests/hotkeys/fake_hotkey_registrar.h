// A hotkey registrar that tests script: what installing and registering answer, and which presses
// arrive. It keeps the real registrar's rules (a combination registered twice is already taken,
// unregistering frees it, a removed handler hears nothing), which the registrar tests check against
// the X11 one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "platform/desktop/hotkey_registrar.h"

namespace velunor::testing {

class FakeHotkeyRegistrar final : public desktop::HotkeyRegistrar {
public:
    struct HotKey {
        uint32_t keyCode = 0;
        uint32_t modifiers = 0;
        desktop::EventHotKeyID identifier;
        desktop::EventHotKeyRef reference;
    };

    // What the next installations answer, in turn; once they are used up, installing succeeds.
    std::deque<desktop::HotkeyStatus> installStatuses;
    // What registering a combination (key code, modifiers) answers instead of succeeding.
    std::map<std::pair<uint32_t, uint32_t>, desktop::HotkeyStatus> registerStatuses;

    int installAttempts = 0;
    int registerAttempts = 0;

    HandlerInstallation installEventHandler(EventHandler handler) override {
        ++installAttempts;
        if (!installStatuses.empty()) {
            const desktop::HotkeyStatus status = installStatuses.front();
            installStatuses.pop_front();
            if (status != desktop::hotkeyNoErr) return {status, {}};
        }
        const uint64_t reference = ++lastReference_;
        handlers_.emplace_back(reference, std::move(handler));
        return {desktop::hotkeyNoErr, {reference}};
    }

    void removeEventHandler(desktop::EventHandlerRef handler) override {
        std::erase_if(handlers_, [&](const auto& entry) { return entry.first == handler.value; });
    }

    HotKeyRegistration registerEventHotKey(uint32_t keyCode, uint32_t modifiers,
                                           desktop::EventHotKeyID identifier) override {
        ++registerAttempts;
        if (auto scripted = registerStatuses.find({keyCode, modifiers}); scripted != registerStatuses.end())
            return {scripted->second, {}};
        if (find(keyCode, modifiers) != hotKeys_.end()) return {desktop::hotkeyExistsErr, {}};
        const desktop::EventHotKeyRef reference{++lastReference_};
        hotKeys_.push_back({keyCode, modifiers, identifier, reference});
        return {desktop::hotkeyNoErr, reference};
    }

    desktop::HotkeyStatus unregisterEventHotKey(desktop::EventHotKeyRef hotKey) override {
        return std::erase_if(hotKeys_, [&](const HotKey& held) { return held.reference == hotKey; }) > 0
                   ? desktop::hotkeyNoErr
                   : desktop::hotkeyInvalidErr;
    }

    // A person pressing the combination: every handler hears the identifier it is registered
    // under; nothing happens while it is not registered.
    void press(uint32_t keyCode, uint32_t modifiers) {
        if (auto held = find(keyCode, modifiers); held != hotKeys_.end()) deliver(held->identifier);
    }

    // A press event carrying any identifier, registered or not.
    void deliver(desktop::EventHotKeyID identifier) {
        const auto handlers = handlers_;  // a handler may install or remove handlers
        for (const auto& [reference, handler] : handlers)
            if (std::ranges::any_of(handlers_, [&](const auto& entry) { return entry.first == reference; }))
                handler(identifier);
    }

    // The hot keys registered now, in the order they were registered.
    const std::vector<HotKey>& hotKeys() const { return hotKeys_; }
    std::size_t handlerCount() const { return handlers_.size(); }

private:
    std::vector<HotKey>::iterator find(uint32_t keyCode, uint32_t modifiers) {
        return std::ranges::find_if(
            hotKeys_, [&](const HotKey& held) { return held.keyCode == keyCode && held.modifiers == modifiers; });
    }

    uint64_t lastReference_ = 0;
    std::vector<std::pair<uint64_t, EventHandler>> handlers_;
    std::vector<HotKey> hotKeys_;
};

}  // namespace velunor::testing
