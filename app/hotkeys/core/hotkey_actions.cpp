#include "app/hotkeys/core/hotkey_actions.h"

#include "app/model/enum_names.h"

namespace velunor {

namespace {

constexpr EnumNameTable<HotkeyActionID, 4> actionNames{{
    {HotkeyActionID::toggleMicrophone, "toggleMicrophone"},
    {HotkeyActionID::toggleCameraPrivacy, "toggleCameraPrivacy"},
    {HotkeyActionID::restoreAll, "restoreAll"},
    {HotkeyActionID::togglePrivacyPreset, "togglePrivacyPreset"},
}};

}  // namespace

const std::vector<HotkeyActionID>& allHotkeyActions() {
    static const std::vector<HotkeyActionID> all{HotkeyActionID::toggleMicrophone, HotkeyActionID::toggleCameraPrivacy,
                                                 HotkeyActionID::restoreAll, HotkeyActionID::togglePrivacyPreset};
    return all;
}

std::string toString(HotkeyActionID action) { return enumName(actionNames, action); }

std::optional<HotkeyActionID> hotkeyActionFromString(std::string_view text) { return enumNamed(actionNames, text); }

uint32_t hotKeyID(HotkeyActionID action) {
    const auto& all = allHotkeyActions();
    for (std::size_t index = 0; index < all.size(); ++index)
        if (all[index] == action) return static_cast<uint32_t>(index + 1);
    return 0;
}

std::optional<HotkeyActionID> hotkeyActionForID(uint32_t id) {
    const auto& all = allHotkeyActions();
    if (id < 1 || id > all.size()) return std::nullopt;
    return all[id - 1];
}

}  // namespace velunor
