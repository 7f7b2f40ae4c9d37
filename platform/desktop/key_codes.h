// The keys and modifiers a shortcut can use, in every numbering the application meets: macOS
// virtual key codes and AppKit modifier bits (what bindings store and the hotkey registrar takes),
// X keysyms and modifier masks (what it grabs), and Qt keys and modifiers (what the shortcut
// recorder sees). One table, so that a recorded key is the key that gets grabbed.
#pragma once

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <optional>
#include <span>

#include "platform/modifier_flags.h"

namespace velunor::desktop {

// One key of the US ANSI layout, which is where macOS virtual key codes are defined.
struct KeyCodeRow {
    uint32_t macKeyCode = 0;
    // The key's unshifted keysym; for a keypad key its digit or operator (the NumLock level).
    uint32_t keysym = 0;
    // The keysym of the key's other level: shifted, or for a keypad key the one without NumLock;
    // 0 when the key has none.
    uint32_t otherKeysym = 0;
    // What Qt reports for the two levels; otherQtKey is 0 where the other level reports qtKey too.
    int qtKey = 0;
    int otherQtKey = 0;
    // Qt reports the key with Qt::KeypadModifier.
    bool keypad = false;
};

std::span<const KeyCodeRow> keyCodeTable();

// The keysym to grab for a key code; nothing for a code the table does not hold.
std::optional<uint32_t> keysymForMacKeyCode(uint32_t macKeyCode);
// The key code of a key event, from either level's keysym or Qt key.
std::optional<uint32_t> macKeyCodeForKeysym(uint32_t keysym);
std::optional<uint32_t> macKeyCodeForQtKey(int qtKey, bool keypad);

// One modifier in each numbering. Command is the Super key: X11 Mod4, which Qt calls Meta.
struct ModifierRow {
    uint32_t appKitBit = 0;
    uint16_t x11Mask = 0;
    Qt::KeyboardModifier qtModifier = Qt::NoModifier;
};

// Shift, control, option, command.
std::span<const ModifierRow> modifierTable();

// Each translation keeps the four modifiers and drops every other bit.
uint16_t x11Modifiers(uint32_t appKitModifiers);
uint32_t appKitModifiers(Qt::KeyboardModifiers qtModifiers);

}  // namespace velunor::desktop
