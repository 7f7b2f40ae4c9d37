/*
 * Turns hotkey settings to and from JSON and builds their display text. Encoding writes each
 * binding as an adjacent name/object pair in one flat "bindings" array, plus the quick preset's
 * name. Decoding checks the array, its even length and the preset before reading pairs, and throws
 * HotkeyDecodingError on the first thing that does not fit. Display text joins modifier glyphs
 * with a key name from a fixed code table.
 */
#include "app/hotkeys/core/hotkey_settings.h"

#include "platform/bounded_json.h"

#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace velunor {

namespace {

// macOS virtual key codes of the US ANSI layout; keypad keys share the main keys' legends.
constexpr std::pair<uint32_t, std::string_view> keyNames[] = {
    {0, "A"},      {1, "S"},     {2, "D"},     {3, "F"},           {4, "H"},      {5, "G"},         {6, "Z"},
    {7, "X"},      {8, "C"},     {9, "V"},     {11, "B"},          {12, "Q"},     {13, "W"},        {14, "E"},
    {15, "R"},     {16, "Y"},    {17, "T"},    {18, "1"},          {19, "2"},     {20, "3"},        {21, "4"},
    {22, "6"},     {23, "5"},    {24, "="},    {25, "9"},          {26, "7"},     {27, "-"},        {28, "8"},
    {29, "0"},     {30, "]"},    {31, "O"},    {32, "U"},          {33, "["},     {34, "I"},        {35, "P"},
    {37, "L"},     {38, "J"},    {39, "'"},    {40, "K"},          {41, ";"},     {42, "\\"},       {43, ","},
    {44, "/"},     {45, "N"},    {46, "M"},    {47, "."},          {49, "Space"}, {50, "`"},        {53, "Esc"},
    {65, "."},     {67, "*"},    {69, "+"},    {71, "Clear"},      {75, "/"},     {76, "Enter"},    {78, "-"},
    {81, "="},     {82, "0"},    {83, "1"},    {84, "2"},          {85, "3"},     {86, "4"},        {87, "5"},
    {88, "6"},     {89, "7"},    {91, "8"},    {92, "9"},          {96, "F5"},    {97, "F6"},       {98, "F7"},
    {99, "F3"},    {100, "F8"},  {101, "F9"},  {103, "F11"},       {105, "F13"},  {106, "F16"},     {107, "F14"},
    {109, "F10"},  {111, "F12"}, {113, "F15"}, {114, "Help"},      {115, "Home"}, {116, "Page Up"}, {117, "Delete"},
    {118, "F4"},   {119, "End"}, {120, "F2"},  {121, "Page Down"}, {122, "F1"},   {123, "Left"},    {124, "Right"},
    {125, "Down"}, {126, "Up"},
};
// Pins the table's entry count, so an added or dropped row fails to compile.
static_assert(std::size(keyNames) == 93);

const std::unordered_map<uint32_t, std::string>& keyNameTable() {
    // Function-local static: built once, safe against concurrent first calls.
    static const std::unordered_map<uint32_t, std::string> table = [] {
        std::unordered_map<uint32_t, std::string> names;
        // emplace keeps the first name if a code appeared twice.
        for (const auto& [code, name] : keyNames) names.emplace(code, std::string(name));
        return names;
    }();
    return table;
}

// Accepts only a present, integral, non-negative value that fits 32 bits. For example, -1 is an
// integer but not unsigned and is reported out of range, and 4294967296 exceeds the maximum and is
// also out of range.
uint32_t requireUInt32(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) throw HotkeyDecodingError(std::string("missing \"") + key + "\"");
    if (!found->is_number_integer()) throw HotkeyDecodingError(std::string("\"") + key + "\" is not a whole number");
    if (found->is_number_unsigned()) {
        const auto value = found->get<uint64_t>();
        if (value <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(value);
    }
    throw HotkeyDecodingError(std::string("\"") + key + "\" is out of range");
}

}  // namespace

const HotkeySettingsSnapshot& HotkeySettingsSnapshot::defaultSnapshot() {
    static const HotkeySettingsSnapshot value{};
    return value;
}

// Null for every status except Failed; the pointer refers into this object.
const std::string* HotkeyRegistrationStatus::failureMessage() const {
    if (auto* failed = std::get_if<Failed>(&value_)) return &failed->message;
    return nullptr;
}

nlohmann::json toJSON(const HotkeyBinding& binding) {
    return {{"keyCode", binding.keyCode}, {"modifiers", binding.modifiers}, {"isEnabled", binding.isEnabled}};
}

nlohmann::json toJSON(const HotkeySettingsSnapshot& snapshot) {
    nlohmann::json bindings = nlohmann::json::array();
    // The map is ordered by action, so pairs come out in case order, e.g. ["toggleMicrophone",
    // {...}, "restoreAll", {...}].
    for (const auto& [action, binding] : snapshot.bindings) {
        bindings.push_back(toString(action));
        bindings.push_back(toJSON(binding));
    }
    return {{"bindings", std::move(bindings)}, {"quickPreset", toString(snapshot.quickPreset)}};
}

HotkeyBinding hotkeyBindingFromJSON(const nlohmann::json& json) {
    // Every field is required, and a value of the wrong type throws rather than falling back to a
    // default.
    if (!json.is_object()) throw HotkeyDecodingError("a hotkey binding is not an object");
    HotkeyBinding binding;
    binding.keyCode = requireUInt32(json, "keyCode");
    binding.modifiers = requireUInt32(json, "modifiers");
    auto enabled = json.find("isEnabled");
    if (enabled == json.end() || !enabled->is_boolean())
        throw HotkeyDecodingError("\"isEnabled\" is missing or not a boolean");
    binding.isEnabled = enabled->get<bool>();
    return binding;
}

HotkeySettingsSnapshot hotkeySettingsFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw HotkeyDecodingError("hotkey settings are not an object");
    auto bindings = json.find("bindings");
    if (bindings == json.end() || !bindings->is_array())
        throw HotkeyDecodingError("\"bindings\" is missing or not an array");
    // Pairs are name then binding, so an odd count such as 3 means a name without its binding.
    if (bindings->size() % 2 != 0) throw HotkeyDecodingError("\"bindings\" has an odd number of elements");
    auto preset = json.find("quickPreset");
    if (preset == json.end() || !preset->is_string())
        throw HotkeyDecodingError("\"quickPreset\" is missing or not a string");

    HotkeySettingsSnapshot snapshot;
    // The preset is decoded before any binding, so an unknown preset throws even when the bindings
    // are valid.
    auto quickPreset = privacyPresetFromString(preset->get_ref<const std::string&>());
    if (!quickPreset) throw HotkeyDecodingError("unknown quick preset \"" + preset->get<std::string>() + "\"");
    snapshot.quickPreset = *quickPreset;
    // Steps two at a time; index + 1 is always in range because the length is even. An empty array
    // yields a snapshot with no bindings.
    for (std::size_t index = 0; index < bindings->size(); index += 2) {
        const auto& name = (*bindings)[index];
        if (!name.is_string()) throw HotkeyDecodingError("a hotkey action is not a string");
        auto action = hotkeyActionFromString(name.get_ref<const std::string&>());
        if (!action) throw HotkeyDecodingError("unknown hotkey action \"" + name.get<std::string>() + "\"");
        // A repeated action name overwrites the earlier binding instead of throwing.
        snapshot.bindings.insert_or_assign(*action, hotkeyBindingFromJSON((*bindings)[index + 1]));  // later pairs win
    }
    return snapshot;
}

HotkeySettingsSnapshot decodeHotkeySettings(std::string_view bytes) {
    auto parsed = platform::parseBoundedJSON(bytes);
    // A too-deep document gets its own message; every other parse failure is reported as not JSON.
    if (parsed.failure == platform::BoundedJSON::Failure::tooDeep)
        throw HotkeyDecodingError("hotkey settings have " + platform::tooDeepJSONDescription());
    if (!parsed.value) throw HotkeyDecodingError("hotkey settings are not JSON");
    return hotkeySettingsFromJSON(*parsed.value);
}

std::string encodeHotkeySettings(const HotkeySettingsSnapshot& snapshot) { return toJSON(snapshot).dump(); }

// Glyphs are always in control, option, shift, command order, whatever order the bits were set in;
// for example, command with shift gives "⇧⌘", and 0 gives "".
std::string modifierGlyphs(uint32_t modifiers) {
    std::string glyphs;
    if (modifiers & appKitControlKey) glyphs += "^";
    if (modifiers & appKitOptionKey) glyphs += "\u2325";
    if (modifiers & appKitShiftKey) glyphs += "\u21E7";
    if (modifiers & appKitCommandKey) glyphs += "\u2318";
    return glyphs;
}

std::string keyDisplayName(uint32_t keyCode) {
    const auto& table = keyNameTable();
    if (auto found = table.find(keyCode); found != table.end()) return found->second;
    // Codes missing from the table, such as 10, give "Key 10".
    return "Key " + std::to_string(keyCode);
}

std::string shortcutText(const HotkeyBinding& binding) {
    return modifierGlyphs(binding.modifiers) + keyDisplayName(binding.keyCode);
}

}  // namespace velunor
