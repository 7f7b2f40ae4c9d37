// Makes the user's enabled hotkey bindings work system-wide: registers them with the desktop's
// hotkey registrar, keeps the registration in step with the preferences, writes one registration
// status per action back into the preferences, and turns a press into a call of its handler with
// the pressed action. Used on the GUI thread only.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/async/executor.h"
#include "app/hotkeys/core/hotkey_settings.h"
#include "app/shell/app_preferences.h"
#include "app/shell/app_runtime_controller.h"
#include "platform/desktop/hotkey_registrar.h"

namespace velunor {

class GlobalHotkeyCoordinator final : public HotkeyCoordinating {
public:
    using Handler = std::function<void(HotkeyActionID)>;

    // The four characters PHHK; each hot key is registered under it with its action's id (hotKeyID).
    static constexpr uint32_t hotKeySignature = 0x5048484B;

    // Installs the event handler, applies the current settings, and subscribes to their changes:
    // each change is applied on a later turn of the event loop with the snapshot it announced, and
    // the current settings are applied once more on the first such turn. The handler runs on the
    // main executor, in a task of its own for each press, after the registrar's callback returned.
    // Throws std::invalid_argument when a dependency is missing.
    GlobalHotkeyCoordinator(std::shared_ptr<AppPreferences> preferences, Handler handler,
                            std::shared_ptr<desktop::HotkeyRegistrar> registrar, async::Executor& mainExecutor);
    // Unregisters every hot key and removes the event handler, so no press reaches a destroyed
    // coordinator; a pending settings change is dropped.
    ~GlobalHotkeyCoordinator() override;
    GlobalHotkeyCoordinator(const GlobalHotkeyCoordinator&) = delete;
    GlobalHotkeyCoordinator& operator=(const GlobalHotkeyCoordinator&) = delete;

    // 0 when the handler is installed already or now; otherwise the installation's status, and the
    // next call tries again.
    int installEventHandlerIfNeeded() override;
    // Unregisters everything, then registers the enabled bindings of settings in action order, and
    // assigns the statuses to the preferences when they differ from the ones there.
    void applyHotkeySettings(const HotkeySettingsSnapshot& settings) override;
    void unregisterAllHotkeys();
    // Starts the handler task for the action registered under the id; the signature is not
    // compared. Unknown ids start nothing. Always 0: the press counts as handled.
    desktop::HotkeyStatus handleHotkeyEvent(const desktop::EventHotKeyID& identifier);

    static std::string registrationFailureSentence(desktop::HotkeyStatus status);
    static std::string installationFailureSentence(desktop::HotkeyStatus status);

private:
    std::shared_ptr<AppPreferences> preferences_;
    Handler handler_;
    std::shared_ptr<desktop::HotkeyRegistrar> registrar_;
    async::Executor& mainExecutor_;
    std::optional<desktop::EventHandlerRef> eventHandlerRef_;
    std::map<HotkeyActionID, desktop::EventHotKeyRef> hotKeyRefs_;
    // Receives the settings changes; destroying it drops deliveries still queued.
    QObject subscription_;
};

}  // namespace velunor
