// The key and modifier tables: every numbering agrees with the others, with the names shortcuts are
// shown by, and with the keyboard of a real X server.
#include "platform/desktop/key_codes.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "app/hotkeys/core/hotkey_settings.h"
#include "tests/hotkeys/x_session.h"

namespace velunor::testing {
namespace {

using namespace desktop;

// The character a keysym types, for the printable Latin-1 keysyms and the keypad's digits and
// operators (which X numbers 0xFF80 above their character); 0 for the others.
char legend(uint32_t keysym) {
    if (keysym > 0x20 && keysym < 0x7F) return static_cast<char>(keysym);
    if (keysym >= XK_KP_Multiply && keysym <= XK_KP_Equal) return static_cast<char>(keysym - 0xFF80);
    return 0;
}

TEST(KeyCodeTable, EachKeysymAndQtKeyLeadsBackToItsOwnKeyCode) {
    for (const auto& row : keyCodeTable()) {
        SCOPED_TRACE(row.macKeyCode);
        EXPECT_EQ(keysymForMacKeyCode(row.macKeyCode), row.keysym);
        EXPECT_EQ(macKeyCodeForKeysym(row.keysym), row.macKeyCode);
        EXPECT_EQ(macKeyCodeForQtKey(row.qtKey, row.keypad), row.macKeyCode);
        if (row.otherKeysym) {
            EXPECT_EQ(macKeyCodeForKeysym(row.otherKeysym), row.macKeyCode);
        }
        if (row.otherQtKey) {
            EXPECT_EQ(macKeyCodeForQtKey(row.otherQtKey, row.keypad), row.macKeyCode);
        }
    }
}

TEST(KeyCodeTable, QtKeysAreTheKeysymsCharacters) {
    for (const auto& row : keyCodeTable()) {
        SCOPED_TRACE(row.macKeyCode);
        if (const char typed = legend(row.keysym)) {
            EXPECT_EQ(row.qtKey, std::toupper(typed));
        }
        if (const char typed = legend(row.otherKeysym); typed && row.otherQtKey) {
            EXPECT_EQ(row.otherQtKey, std::toupper(typed));
        }
    }
}

TEST(KeyCodeTable, EveryNamedKeyHasTheKeysymItsNameSays) {
    const std::map<std::string, uint32_t> namedKeys = {
        {"Space", XK_space}, {"Esc", XK_Escape},     {"Clear", XK_Clear},   {"Enter", XK_KP_Enter},
        {"Help", XK_Insert}, {"Home", XK_Home},      {"Page Up", XK_Prior}, {"Delete", XK_Delete},
        {"End", XK_End},     {"Page Down", XK_Next}, {"Left", XK_Left},     {"Right", XK_Right},
        {"Down", XK_Down},   {"Up", XK_Up},
    };
    for (uint32_t code = 0; code < 128; ++code) {
        const std::string name = keyDisplayName(code);
        if (name == "Key " + std::to_string(code)) continue;
        SCOPED_TRACE(std::to_string(code) + " " + name);
        const auto keysym = keysymForMacKeyCode(code);
        ASSERT_TRUE(keysym.has_value());
        if (name.size() == 1)
            EXPECT_EQ(std::toupper(legend(*keysym)), name[0]);
        else if (name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1])))
            EXPECT_EQ(*keysym, XK_F1 + std::stoul(name.substr(1)) - 1);
        else
            EXPECT_EQ(*keysym, namedKeys.at(name));
    }
}

TEST(KeyCodeTable, KeysOutsideTheTableHaveNoCode) {
    EXPECT_EQ(keysymForMacKeyCode(10), std::nullopt);
    EXPECT_EQ(keysymForMacKeyCode(56), std::nullopt);  // the shift key itself
    EXPECT_EQ(macKeyCodeForKeysym(XK_Shift_L), std::nullopt);
    EXPECT_EQ(macKeyCodeForKeysym(0), std::nullopt);
    EXPECT_EQ(macKeyCodeForQtKey(Qt::Key_Shift, false), std::nullopt);
    EXPECT_EQ(macKeyCodeForQtKey(Qt::Key_Return, true), std::nullopt);
}

TEST(KeyCodeTable, TheKeypadIsToldApartFromTheMainKeys) {
    const struct {
        int qtKey;
        bool keypad;
        uint32_t macKeyCode;
    } cases[] = {
        {Qt::Key_Plus, false, 24},  {Qt::Key_Plus, true, 69},     {Qt::Key_0, false, 29},
        {Qt::Key_0, true, 82},      {Qt::Key_Insert, false, 114}, {Qt::Key_Insert, true, 82},
        {Qt::Key_Delete, true, 65}, {Qt::Key_Clear, false, 71},   {Qt::Key_Clear, true, 87},
    };
    for (const auto& key : cases) {
        SCOPED_TRACE(key.macKeyCode);
        EXPECT_EQ(macKeyCodeForQtKey(key.qtKey, key.keypad), key.macKeyCode);
    }
}

TEST(ModifierTable, TranslationsKeepTheFourModifiersAndDropEveryOtherBit) {
    const struct {
        const char* name;
        uint32_t appKit;
        uint16_t x11;
        Qt::KeyboardModifiers qt;
    } cases[] = {
        {"shift-command", appKitShiftKey | appKitCommandKey, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4,
         Qt::ShiftModifier | Qt::MetaModifier},
        {"control", appKitControlKey, XCB_MOD_MASK_CONTROL, Qt::ControlModifier},
        {"option", appKitOptionKey, XCB_MOD_MASK_1, Qt::AltModifier},
        {"all four", appKitModifierMask, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4,
         Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier},
        {"none", 0, 0, Qt::NoModifier},
    };
    for (const auto& modifiers : cases) {
        SCOPED_TRACE(modifiers.name);
        EXPECT_EQ(x11Modifiers(modifiers.appKit), modifiers.x11);
        EXPECT_EQ(appKitModifiers(modifiers.qt), modifiers.appKit);
        // Caps lock and the function key (AppKit), keypad (Qt).
        EXPECT_EQ(x11Modifiers(modifiers.appKit | 0x10000 | 0x800000), modifiers.x11);
        EXPECT_EQ(appKitModifiers(modifiers.qt | Qt::KeypadModifier), modifiers.appKit);
    }
}

// The table describes the US layout; an X server's default keyboard map is that layout, so each
// row's keysym must be on a key of it, and a row's two levels on the same key.
TEST(KeyCodeTable, AgreesWithTheKeyboardOfARealXServer) {
    XvfbDisplay display;
    if (!display.unavailable().empty()) GTEST_SKIP() << display.unavailable();
    OtherXClient client(display.name());
    // Keys a PC keyboard map does not carry: Clear, and F13 to F20, which it names otherwise.
    const std::set<uint32_t> notOnAPCKeyboard = {71, 105, 107, 113, 106, 64, 79, 80, 90};

    auto keysOf = [&](uint32_t keysym) {
        std::set<xcb_keycode_t> keys;
        xcb_keycode_t* found = client.keycodes(keysym);
        for (const xcb_keycode_t* key = found; key && *key != XCB_NO_SYMBOL; ++key) keys.insert(*key);
        std::free(found);
        return keys;
    };
    for (const auto& row : keyCodeTable()) {
        SCOPED_TRACE(row.macKeyCode);
        const auto keys = keysOf(row.keysym);
        EXPECT_EQ(keys.empty(), notOnAPCKeyboard.contains(row.macKeyCode));
        if (!row.otherKeysym) continue;
        const auto otherKeys = keysOf(row.otherKeysym);
        EXPECT_TRUE(std::ranges::any_of(keys, [&](auto key) { return otherKeys.contains(key); }))
            << "the two levels are on different keys";
    }
}

}  // namespace
}  // namespace velunor::testing
