// Automation rules: which application switches on which protection while it runs, their stored JSON
// form in the user defaults, and the display-name order of rule lists.
#pragma once

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/privacy_types.h"
#include "app/model/uuid_value.h"
#include "platform/user_defaults.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Collator;
U_NAMESPACE_END

namespace velunor {

enum class AutomationExitBehavior { restoreOnQuit, leaveAsIs };

const std::vector<AutomationExitBehavior>& allAutomationExitBehaviors();
std::string toString(AutomationExitBehavior behavior);  // the raw value, also its id
std::optional<AutomationExitBehavior> automationExitBehaviorFromString(std::string_view text);

struct AutomationRule {
    UUID id;
    std::string bundleIdentifier;  // compared exactly with running applications' identifiers
    std::string displayName;
    PrivacyPreset preset = PrivacyPreset::cameraAndMic;
    AutomationExitBehavior exitBehavior = AutomationExitBehavior::restoreOnQuit;
    bool isEnabled = true;
    bool operator==(const AutomationRule&) const = default;
};

struct AutomationTemplate {
    UUID id;
    std::string displayName;
    std::string bundleIdentifier;
    PrivacyPreset preset = PrivacyPreset::cameraAndMic;
    AutomationExitBehavior exitBehavior = AutomationExitBehavior::restoreOnQuit;

    // FaceTime, Zoom and Microsoft Teams; built once per process, each with a fresh id.
    static const std::vector<AutomationTemplate>& builtInTemplates();
};

struct AutomationPreferencesSnapshot {
    std::vector<AutomationRule> rules;
    bool operator==(const AutomationPreferencesSnapshot&) const = default;
};

// JSON. The decoder throws AutomationDecodingError for anything that does not fit, so one bad rule
// fails the whole snapshot; keys it does not know are ignored.
struct AutomationDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
nlohmann::json toJSON(const AutomationRule& rule);
nlohmann::json toJSON(const AutomationPreferencesSnapshot& snapshot);
AutomationRule automationRuleFromJSON(const nlohmann::json& json);
AutomationPreferencesSnapshot automationPreferencesFromJSON(const nlohmann::json& json);
AutomationPreferencesSnapshot decodeAutomationPreferences(std::string_view bytes);
std::string encodeAutomationPreferences(const AutomationPreferencesSnapshot& snapshot);

// The rules in the user defaults. A stored value that cannot be read is copied to a backup key before
// anything may replace it, and the user is told, so a bad rule never silently costs the others.
class AutomationRuleStore {
public:
    static constexpr const char* preferencesKey = "automationPreferences";
    static constexpr const char* backupKey = "automationPreferences.unreadable";

    struct Loaded {
        std::vector<AutomationRule> rules;  // stored order; empty when nothing could be read
        std::optional<std::string> notice;  // what the user is told about the stored value
    };

    explicit AutomationRuleStore(std::shared_ptr<platform::UserDefaults> defaults);

    Loaded load();
    // Stores the list, replacing the stored value once an unreadable one is kept. Returns a notice
    // for the user when the list could not be stored; the stored value then stays as it was.
    std::optional<std::string> save(const std::vector<AutomationRule>& rules);

private:
    // Copies the unreadable value to the first backup key that is free or already holds it.
    bool keepUnreadableValue();

    std::shared_ptr<platform::UserDefaults> defaults_;
    std::optional<platform::DefaultsValue> unreadable_;  // until it is kept
    std::string keptUnder_;
};

// Locale-aware, case-insensitive order of display names (ICU collation).
class DisplayNameOrder {
public:
    // An empty locale identifier means the process's default locale.
    explicit DisplayNameOrder(const std::string& localeID = {});
    ~DisplayNameOrder();
    DisplayNameOrder(DisplayNameOrder&&) noexcept;
    DisplayNameOrder& operator=(DisplayNameOrder&&) noexcept;

    bool less(std::string_view a, std::string_view b) const;
    // Stable: items whose names compare equal keep their relative order.
    template <typename Item, typename Name>
    void sort(std::vector<Item>& items, Name nameOf) const {
        std::stable_sort(items.begin(), items.end(),
                         [&](const Item& a, const Item& b) { return less(nameOf(a), nameOf(b)); });
    }
    void sort(std::vector<AutomationRule>& rules) const {
        sort(rules, [](const AutomationRule& rule) -> const std::string& { return rule.displayName; });
    }

private:
    // Made on the first comparison: loading the collation data is a noticeable part of the
    // application's start, and most runs never sort a name.
    const icu::Collator* collator() const;

    std::string localeID_;
    mutable std::unique_ptr<icu::Collator> collator_;
    mutable bool collatorMade_ = false;
};

}  // namespace velunor
