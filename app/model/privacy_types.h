// Who asked for a privacy change and what it wants.
#pragma once

#include <functional>
#include <optional>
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

// The hotkeys feature's actions (app/hotkeys/core/hotkey_actions.h). The model only tells a press
// of a hotkey from the other sources, so it names the type without its cases.
enum class HotkeyActionID : int;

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

// Told after every successful change of protection, on the main executor.
using ProtectionStateObserver = std::function<void(const PrivacyActionSource&, const PrivacyProtectionState&)>;

}  // namespace velunor
