// AppKit's modifier flags: the one numbering of modifiers the product keeps. Hotkey bindings store
// them, the hotkey registrar takes them, and the desktop's numberings translate to and from them.
#pragma once

#include <cstdint>

namespace velunor {

inline constexpr uint32_t appKitShiftKey = 0x20000;
inline constexpr uint32_t appKitControlKey = 0x40000;
inline constexpr uint32_t appKitOptionKey = 0x80000;
inline constexpr uint32_t appKitCommandKey = 0x100000;
// The four above; a binding's other bits are dropped.
inline constexpr uint32_t appKitModifierMask = 0x1E0000;

}  // namespace velunor
