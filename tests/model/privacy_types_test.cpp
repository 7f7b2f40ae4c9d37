/*
 * Checks the hotkey and privacy value types. Preset and action names round-trip through text, and
 * action order fixes hotkey IDs 1 to 4. Sources and registration statuses compare by case and
 * payload, and UUID text parses in either case and prints in upper case. Hotkey settings JSON
 * decodes strictly and encodes with sorted keys, and shortcuts render as modifier glyphs followed
 * by a key name.
 */
#include <gtest/gtest.h>

#include "app/hotkeys/core/hotkey_settings.h"

using namespace velunor;

namespace {

TEST(PrivacyPresetTest, RawValuesAndWhatEachWants) {
    const std::tuple<PrivacyPreset, const char*, bool, bool> rows[] = {
        {PrivacyPreset::cameraOnly, "cameraOnly", true, false},
        {PrivacyPreset::micOnly, "micOnly", false, true},
        {PrivacyPreset::cameraAndMic, "cameraAndMic", true, true},
    };
    // Asserting the count first keeps the index loop within rows and the preset list.
    ASSERT_EQ(allPrivacyPresets().size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        const auto& [preset, name, camera, mic] = rows[index];
        EXPECT_EQ(allPrivacyPresets()[index], preset);
        EXPECT_EQ(toString(preset), name);
        EXPECT_EQ(privacyPresetFromString(name), preset);
        EXPECT_EQ(wantsCameraPrivacy(preset), camera);
        EXPECT_EQ(wantsMicrophoneMute(preset), mic);
    }
    // Name lookup is case sensitive, so a capitalised name finds nothing.
    EXPECT_FALSE(privacyPresetFromString("CameraOnly"));
}

TEST(HotkeyActionTest, OrderGivesTheHotKeyIDs) {
    const char* names[] = {"toggleMicrophone", "toggleCameraPrivacy", "restoreAll", "togglePrivacyPreset"};
    ASSERT_EQ(allHotkeyActions().size(), 4u);
    // Each action's ID is its position plus one, so 0 and 5 fall outside the range and find no
    // action.
    for (uint32_t id = 1; id <= 4; ++id) {
        const auto action = allHotkeyActions()[id - 1];
        EXPECT_EQ(toString(action), names[id - 1]);
        EXPECT_EQ(hotkeyActionFromString(names[id - 1]), action);
        EXPECT_EQ(hotKeyID(action), id);
        EXPECT_EQ(hotkeyActionForID(id), action);
    }
    EXPECT_FALSE(hotkeyActionForID(0));
    EXPECT_FALSE(hotkeyActionForID(5));
    EXPECT_FALSE(hotkeyActionFromString("mute"));
}

TEST(PrivacyActionSourceTest, EqualityComparesCaseAndPayload) {
    const auto rule = UUID::random();
    EXPECT_EQ(PrivacyActionSource::automation(rule), PrivacyActionSource::automation(rule));
    EXPECT_NE(PrivacyActionSource::automation(rule), PrivacyActionSource::automation(UUID::random()));
    EXPECT_EQ(PrivacyActionSource::hotkey(HotkeyActionID::restoreAll),
              PrivacyActionSource::hotkey(HotkeyActionID::restoreAll));
    EXPECT_NE(PrivacyActionSource::hotkey(HotkeyActionID::restoreAll),
              PrivacyActionSource::hotkey(HotkeyActionID::toggleMicrophone));
    EXPECT_NE(PrivacyActionSource::menu(), PrivacyActionSource::termination());
    EXPECT_EQ(PrivacyActionSource::automationRestore(), PrivacyActionSource::automationRestore());
    // as<T>() returns a pointer to the payload when the source holds that case, and nullptr for
    // any other case.
    ASSERT_NE(PrivacyActionSource::automation(rule).as<PrivacyActionSource::Automation>(), nullptr);
    EXPECT_EQ(PrivacyActionSource::automation(rule).as<PrivacyActionSource::Automation>()->ruleID, rule);
    EXPECT_EQ(PrivacyActionSource::menu().as<PrivacyActionSource::Hotkey>(), nullptr);
}

TEST(UUIDTest, TextRoundTripInUpperCase) {
    // Lower-case input is accepted and printing gives upper case. Empty text, text without
    // hyphens, a non-hex "g" and a braced form with a short last group are all rejected.
    const auto parsed = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse(parsed->uuidString()), parsed);
    for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
                            "{e621e1f8-c36c-495a-93fc-0c247a3e6e5}"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    EXPECT_NE(UUID::random(), UUID::random());
}

TEST(HotkeyRegistrationStatusTest, FailedStatusesCompareBySentence) {
    EXPECT_EQ(HotkeyRegistrationStatus::failed("a"), HotkeyRegistrationStatus::failed("a"));
    EXPECT_NE(HotkeyRegistrationStatus::failed("a"), HotkeyRegistrationStatus::failed("b"));
    EXPECT_NE(HotkeyRegistrationStatus::inactive(), HotkeyRegistrationStatus::active());
    EXPECT_EQ(*HotkeyRegistrationStatus::failed("a").failureMessage(), "a");
    EXPECT_EQ(HotkeyRegistrationStatus::unassigned().failureMessage(), nullptr);
}

TEST(HotkeySettingsJSONTest, EncodesAlternatingBindingsAndDecodesThemBack) {
    // Output keys appear in sorted order, both at the top level and inside each binding object, as
    // the expected strings here and below show.
    EXPECT_EQ(encodeHotkeySettings(HotkeySettingsSnapshot::defaultSnapshot()),
              R"({"bindings":[],"quickPreset":"cameraAndMic"})");

    // Bindings form one array that alternates an action name with its binding object. Unknown keys
    // such as "extra" are ignored, and input key order is free.
    const auto decoded = decodeHotkeySettings(
        R"({"quickPreset":"micOnly","extra":1,"bindings":["toggleMicrophone",{"keyCode":46,"modifiers":1179648,"isEnabled":true},)"
        R"("restoreAll",{"isEnabled":false,"keyCode":0,"modifiers":0},"toggleMicrophone",{"keyCode":45,"modifiers":0,"isEnabled":true}]})");
    EXPECT_EQ(decoded.quickPreset, PrivacyPreset::micOnly);
    ASSERT_EQ(decoded.bindings.size(), 2u);
    EXPECT_EQ(decoded.bindings.at(HotkeyActionID::toggleMicrophone),
              (HotkeyBinding{45, 0, true}));  // the later pair wins
    EXPECT_EQ(decoded.bindings.at(HotkeyActionID::restoreAll), (HotkeyBinding{0, 0, false}));

    HotkeySettingsSnapshot snapshot;
    snapshot.bindings[HotkeyActionID::toggleMicrophone] = {46, 0x120000, true};
    snapshot.bindings[HotkeyActionID::togglePrivacyPreset] = {53, 0x40000, false};
    // Encoding then decoding a snapshot gives back an equal one.
    EXPECT_EQ(decodeHotkeySettings(encodeHotkeySettings(snapshot)), snapshot);
    EXPECT_EQ(
        encodeHotkeySettings([] {
            HotkeySettingsSnapshot one;
            // 1179648 equals 0x120000, so this is the same modifier value written in decimal.
            one.bindings[HotkeyActionID::toggleMicrophone] = {46, 1179648, true};
            return one;
        }()),
        R"({"bindings":["toggleMicrophone",{"isEnabled":true,"keyCode":46,"modifiers":1179648}],"quickPreset":"cameraAndMic"})");
}

TEST(HotkeySettingsJSONTest, AnythingThatDoesNotFitFailsAsAWhole) {
    // Each text must make the whole decode throw: an unknown action or preset, a name without its
    // object, a missing field, a negative, fractional or 2^32 key code, a non-boolean isEnabled,
    // bindings as an object, a missing top-level key, a non-object root, and invalid JSON.
    const char* invalid[] = {
        R"({"bindings":["nextTrack",{"keyCode":1,"modifiers":0,"isEnabled":true}],"quickPreset":"cameraOnly"})",
        R"({"bindings":[],"quickPreset":"everything"})",
        R"({"bindings":["toggleMicrophone"],"quickPreset":"cameraOnly"})",
        R"({"bindings":["toggleMicrophone",{"keyCode":1,"modifiers":0}],"quickPreset":"cameraOnly"})",
        R"({"bindings":["toggleMicrophone",{"keyCode":-1,"modifiers":0,"isEnabled":true}],"quickPreset":"cameraOnly"})",
        R"({"bindings":["toggleMicrophone",{"keyCode":1.5,"modifiers":0,"isEnabled":true}],"quickPreset":"cameraOnly"})",
        R"({"bindings":["toggleMicrophone",{"keyCode":4294967296,"modifiers":0,"isEnabled":true}],"quickPreset":"cameraOnly"})",
        R"({"bindings":["toggleMicrophone",{"keyCode":1,"modifiers":0,"isEnabled":1}],"quickPreset":"cameraOnly"})",
        R"({"bindings":{},"quickPreset":"cameraOnly"})",
        R"({"bindings":[]})",
        R"({"quickPreset":"cameraOnly"})",
        R"([])",
        "not json",
    };
    for (const char* text : invalid) EXPECT_THROW(decodeHotkeySettings(text), HotkeyDecodingError) << text;
    // 4294967295 is the largest uint32 value and is accepted, so key codes span the uint32 range
    // exactly.
    EXPECT_EQ(
        decodeHotkeySettings(
            R"({"bindings":["restoreAll",{"keyCode":4294967295,"modifiers":0,"isEnabled":true}],"quickPreset":"cameraOnly"})")
            .bindings.at(HotkeyActionID::restoreAll)
            .keyCode,
        4294967295u);
}

TEST(ShortcutTextTest, GlyphsThenKeyName) {
    // Glyphs always come in this fixed order, and bits outside the four modifiers, such as
    // 0x10000, add nothing.
    EXPECT_EQ(modifierGlyphs(0x1E0000), "^\u2325\u21E7\u2318");
    EXPECT_EQ(modifierGlyphs(0x10000), "");
    EXPECT_EQ(modifierGlyphs(0), "");
    // Codes without a name fall back to "Key N", and two different codes, 29 and 82, both show
    // "0".
    const std::pair<uint32_t, const char*> keys[] = {{53, "Esc"},     {36, "Key 36"},     {127, "Key 127"},
                                                     {29, "0"},       {82, "0"},          {42, "\\"},
                                                     {117, "Delete"}, {121, "Page Down"}, {126, "Up"}};
    for (const auto& [code, name] : keys) EXPECT_EQ(keyDisplayName(code), name) << code;
    // shortcutText writes the modifier glyphs, then the key name; the enabled flag does not appear
    // in the text.
    EXPECT_EQ(shortcutText({46, 0x120000, true}), "\u21E7\u2318M");
    EXPECT_EQ(shortcutText({49, 0xC0000, true}), "^\u2325Space");
    EXPECT_EQ(shortcutText({36, 0x100000, true}), "\u2318Key 36");
}

}  // namespace
