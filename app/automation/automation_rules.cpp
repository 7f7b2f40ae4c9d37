/*
 * Converts automation rules to and from their stored JSON form, keeps them in the user defaults,
 * and orders display names with an ICU collator. Decoding runs from bytes through
 * decodeAutomationPreferences and automationPreferencesFromJSON down to automationRuleFromJSON,
 * and any failure throws AutomationDecodingError for the whole snapshot. AutomationRuleStore::load
 * parks a value it cannot read in unreadable_, and every save must first copy that value to a
 * backup key through keepUnreadableValue. DisplayNameOrder builds its collator on the first
 * comparison and falls back to byte order when ICU cannot make one.
 */
#include "app/automation/automation_rules.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <utility>

#include "platform/bounded_json.h"
#include "shared/enum_names.h"

namespace velunor {
namespace {

constexpr auto exitBehaviorNames = std::to_array<EnumNameRow<AutomationExitBehavior>>({
    {AutomationExitBehavior::restoreOnQuit, "restoreOnQuit"},
    {AutomationExitBehavior::leaveAsIs, "leaveAsIs"},
});
// A missing or misordered row stops the build, so adding an AutomationExitBehavior case needs a
// row here too.
static_assert(coversEveryEnumerator(exitBehaviorNames),
              "exitBehaviorNames needs one row per AutomationExitBehavior, in case order");

// Returns the member only when it is present and of exactly the given type, so a number stored as
// a string, or the reverse, is rejected rather than converted.
const nlohmann::json& require(const nlohmann::json& object, const char* key, nlohmann::json::value_t type) {
    auto found = object.find(key);
    if (found == object.end()) throw AutomationDecodingError(std::string("missing \"") + key + "\"");
    if (found->type() != type) throw AutomationDecodingError(std::string("\"") + key + "\" has the wrong type");
    return *found;
}

const std::string& requireString(const nlohmann::json& object, const char* key) {
    // The reference points into `object`, so it is valid only while that JSON value lives.
    return require(object, key, nlohmann::json::value_t::string).get_ref<const std::string&>();
}

}  // namespace

const std::vector<AutomationExitBehavior>& allAutomationExitBehaviors() {
    static const std::vector<AutomationExitBehavior> all{AutomationExitBehavior::restoreOnQuit,
                                                         AutomationExitBehavior::leaveAsIs};
    return all;
}

std::string toString(AutomationExitBehavior behavior) { return enumName(exitBehaviorNames, behavior); }

std::optional<AutomationExitBehavior> automationExitBehaviorFromString(std::string_view text) {
    return enumNamed(exitBehaviorNames, text);
}

const std::vector<AutomationTemplate>& AutomationTemplate::builtInTemplates() {
    // A function-local static, so the ids are drawn once and stay the same for the rest of the
    // process.
    static const std::vector<AutomationTemplate> templates{
        {UUID::random(), "FaceTime", "com.apple.FaceTime", PrivacyPreset::cameraAndMic,
         AutomationExitBehavior::restoreOnQuit},
        {UUID::random(), "Zoom", "us.zoom.xos", PrivacyPreset::cameraAndMic, AutomationExitBehavior::restoreOnQuit},
        {UUID::random(), "Microsoft Teams", "com.microsoft.teams2", PrivacyPreset::cameraAndMic,
         AutomationExitBehavior::restoreOnQuit},
    };
    return templates;
}

nlohmann::json toJSON(const AutomationRule& rule) {
    return {{"id", rule.id.uuidString()},
            {"bundleIdentifier", rule.bundleIdentifier},
            {"displayName", rule.displayName},
            {"preset", toString(rule.preset)},
            {"exitBehavior", toString(rule.exitBehavior)},
            {"isEnabled", rule.isEnabled}};
}

nlohmann::json toJSON(const AutomationPreferencesSnapshot& snapshot) {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& rule : snapshot.rules) rules.push_back(toJSON(rule));
    return {{"rules", std::move(rules)}};
}

// Fields are checked in order and the first problem throws, so the message names only that
// problem. The id, preset and exit behavior must also parse, not just be strings.
AutomationRule automationRuleFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw AutomationDecodingError("a rule is not an object");
    AutomationRule rule;
    const auto& id = requireString(json, "id");
    auto parsedID = UUID::parse(id);
    if (!parsedID) throw AutomationDecodingError("\"id\" is not a UUID: " + id);
    rule.id = *parsedID;
    rule.bundleIdentifier = requireString(json, "bundleIdentifier");
    rule.displayName = requireString(json, "displayName");
    const auto& preset = requireString(json, "preset");
    auto parsedPreset = privacyPresetFromString(preset);
    if (!parsedPreset) throw AutomationDecodingError("unknown preset \"" + preset + "\"");
    rule.preset = *parsedPreset;
    const auto& exit = requireString(json, "exitBehavior");
    auto parsedExit = automationExitBehaviorFromString(exit);
    if (!parsedExit) throw AutomationDecodingError("unknown exit behavior \"" + exit + "\"");
    rule.exitBehavior = *parsedExit;
    // Only a JSON boolean is accepted; 0 or "true" throws.
    rule.isEnabled = require(json, "isEnabled", nlohmann::json::value_t::boolean).get<bool>();
    return rule;
}

// An empty "rules" array gives an empty snapshot. Members other than "rules" are not read.
AutomationPreferencesSnapshot automationPreferencesFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw AutomationDecodingError("automation preferences are not an object");
    const auto& rules = require(json, "rules", nlohmann::json::value_t::array);
    AutomationPreferencesSnapshot snapshot;
    for (const auto& rule : rules) snapshot.rules.push_back(automationRuleFromJSON(rule));
    return snapshot;
}

AutomationPreferencesSnapshot decodeAutomationPreferences(std::string_view bytes) {
    auto parsed = platform::parseBoundedJSON(bytes);
    // Nesting that is too deep gets its own message, and every other parse failure reads as "not
    // JSON".
    if (parsed.failure == platform::BoundedJSON::Failure::tooDeep)
        throw AutomationDecodingError("automation preferences have " + platform::tooDeepJSONDescription());
    if (!parsed.value) throw AutomationDecodingError("automation preferences are not JSON");
    return automationPreferencesFromJSON(*parsed.value);
}

std::string encodeAutomationPreferences(const AutomationPreferencesSnapshot& snapshot) {
    // Compact output; the replace handler writes invalid UTF-8 in names as replacement characters
    // instead of throwing.
    return toJSON(snapshot).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Storage

AutomationRuleStore::AutomationRuleStore(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

// No stored value gives no rules and no notice. Stored data that decodes gives its rules. Anything
// else, whether data that fails to decode or a value of another type, is treated as unreadable.
AutomationRuleStore::Loaded AutomationRuleStore::load() {
    auto value = defaults_->object(preferencesKey);
    if (!value) return {};
    if (const auto* data = std::get_if<platform::DefaultsData>(&*value)) {
        try {
            return {decodeAutomationPreferences(data->bytes).rules, std::nullopt};
        } catch (const std::exception&) {
            // Kept below, like a value of the wrong type.
        }
    }
    // Held until a backup key holds it, and save refuses to write while it is held.
    unreadable_ = std::move(*value);
    const std::string unread = "The saved automation rules could not be read, so none are in use.";
    if (keepUnreadableValue()) return {{}, unread + " They are kept under \"" + keptUnder_ + "\"."};
    return {{}, unread + " Rule changes are not saved until they can be kept aside."};
}

// Tries backupKey, then backupKey.2 up to backupKey.100. A key holding a different value is
// skipped, a key already holding this value is reused without writing, and the first empty key is
// written. For example, with backupKey taken by another value, the value goes to backupKey.2.
bool AutomationRuleStore::keepUnreadableValue() {
    // Nothing pending, so nothing stands in the way of a save.
    if (!unreadable_) return true;
    constexpr int maxBackups = 100;
    for (int index = 1; index <= maxBackups; ++index) {
        const std::string key = index == 1 ? backupKey : std::string(backupKey) + "." + std::to_string(index);
        auto existing = defaults_->object(key);
        if (existing && *existing != *unreadable_) continue;
        try {
            if (!existing) defaults_->set(key, *unreadable_);
        } catch (const std::exception&) {
            // unreadable_ stays set, so the next save tries again.
            return false;
        }
        keptUnder_ = key;
        unreadable_.reset();
        return true;
    }
    // All 100 keys hold other values; the value is still pending.
    return false;
}

// The backup step runs first, so the unreadable value is never overwritten before a copy of it
// exists.
std::optional<std::string> AutomationRuleStore::save(const std::vector<AutomationRule>& rules) {
    if (!keepUnreadableValue())
        return "Automation rules were not saved: the unreadable saved rules could not be kept aside.";
    try {
        defaults_->set(preferencesKey, platform::DefaultsData{encodeAutomationPreferences({rules})});
    } catch (const std::exception&) {
        return "Automation rules could not be saved.";
    }
    return std::nullopt;
}

// ---- Order

DisplayNameOrder::DisplayNameOrder(const std::string& localeID) : localeID_(localeID) {}

// Declared const but caches through mutable members. collatorMade_ is set before creation, so a
// failed creation is not retried and later calls get nullptr.
const icu::Collator* DisplayNameOrder::collator() const {
    if (collatorMade_) return collator_.get();
    collatorMade_ = true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = localeID_.empty() ? icu::Locale::getDefault() : icu::Locale(localeID_.c_str());
    collator_.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) {
        collator_.reset();
        return nullptr;
    }
    // Secondary strength: case is ignored, accents are not.
    collator_->setStrength(icu::Collator::SECONDARY);
    return collator_.get();
}

DisplayNameOrder::~DisplayNameOrder() = default;
DisplayNameOrder::DisplayNameOrder(DisplayNameOrder&&) noexcept = default;
DisplayNameOrder& DisplayNameOrder::operator=(DisplayNameOrder&&) noexcept = default;

bool DisplayNameOrder::less(std::string_view a, std::string_view b) const {
    const icu::Collator* collation = collator();
    // No collator, so names compare by their UTF-8 bytes, which is case-sensitive.
    if (!collation) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto result = collation->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                               icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    // A comparison error counts as not less, so the stable sort leaves that pair in its current
    // order.
    return U_SUCCESS(status) && result == UCOL_LESS;
}

}  // namespace velunor
