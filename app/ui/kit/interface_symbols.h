// The symbol names the screens draw themselves (the model's own names come with its snapshots).
// Each has an icon in the bundle; the screens use these names as they stand.
#pragma once

#include <array>
#include <string_view>

namespace velunor {

inline constexpr std::array<std::string_view, 16> interfaceSymbolNames = {
    // the kit: the toggle card's chevron and the notice shields of the four tones
    "chevron.right",
    "shield.lefthalf.filled",
    "checkmark.shield.fill",
    "exclamationmark.shield.fill",
    "xmark.shield.fill",
    // the menu panel: its icon buttons, the microphone tile and the restore button
    "arrow.clockwise",
    "gearshape",
    "arrow.down.circle",
    "xmark",
    "info",
    "mic.fill",
    "mic.slash.fill",
    "arrow.uturn.backward",
    // the settings sidebar and the shortcut recorder
    "keyboard",
    "wand.and.stars",
    "keyboard.badge.ellipsis",
};

}  // namespace velunor
