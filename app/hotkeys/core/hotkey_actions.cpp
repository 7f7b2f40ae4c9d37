/*
 * Lookups over hotkeyActionTable: the list of actions, conversion between an action and its stored
 * name, and between an action and its registration id. Each lookup relies on the table's rows
 * being in case order, which the header's static_assert enforces.
 */
#include "app/hotkeys/core/hotkey_actions.h"

namespace velunor {

const std::vector<HotkeyActionID>& allHotkeyActions() {
    // Built once on first use, in table order.
    static const std::vector<HotkeyActionID> all = [] {
        std::vector<HotkeyActionID> actions;
        for (const auto& row : hotkeyActionTable) actions.push_back(row.action);
        return actions;
    }();
    return all;
}

std::string toString(HotkeyActionID action) { return std::string(describe(action).storageName); }

std::optional<HotkeyActionID> hotkeyActionFromString(std::string_view text) {
    // Linear, exact and case-sensitive match on the stored name; any other text gives nullopt.
    for (const auto& row : hotkeyActionTable)
        if (row.storageName == text) return row.action;
    return std::nullopt;
}

uint32_t hotKeyID(HotkeyActionID action) { return describe(action).hotKeyID(); }

std::optional<HotkeyActionID> hotkeyActionForID(uint32_t id) {
    // With four rows, id 1 gives toggleMicrophone, id 4 togglePrivacyPreset, and 0 or 5 give
    // nullopt.
    if (id < 1 || id > hotkeyActionTable.size()) return std::nullopt;
    return hotkeyActionTable[id - 1].action;
}

}  // namespace velunor
