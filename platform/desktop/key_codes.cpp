/*
 * Maps shortcut keys and modifiers between macOS key codes and AppKit bits, X keysyms and masks,
 * and Qt keys and modifiers, using two constant tables. Each key lookup is a linear scan of
 * keyRows that returns the first matching row. Because of that, the order of rows and the keypad
 * flag decide which key code a key reported twice gets. The modifier functions fold modifierRows
 * into a mask, and every bit that has no row is dropped.
 */
#include "platform/desktop/key_codes.h"

#include <X11/keysym.h>
#include <xcb/xproto.h>

namespace velunor::desktop {

namespace {

// The last field of each key row: false marks a key that Qt reports without Qt::KeypadModifier.
constexpr bool onBoard = false;
// Several Qt keys appear twice, once on the main board and once on the keypad. For example,
// Qt::Key_1 is key code 18 on the board and 83 on the keypad, and Qt::Key_Insert is 114 on the
// board and the no-NumLock level of 82. Only this flag tells the two rows apart.
constexpr bool onKeypad = true;

// Only keys a shortcut can sensibly use: no modifier keys, no ISO or JIS extras, no media keys.
constexpr KeyCodeRow keyRows[] = {
    // Letters: Qt reports the same key at both levels.
    {0, XK_a, XK_A, Qt::Key_A, 0, onBoard},
    {1, XK_s, XK_S, Qt::Key_S, 0, onBoard},
    {2, XK_d, XK_D, Qt::Key_D, 0, onBoard},
    {3, XK_f, XK_F, Qt::Key_F, 0, onBoard},
    {4, XK_h, XK_H, Qt::Key_H, 0, onBoard},
    {5, XK_g, XK_G, Qt::Key_G, 0, onBoard},
    {6, XK_z, XK_Z, Qt::Key_Z, 0, onBoard},
    {7, XK_x, XK_X, Qt::Key_X, 0, onBoard},
    {8, XK_c, XK_C, Qt::Key_C, 0, onBoard},
    {9, XK_v, XK_V, Qt::Key_V, 0, onBoard},
    {11, XK_b, XK_B, Qt::Key_B, 0, onBoard},
    {12, XK_q, XK_Q, Qt::Key_Q, 0, onBoard},
    {13, XK_w, XK_W, Qt::Key_W, 0, onBoard},
    {14, XK_e, XK_E, Qt::Key_E, 0, onBoard},
    {15, XK_r, XK_R, Qt::Key_R, 0, onBoard},
    {16, XK_y, XK_Y, Qt::Key_Y, 0, onBoard},
    {17, XK_t, XK_T, Qt::Key_T, 0, onBoard},
    {31, XK_o, XK_O, Qt::Key_O, 0, onBoard},
    {32, XK_u, XK_U, Qt::Key_U, 0, onBoard},
    {34, XK_i, XK_I, Qt::Key_I, 0, onBoard},
    {35, XK_p, XK_P, Qt::Key_P, 0, onBoard},
    {37, XK_l, XK_L, Qt::Key_L, 0, onBoard},
    {38, XK_j, XK_J, Qt::Key_J, 0, onBoard},
    {40, XK_k, XK_K, Qt::Key_K, 0, onBoard},
    {45, XK_n, XK_N, Qt::Key_N, 0, onBoard},
    {46, XK_m, XK_M, Qt::Key_M, 0, onBoard},
    // Digits and punctuation.
    {18, XK_1, XK_exclam, Qt::Key_1, Qt::Key_Exclam, onBoard},
    {19, XK_2, XK_at, Qt::Key_2, Qt::Key_At, onBoard},
    {20, XK_3, XK_numbersign, Qt::Key_3, Qt::Key_NumberSign, onBoard},
    {21, XK_4, XK_dollar, Qt::Key_4, Qt::Key_Dollar, onBoard},
    {23, XK_5, XK_percent, Qt::Key_5, Qt::Key_Percent, onBoard},
    {22, XK_6, XK_asciicircum, Qt::Key_6, Qt::Key_AsciiCircum, onBoard},
    {26, XK_7, XK_ampersand, Qt::Key_7, Qt::Key_Ampersand, onBoard},
    {28, XK_8, XK_asterisk, Qt::Key_8, Qt::Key_Asterisk, onBoard},
    {25, XK_9, XK_parenleft, Qt::Key_9, Qt::Key_ParenLeft, onBoard},
    {29, XK_0, XK_parenright, Qt::Key_0, Qt::Key_ParenRight, onBoard},
    {24, XK_equal, XK_plus, Qt::Key_Equal, Qt::Key_Plus, onBoard},
    {27, XK_minus, XK_underscore, Qt::Key_Minus, Qt::Key_Underscore, onBoard},
    {30, XK_bracketright, XK_braceright, Qt::Key_BracketRight, Qt::Key_BraceRight, onBoard},
    {33, XK_bracketleft, XK_braceleft, Qt::Key_BracketLeft, Qt::Key_BraceLeft, onBoard},
    {39, XK_apostrophe, XK_quotedbl, Qt::Key_Apostrophe, Qt::Key_QuoteDbl, onBoard},
    {41, XK_semicolon, XK_colon, Qt::Key_Semicolon, Qt::Key_Colon, onBoard},
    {42, XK_backslash, XK_bar, Qt::Key_Backslash, Qt::Key_Bar, onBoard},
    {43, XK_comma, XK_less, Qt::Key_Comma, Qt::Key_Less, onBoard},
    {44, XK_slash, XK_question, Qt::Key_Slash, Qt::Key_Question, onBoard},
    {47, XK_period, XK_greater, Qt::Key_Period, Qt::Key_Greater, onBoard},
    {50, XK_grave, XK_asciitilde, Qt::Key_QuoteLeft, Qt::Key_AsciiTilde, onBoard},
    // Whitespace and editing.
    {36, XK_Return, 0, Qt::Key_Return, 0, onBoard},
    {48, XK_Tab, XK_ISO_Left_Tab, Qt::Key_Tab, Qt::Key_Backtab, onBoard},
    {49, XK_space, 0, Qt::Key_Space, 0, onBoard},
    {51, XK_BackSpace, 0, Qt::Key_Backspace, 0, onBoard},
    {53, XK_Escape, 0, Qt::Key_Escape, 0, onBoard},
    {117, XK_Delete, 0, Qt::Key_Delete, 0, onBoard},
    // The Help key sits where PC keyboards have Insert, and a PC keyboard's Insert reports it.
    {114, XK_Insert, 0, Qt::Key_Insert, 0, onBoard},
    // Navigation.
    {115, XK_Home, 0, Qt::Key_Home, 0, onBoard},
    {119, XK_End, 0, Qt::Key_End, 0, onBoard},
    {116, XK_Prior, 0, Qt::Key_PageUp, 0, onBoard},
    {121, XK_Next, 0, Qt::Key_PageDown, 0, onBoard},
    {123, XK_Left, 0, Qt::Key_Left, 0, onBoard},
    {124, XK_Right, 0, Qt::Key_Right, 0, onBoard},
    {125, XK_Down, 0, Qt::Key_Down, 0, onBoard},
    {126, XK_Up, 0, Qt::Key_Up, 0, onBoard},
    // Function keys.
    {122, XK_F1, 0, Qt::Key_F1, 0, onBoard},
    {120, XK_F2, 0, Qt::Key_F2, 0, onBoard},
    {99, XK_F3, 0, Qt::Key_F3, 0, onBoard},
    {118, XK_F4, 0, Qt::Key_F4, 0, onBoard},
    {96, XK_F5, 0, Qt::Key_F5, 0, onBoard},
    {97, XK_F6, 0, Qt::Key_F6, 0, onBoard},
    {98, XK_F7, 0, Qt::Key_F7, 0, onBoard},
    {100, XK_F8, 0, Qt::Key_F8, 0, onBoard},
    {101, XK_F9, 0, Qt::Key_F9, 0, onBoard},
    {109, XK_F10, 0, Qt::Key_F10, 0, onBoard},
    {103, XK_F11, 0, Qt::Key_F11, 0, onBoard},
    {111, XK_F12, 0, Qt::Key_F12, 0, onBoard},
    {105, XK_F13, 0, Qt::Key_F13, 0, onBoard},
    {107, XK_F14, 0, Qt::Key_F14, 0, onBoard},
    {113, XK_F15, 0, Qt::Key_F15, 0, onBoard},
    {106, XK_F16, 0, Qt::Key_F16, 0, onBoard},
    {64, XK_F17, 0, Qt::Key_F17, 0, onBoard},
    {79, XK_F18, 0, Qt::Key_F18, 0, onBoard},
    {80, XK_F19, 0, Qt::Key_F19, 0, onBoard},
    {90, XK_F20, 0, Qt::Key_F20, 0, onBoard},
    // Keypad. A Mac keypad has no NumLock; on a PC keypad without it the same keys navigate.
    {82, XK_KP_0, XK_KP_Insert, Qt::Key_0, Qt::Key_Insert, onKeypad},
    {83, XK_KP_1, XK_KP_End, Qt::Key_1, Qt::Key_End, onKeypad},
    {84, XK_KP_2, XK_KP_Down, Qt::Key_2, Qt::Key_Down, onKeypad},
    {85, XK_KP_3, XK_KP_Next, Qt::Key_3, Qt::Key_PageDown, onKeypad},
    {86, XK_KP_4, XK_KP_Left, Qt::Key_4, Qt::Key_Left, onKeypad},
    {87, XK_KP_5, XK_KP_Begin, Qt::Key_5, Qt::Key_Clear, onKeypad},
    {88, XK_KP_6, XK_KP_Right, Qt::Key_6, Qt::Key_Right, onKeypad},
    {89, XK_KP_7, XK_KP_Home, Qt::Key_7, Qt::Key_Home, onKeypad},
    {91, XK_KP_8, XK_KP_Up, Qt::Key_8, Qt::Key_Up, onKeypad},
    {92, XK_KP_9, XK_KP_Prior, Qt::Key_9, Qt::Key_PageUp, onKeypad},
    {65, XK_KP_Decimal, XK_KP_Delete, Qt::Key_Period, Qt::Key_Delete, onKeypad},
    {67, XK_KP_Multiply, 0, Qt::Key_Asterisk, 0, onKeypad},
    {69, XK_KP_Add, 0, Qt::Key_Plus, 0, onKeypad},
    {75, XK_KP_Divide, 0, Qt::Key_Slash, 0, onKeypad},
    {78, XK_KP_Subtract, 0, Qt::Key_Minus, 0, onKeypad},
    {81, XK_KP_Equal, 0, Qt::Key_Equal, 0, onKeypad},
    {76, XK_KP_Enter, 0, Qt::Key_Enter, 0, onKeypad},
    // Clear is not in the keysym range Qt counts as keypad.
    {71, XK_Clear, 0, Qt::Key_Clear, 0, onBoard},
};

// One row for each of the four modifiers the application stores. Option maps to X11 Mod1 (Qt's
// Alt), and Command maps to Mod4 (Qt's Meta).
constexpr ModifierRow modifierRows[] = {
    {appKitShiftKey, XCB_MOD_MASK_SHIFT, Qt::ShiftModifier},
    {appKitControlKey, XCB_MOD_MASK_CONTROL, Qt::ControlModifier},
    {appKitOptionKey, XCB_MOD_MASK_1, Qt::AltModifier},
    {appKitCommandKey, XCB_MOD_MASK_4, Qt::MetaModifier},
};

// Returns a pointer into the static table, so the pointer stays valid for the whole program. When
// several rows match, the earliest one wins.
template <typename Matches>
const KeyCodeRow* findRow(Matches matches) {
    for (const auto& row : keyRows)
        if (matches(row)) return &row;
    return nullptr;
}

}  // namespace

// The span views the static array directly, so its length is the number of rows in keyRows.
std::span<const KeyCodeRow> keyCodeTable() { return keyRows; }

std::optional<uint32_t> keysymForMacKeyCode(uint32_t macKeyCode) {
    // Key codes missing from the table, such as 10, which the letter rows skip, give nothing. The
    // caller then has no keysym to grab.
    if (auto* row = findRow([&](const KeyCodeRow& r) { return r.macKeyCode == macKeyCode; })) return row->keysym;
    return std::nullopt;
}

std::optional<uint32_t> macKeyCodeForKeysym(uint32_t keysym) {
    // Many rows have an otherKeysym of 0. Without this guard, keysym 0 would match the first of
    // them, Return, and come back as key code 36.
    if (keysym == 0) return std::nullopt;
    // Either level maps to the same key code. For example, XK_ISO_Left_Tab (Shift+Tab) and XK_Tab
    // both give 48, and XK_KP_End and XK_KP_1 both give 83.
    if (auto* row = findRow([&](const KeyCodeRow& r) { return r.keysym == keysym || r.otherKeysym == keysym; }))
        return row->macKeyCode;
    return std::nullopt;
}

std::optional<uint32_t> macKeyCodeForQtKey(int qtKey, bool keypad) {
    // Like the keysym guard: qtKey 0 would otherwise match the first row whose otherQtKey is 0,
    // which is the letter A off the keypad or the keypad Multiply on it.
    if (qtKey == 0) return std::nullopt;
    if (auto* row = findRow(
            [&](const KeyCodeRow& r) { return r.keypad == keypad && (r.qtKey == qtKey || r.otherQtKey == qtKey); }))
        return row->macKeyCode;
    return std::nullopt;
}

// Shift, control, option and command, in that order, as modifierRows lists them.
std::span<const ModifierRow> modifierTable() { return modifierRows; }

uint16_t x11Modifiers(uint32_t appKitModifiers) {
    uint16_t mask = 0;
    for (const auto& row : modifierRows)
        if (appKitModifiers & row.appKitBit) mask |= row.x11Mask;
    return mask;
}

uint32_t appKitModifiers(Qt::KeyboardModifiers qtModifiers) {
    uint32_t bits = 0;
    for (const auto& row : modifierRows)
        if (qtModifiers.testFlag(row.qtModifier)) bits |= row.appKitBit;
    return bits;
}

}  // namespace velunor::desktop
