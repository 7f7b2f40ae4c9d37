/*
 * Keeps the preferences in memory, seeded from the user defaults, and applies each change in the
 * order field, signal, store write, plus login-item registration for launch at login. Failed
 * writes and registrations never undo the in-memory value; they are logged. Hotkey edits copy the
 * snapshot, change one binding after a conflict check, and go through setHotkeySettings.
 */
#include "app/shell/app_preferences.h"

#include <exception>

namespace velunor {

AppPreferences::AppPreferences(std::shared_ptr<platform::UserDefaults> defaults,
                               std::shared_ptr<desktop::LoginItem> loginItem, desktop::AppLogger& logger,
                               QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), loginItem_(std::move(loginItem)), logger_(logger) {
    // Missing or undecodable stored settings fall back to the default snapshot, and nothing is
    // written back.
    hotkeySettings_ = loadHotkeySettings().value_or(HotkeySettingsSnapshot::defaultSnapshot());
    launchAtLogin_ = defaults_->boolean(launchAtLoginKey).value_or(false);
    hotkeyRegistrationStatuses_ = initialRegistrationStatuses(hotkeySettings_.bindings);
}

std::optional<HotkeySettingsSnapshot> AppPreferences::loadHotkeySettings() const {
    auto bytes = defaults_->data(hotkeySettingsKey);
    if (!bytes) return std::nullopt;
    try {
        return decodeHotkeySettings(*bytes);
    } catch (const HotkeyDecodingError&) {
        return std::nullopt;  // the stored value stays until the next change replaces it
    }
}

void AppPreferences::store(const char* key, platform::DefaultsValue value) {
    try {
        // A std::exception from the store is logged and swallowed, so the setters never see a
        // failed write.
        defaults_->set(key, std::move(value));
    } catch (const std::exception& error) {
        // The value in memory stays as set; the next change tries again.
        logger_.log(logCategory, std::string("Could not store ") + key + ": " + error.what());
    }
}

void AppPreferences::setLaunchAtLogin(bool enabled) {
    launchAtLogin_ = enabled;
    emit launchAtLoginChanged(enabled);
    store(launchAtLoginKey, enabled);
    applyLaunchAtLoginRegistration();
}

void AppPreferences::applyLaunchAtLoginRegistration() {
    const bool enabled = launchAtLogin_;
    // The call returns an optional message; an empty result means the desktop accepted the change.
    const auto error = enabled ? loginItem_->registerItem() : loginItem_->unregisterItem();
    std::optional<std::string> failure;
    if (error) {
        failure = std::string(enabled ? "Launch at login could not be turned on: "
                                      : "Launch at login could not be turned off: ") +
                  *error + ".";
        logger_.log(
            logCategory,
            std::string(enabled ? "Login item registration failed: " : "Login item unregistration failed: ") + *error);
    }
    // The signal fires only when the failure changes. Two identical failures in a row emit once,
    // and a success after a failure clears it and emits.
    if (failure == launchAtLoginFailure_) return;
    launchAtLoginFailure_ = std::move(failure);
    emit launchAtLoginFailureChanged();
}

void AppPreferences::setHotkeySettings(HotkeySettingsSnapshot settings) {
    hotkeySettings_ = std::move(settings);
    // Listeners get the new settings before the encode and the write, and whether or not either
    // succeeds.
    emit hotkeySettingsChanged(hotkeySettings_);
    std::string encoded;
    try {
        encoded = encodeHotkeySettings(hotkeySettings_);
    } catch (const std::exception&) {
        return;  // nothing is stored; the settings in memory keep the new value
    }
    store(hotkeySettingsKey, platform::DefaultsData{std::move(encoded)});
}

void AppPreferences::setHotkeyRegistrationStatuses(HotkeyRegistrationStatuses statuses) {
    hotkeyRegistrationStatuses_ = std::move(statuses);
    emit hotkeyRegistrationStatusesChanged();
}

std::optional<HotkeyActionID> AppPreferences::conflictingHotkeyAction(const HotkeyBinding& binding,
                                                                      std::optional<HotkeyActionID> excluding) const {
    // Only the modifiers that registration uses tell two shortcuts apart.
    const uint32_t modifiers = binding.modifiers & appKitModifierMask;
    // Bindings are visited in std::map key order, so with several conflicts the lowest action is
    // returned, and disabled bindings count. Example: the same key code with modifiers differing
    // only outside appKitModifierMask conflicts.
    for (const auto& [action, existing] : hotkeySettings_.bindings) {
        if (excluding && action == *excluding) continue;
        if (existing.keyCode == binding.keyCode && (existing.modifiers & appKitModifierMask) == modifiers)
            return action;
    }
    return std::nullopt;
}

std::optional<HotkeyActionID> AppPreferences::setHotkeyBinding(const HotkeyBinding& binding, HotkeyActionID action) {
    // The target action is excluded, so rebinding an action to the shortcut it already holds is no
    // conflict and just rewrites it.
    if (auto conflict = conflictingHotkeyAction(binding, action)) return conflict;
    auto settings = hotkeySettings_;
    settings.bindings[action] = binding;
    setHotkeySettings(std::move(settings));
    return std::nullopt;
}

void AppPreferences::removeHotkeyBinding(HotkeyActionID action) {
    auto settings = hotkeySettings_;
    // Erasing an absent action changes nothing, but the snapshot is still signalled and stored.
    settings.bindings.erase(action);
    setHotkeySettings(std::move(settings));
}

std::optional<HotkeyActionID> AppPreferences::setHotkeyBindingEnabled(bool enabled, HotkeyActionID action) {
    auto found = hotkeySettings_.bindings.find(action);
    // An unknown action returns nothing and changes nothing, the same result as a success.
    if (found == hotkeySettings_.bindings.end()) return std::nullopt;
    if (enabled) {
        if (auto conflict = conflictingHotkeyAction(found->second, action)) return conflict;
    }
    auto settings = hotkeySettings_;
    settings.bindings[action].isEnabled = enabled;
    setHotkeySettings(std::move(settings));
    return std::nullopt;
}

HotkeyRegistrationStatuses AppPreferences::initialRegistrationStatuses(
    const std::map<HotkeyActionID, HotkeyBinding>& bindings) {
    HotkeyRegistrationStatuses statuses;
    // Only actions listed by allHotkeyActions get a status; bindings for any other action are
    // ignored.
    for (auto action : allHotkeyActions())
        statuses.emplace(action, bindings.count(action) ? HotkeyRegistrationStatus::inactive()
                                                        : HotkeyRegistrationStatus::unassigned());
    return statuses;
}

}  // namespace velunor
