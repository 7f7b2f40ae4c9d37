// Who asked for a privacy change and what it wants, and the hotkey settings with their JSON and
// display texts.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/model/uuid_value.h"

namespace velunor {

enum class PrivacyPreset { cameraOnly, micOnly, cameraAndMic };

const std::vector<PrivacyPreset>& allPrivacyPresets();
std::string toString(PrivacyPreset preset);  // the raw value, also its id
std::optional<PrivacyPreset> privacyPresetFromString(std::string_view text);
inline bool wantsCameraPrivacy(PrivacyPreset preset) { return preset != PrivacyPreset::micOnly; }
inline bool wantsMicrophoneMute(PrivacyPreset preset) { return preset != PrivacyPreset::cameraOnly; }

struct PrivacyProtectionState {
    bool cameraPrivacyEnabled = false;
    bool microphoneMuted = false;
    bool operator==(const PrivacyProtectionState&) const = default;
};

enum class HotkeyActionID { toggleMicrophone, toggleCameraPrivacy, restoreAll, togglePrivacyPreset };

const std::vector<HotkeyActionID>& allHotkeyActions();
std::string toString(HotkeyActionID action);
std::optional<HotkeyActionID> hotkeyActionFromString(std::string_view text);
// 1-based position in allHotkeyActions(); the id the action is registered under.
uint32_t hotKeyID(HotkeyActionID action);
std::optional<HotkeyActionID> hotkeyActionForID(uint32_t id);

class PrivacyActionSource {
public:
    struct Hotkey {
        HotkeyActionID action;
        bool operator==(const Hotkey&) const = default;
    };
    struct Automation {
        UUID ruleID;
        bool operator==(const Automation&) const = default;
    };
    struct Menu {
        bool operator==(const Menu&) const = default;
    };
    struct AutomationRestore {
        bool operator==(const AutomationRestore&) const = default;
    };
    struct Termination {
        bool operator==(const Termination&) const = default;
    };
    using Value = std::variant<Hotkey, Automation, Menu, AutomationRestore, Termination>;

    static PrivacyActionSource hotkey(HotkeyActionID action) { return PrivacyActionSource(Hotkey{action}); }
    static PrivacyActionSource automation(const UUID& ruleID) { return PrivacyActionSource(Automation{ruleID}); }
    static PrivacyActionSource menu() { return PrivacyActionSource(Menu{}); }
    static PrivacyActionSource automationRestore() { return PrivacyActionSource(AutomationRestore{}); }
    static PrivacyActionSource termination() { return PrivacyActionSource(Termination{}); }

    const Value& value() const { return value_; }
    template <typename Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }
    bool operator==(const PrivacyActionSource&) const = default;

private:
    explicit PrivacyActionSource(Value value) : value_(std::move(value)) {}
    Value value_;
};

inline constexpr uint32_t hotkeyShiftMask = 0x20000;
inline constexpr uint32_t hotkeyControlMask = 0x40000;
inline constexpr uint32_t hotkeyOptionMask = 0x80000;
inline constexpr uint32_t hotkeyCommandMask = 0x100000;
inline constexpr uint32_t hotkeyModifierMask = 0x1E0000;

struct HotkeyBinding {
    uint32_t keyCode = 0;
    uint32_t modifiers = 0;
    bool isEnabled = false;
    bool operator==(const HotkeyBinding&) const = default;
};

struct HotkeySettingsSnapshot {
    std::map<HotkeyActionID, HotkeyBinding> bindings;
    PrivacyPreset quickPreset = PrivacyPreset::cameraAndMic;

    // No bindings, quick preset cameraAndMic.
    static const HotkeySettingsSnapshot& defaultSnapshot();
    bool operator==(const HotkeySettingsSnapshot&) const = default;
};

class HotkeyRegistrationStatus {
public:
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Unassigned {
        bool operator==(const Unassigned&) const = default;
    };
    struct Inactive {
        bool operator==(const Inactive&) const = default;
    };
    struct Active {
        bool operator==(const Active&) const = default;
    };
    using Value = std::variant<Failed, Unassigned, Inactive, Active>;

    static HotkeyRegistrationStatus failed(std::string message) {
        return HotkeyRegistrationStatus(Failed{std::move(message)});
    }
    static HotkeyRegistrationStatus unassigned() { return HotkeyRegistrationStatus(Unassigned{}); }
    static HotkeyRegistrationStatus inactive() { return HotkeyRegistrationStatus(Inactive{}); }
    static HotkeyRegistrationStatus active() { return HotkeyRegistrationStatus(Active{}); }

    const Value& value() const { return value_; }
    // The sentence of a failed status.
    const std::string* failureMessage() const;
    bool operator==(const HotkeyRegistrationStatus&) const = default;

private:
    explicit HotkeyRegistrationStatus(Value value) : value_(std::move(value)) {}
    Value value_;
};

// JSON. Decoders throw HotkeyDecodingError for anything that does not fit; unknown keys are ignored.
struct HotkeyDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
nlohmann::json toJSON(const HotkeyBinding& binding);
nlohmann::json toJSON(const HotkeySettingsSnapshot& snapshot);
HotkeyBinding hotkeyBindingFromJSON(const nlohmann::json& json);
HotkeySettingsSnapshot hotkeySettingsFromJSON(const nlohmann::json& json);
// Parses and decodes stored bytes.
HotkeySettingsSnapshot decodeHotkeySettings(std::string_view bytes);
std::string encodeHotkeySettings(const HotkeySettingsSnapshot& snapshot);

// "^⌥⇧⌘" for the modifier bits that are set, in that order.
std::string modifierGlyphs(uint32_t modifiers);
// The key's name, or "Key " and the code.
std::string keyDisplayName(uint32_t keyCode);
// Glyphs followed by the key name: "⇧⌘M".
std::string shortcutText(const HotkeyBinding& binding);

}  // namespace velunor
