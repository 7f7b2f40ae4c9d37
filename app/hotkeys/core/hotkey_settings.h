// A hotkey's binding, the hotkey settings with their JSON and display texts, and what registering
// a binding came to.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "app/hotkeys/core/hotkey_actions.h"
#include "app/model/privacy_types.h"
#include "platform/modifier_flags.h"

namespace velunor {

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
