// The actions a global hotkey can run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/privacy_types.h"

namespace velunor {

enum class HotkeyActionID : int { toggleMicrophone, toggleCameraPrivacy, restoreAll, togglePrivacyPreset };

const std::vector<HotkeyActionID>& allHotkeyActions();
std::string toString(HotkeyActionID action);
std::optional<HotkeyActionID> hotkeyActionFromString(std::string_view text);
// 1-based position in allHotkeyActions(); the id the action is registered under.
uint32_t hotKeyID(HotkeyActionID action);
std::optional<HotkeyActionID> hotkeyActionForID(uint32_t id);

}  // namespace velunor
