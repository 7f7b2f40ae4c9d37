// The application's preferences: launch at login, the hotkey bindings with their quick preset, and
// the hotkeys' registration statuses. Changes are signalled, the first two stored in the user
// defaults, and launch at login registered with the desktop. Used on the GUI thread only.
#pragma once

#include <QObject>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/hotkeys/core/hotkey_settings.h"
#include "platform/desktop/app_logger.h"
#include "platform/desktop/login_item.h"
#include "platform/user_defaults.h"

namespace velunor {

using HotkeyRegistrationStatuses = std::map<HotkeyActionID, HotkeyRegistrationStatus>;

class AppPreferences final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* launchAtLoginKey = "launchAtLogin";
    static constexpr const char* hotkeySettingsKey = "hotkeySettings";
    static constexpr const char* logCategory = "Preferences";

    // Loads the stored values; nothing is written and the login item is left as it is.
    AppPreferences(std::shared_ptr<platform::UserDefaults> defaults, std::shared_ptr<desktop::LoginItem> loginItem,
                   desktop::AppLogger& logger, QObject* parent = nullptr);

    bool launchAtLogin() const { return launchAtLogin_; }
    // Signals, stores, then registers or unregisters the login item, every time (also for the
    // value it already has). A failed registration keeps the user's choice and sets the failure.
    void setLaunchAtLogin(bool enabled);
    // Why the last registration or unregistration failed, as a sentence; none after a success.
    const std::optional<std::string>& launchAtLoginFailure() const { return launchAtLoginFailure_; }

    const HotkeySettingsSnapshot& hotkeySettings() const { return hotkeySettings_; }
    // Signals the new settings, then stores them.
    void setHotkeySettings(HotkeySettingsSnapshot settings);

    // Why the settings cannot be stored now and what to change, as the store says it; none while they
    // can. Asked again each time.
    std::optional<std::string> settingsProblem() const { return defaults_->problem(); }

    // Written by the hotkey coordinator; never stored.
    const HotkeyRegistrationStatuses& hotkeyRegistrationStatuses() const { return hotkeyRegistrationStatuses_; }
    void setHotkeyRegistrationStatuses(HotkeyRegistrationStatuses statuses);

    // Each returns the action that already holds the shortcut (then nothing changes), or nothing.
    std::optional<HotkeyActionID> setHotkeyBinding(const HotkeyBinding& binding, HotkeyActionID action);
    std::optional<HotkeyActionID> setHotkeyBindingEnabled(bool enabled, HotkeyActionID action);
    // Stores the settings also when the action had no binding.
    void removeHotkeyBinding(HotkeyActionID action);

    // The first other action whose binding has the same key and the same registered modifiers,
    // enabled or not.
    std::optional<HotkeyActionID> conflictingHotkeyAction(const HotkeyBinding& binding,
                                                          std::optional<HotkeyActionID> excluding) const;
    // inactive for every action with a binding, unassigned for the others.
    static HotkeyRegistrationStatuses initialRegistrationStatuses(
        const std::map<HotkeyActionID, HotkeyBinding>& bindings);

signals:
    void launchAtLoginChanged(bool enabled);
    void launchAtLoginFailureChanged();
    void hotkeySettingsChanged(const velunor::HotkeySettingsSnapshot& settings);
    void hotkeyRegistrationStatusesChanged();

private:
    std::optional<HotkeySettingsSnapshot> loadHotkeySettings() const;
    void store(const char* key, platform::DefaultsValue value);
    void applyLaunchAtLoginRegistration();

    std::shared_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<desktop::LoginItem> loginItem_;
    desktop::AppLogger& logger_;
    bool launchAtLogin_ = false;
    std::optional<std::string> launchAtLoginFailure_;
    HotkeySettingsSnapshot hotkeySettings_;
    HotkeyRegistrationStatuses hotkeyRegistrationStatuses_;
};

}  // namespace velunor

Q_DECLARE_METATYPE(velunor::HotkeySettingsSnapshot)
