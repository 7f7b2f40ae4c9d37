// The actions a global hotkey can run: one row each in hotkeyActionTable, which everything that
// differs by action reads (stored name, registration id, settings row texts). A new action is a new
// case of HotkeyActionID and its row here, and what it does in the runtime controller's dispatch;
// the table does not compile until every case has its row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/privacy_types.h"
#include "shared/enum_names.h"

namespace velunor {

// The case order is the order of the settings rows, of registration and of the hot-key ids.
enum class HotkeyActionID : int { toggleMicrophone, toggleCameraPrivacy, restoreAll, togglePrivacyPreset };

struct HotkeyActionDescriptor {
    HotkeyActionID action;
    // The raw value: what the stored settings call the action, and the settings row's object name.
    std::string_view storageName;
    // The settings row's texts.
    std::string_view title;
    std::string_view subtitle;
    // The id the action's hot key is registered under: its 1-based place in the table.
    uint32_t hotKeyID() const { return static_cast<uint32_t>(action) + 1; }
};

inline constexpr std::array hotkeyActionTable{
    HotkeyActionDescriptor{HotkeyActionID::toggleMicrophone, "toggleMicrophone", "Toggle Mic",
                           "Mute or unmute from any app."},
    HotkeyActionDescriptor{HotkeyActionID::toggleCameraPrivacy, "toggleCameraPrivacy", "Toggle Camera",
                           "Toggle camera privacy from any app."},
    HotkeyActionDescriptor{HotkeyActionID::restoreAll, "restoreAll", "Restore All", "Restore all access instantly."},
    HotkeyActionDescriptor{HotkeyActionID::togglePrivacyPreset, "togglePrivacyPreset", "Toggle Privacy Preset",
                           "Apply or clear camera + mic privacy."},
};
static_assert(coversEveryEnumerator(hotkeyActionTable, &HotkeyActionDescriptor::action),
              "hotkeyActionTable needs one row per HotkeyActionID, in case order");

constexpr const HotkeyActionDescriptor& describe(HotkeyActionID action) {
    return hotkeyActionTable[static_cast<std::size_t>(action)];
}

// Every action, in case order.
const std::vector<HotkeyActionID>& allHotkeyActions();
std::string toString(HotkeyActionID action);  // the storage name
std::optional<HotkeyActionID> hotkeyActionFromString(std::string_view text);
// The id the action is registered under (1 to the number of actions).
uint32_t hotKeyID(HotkeyActionID action);
std::optional<HotkeyActionID> hotkeyActionForID(uint32_t id);

}  // namespace velunor
