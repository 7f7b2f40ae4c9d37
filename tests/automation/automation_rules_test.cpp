/*
 * Tests the rule layer beneath the controller. It covers decoding and encoding the stored JSON
 * snapshot, where any bad rule fails the whole snapshot, and the fixed list of built-in templates.
 * It also covers ordering by display name under a given locale, and AutomationRuleStore, which
 * loads from and saves to user defaults. The store keeps unreadable values under numbered backup
 * keys and reports trouble as a notice. Most decoding cases start from one good rule and change a
 * single piece of its text.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "app/automation/automation_rules.h"
#include "platform/user_defaults.h"

namespace velunor {
namespace {

// Base for the decoding cases: every field is present, so each case below differs from a valid
// rule by exactly one change.
const char* const goodRule =
    R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bundleIdentifier":"us.zoom.xos","displayName":"Zoom",)"
    R"("preset":"micOnly","exitBehavior":"leaveAsIs","isEnabled":false})";

// Rule objects must already be joined with commas; this only adds the top-level object and array.
std::string withRules(const std::string& rules) { return R"({"rules":[)" + rules + "]}"; }

// One change of the good rule's text.
std::string changed(const std::string& from, const std::string& to) {
    std::string rule = goodRule;
    // Only the first match is replaced, so changed("false", "0") alters isEnabled, the first field
    // holding that text. If from is absent, find gives npos and replace throws std::out_of_range.
    rule.replace(rule.find(from), from.size(), to);
    return rule;
}

// An unknown key placed before isEnabled is skipped on reading, and toJSON does not write it back.
TEST(AutomationRuleDecoding, ReadsEveryFieldAndIgnoresUnknownKeys) {
    const auto snapshot =
        decodeAutomationPreferences(withRules(changed(R"("isEnabled")", R"("extra":[1],"isEnabled")")));
    ASSERT_EQ(snapshot.rules.size(), 1u);
    const auto& rule = snapshot.rules[0];
    EXPECT_EQ(rule.id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(rule.bundleIdentifier, "us.zoom.xos");
    EXPECT_EQ(rule.displayName, "Zoom");
    EXPECT_EQ(rule.preset, PrivacyPreset::micOnly);
    EXPECT_EQ(rule.exitBehavior, AutomationExitBehavior::leaveAsIs);
    EXPECT_FALSE(rule.isEnabled);
    EXPECT_EQ(toJSON(snapshot.rules[0]).count("extra"), 0u);  // gone at the next save
}

// A lower-case id is accepted on reading and encoded back in upper case.
TEST(AutomationRuleDecoding, LowerCaseIDIsReadAndWrittenBackInUpperCase) {
    const auto snapshot = decodeAutomationPreferences(
        withRules(changed("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f")));
    const auto json = nlohmann::json::parse(encodeAutomationPreferences(snapshot));
    EXPECT_EQ(json["rules"][0]["id"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

// The round trip keeps every field, including a non-ASCII name. An empty snapshot encodes to
// exactly {"rules":[]}.
TEST(AutomationRuleDecoding, EncodedSnapshotDecodesEqual) {
    AutomationPreferencesSnapshot snapshot;
    snapshot.rules = {
        {UUID::random(), "com.apple.FaceTime", "FaceTime", PrivacyPreset::cameraAndMic,
         AutomationExitBehavior::restoreOnQuit, true},
        {UUID::random(), "us.zoom.xos", "Zoom \u00e9", PrivacyPreset::cameraOnly, AutomationExitBehavior::leaveAsIs,
         false},
    };
    EXPECT_EQ(decodeAutomationPreferences(encodeAutomationPreferences(snapshot)), snapshot);
    EXPECT_EQ(encodeAutomationPreferences({}), R"({"rules":[]})");
}

// Stored text that must not decode, with its name used as the test suffix.
struct BadStoredValue {
    const char* name;
    std::string json;
};

class AutomationRuleDecodingFailure : public ::testing::TestWithParam<BadStoredValue> {};

// One bad rule among good ones throws for the whole snapshot, so no partial list is ever loaded.
TEST_P(AutomationRuleDecodingFailure, FailsTheWholeSnapshot) {
    EXPECT_THROW(decodeAutomationPreferences(GetParam().json), AutomationDecodingError);
}

// OneOfThreeLacksIsEnabled drops ,"isEnabled":false from the middle rule only. InvalidUTF8 puts
// the byte 0xFF into the name, which can never appear in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutomationRuleDecodingFailure,
    ::testing::Values(
        BadStoredValue{"NotJSON", "{"}, BadStoredValue{"NotAnObject", "[]"}, BadStoredValue{"NoRules", "{}"},
        BadStoredValue{"RulesNotArray", R"({"rules":{}})"}, BadStoredValue{"RuleNotObject", withRules("1")},
        BadStoredValue{"OneOfThreeLacksIsEnabled",
                       withRules(std::string(goodRule) + "," + changed(R"(,"isEnabled":false)", "") + "," + goodRule)},
        BadStoredValue{"NullDisplayName", withRules(changed(R"("Zoom")", "null"))},
        BadStoredValue{"IsEnabledAsNumber", withRules(changed("false", "0"))},
        BadStoredValue{"UnknownPreset", withRules(changed("micOnly", "cameraOnlyPlease"))},
        BadStoredValue{"UnknownExitBehavior", withRules(changed("leaveAsIs", "restore"))},
        BadStoredValue{"IDNotUUID", withRules(changed("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8"))},
        BadStoredValue{"InvalidUTF8", withRules(changed("Zoom", "Zo\xff"))}),
    [](const auto& info) { return std::string(info.param.name); });

// 2^20 opening brackets go far past the 64-level limit named in the message. The test fails if
// decoding returns normally, and also if it throws anything but AutomationDecodingError.
TEST(AutomationRuleDecoding, DeeplyNestedValueIsRefusedForItsNesting) {
    const std::string deep = R"({"rules":)" + std::string(1 << 20, '[');
    try {
        decodeAutomationPreferences(deep);
        ADD_FAILURE() << "decoded";
    } catch (const AutomationDecodingError& error) {
        EXPECT_STREQ(error.what(), "automation preferences have arrays and objects nested more than 64 levels deep");
    }
}

// Three templates in a fixed order. Each call returns the same object, so the distinct ids stay
// the same for the life of the process.
TEST(AutomationTemplates, BuiltInListKeepsOrderAndIDsForTheProcess) {
    const auto& templates = AutomationTemplate::builtInTemplates();
    ASSERT_EQ(templates.size(), 3u);
    EXPECT_EQ(templates[0].displayName, "FaceTime");
    EXPECT_EQ(templates[0].bundleIdentifier, "com.apple.FaceTime");
    EXPECT_EQ(templates[1].bundleIdentifier, "us.zoom.xos");
    EXPECT_EQ(templates[2].displayName, "Microsoft Teams");
    EXPECT_EQ(templates[2].bundleIdentifier, "com.microsoft.teams2");
    EXPECT_EQ(&AutomationTemplate::builtInTemplates(), &templates);
    EXPECT_NE(templates[0].id, templates[1].id);
}

// The process runs with the C locale (ICU's en_US_POSIX, where case and byte order decide); the
// order must follow the locale it is given.
class DisplayNameOrdering : public ::testing::Test {
protected:
    // Sets the process default to en_US_POSIX, so the default-constructed order is known to follow
    // case and bytes. TearDown puts the earlier default back.
    void SetUp() override {
        previous_ = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US_POSIX"), status);
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous_, status);
    }

    // Each rule's bundle identifier and display name are both the given name; the names come back
    // in their sorted order.
    static std::vector<std::string> sorted(const DisplayNameOrder& order, std::vector<std::string> names) {
        std::vector<AutomationRule> rules;
        for (auto& name : names) rules.push_back({UUID::random(), name, name});
        order.sort(rules);
        std::vector<std::string> result;
        for (auto& rule : rules) result.push_back(rule.displayName);
        return result;
    }

private:
    icu::Locale previous_;
};

// Under en_US, case is ignored and equal names keep their input order, so both zoom/Zoom inputs
// come back unchanged. É sorts with E, between apple and Zebra. The default order puts upper case
// first, giving Zoom before zoom.
TEST_F(DisplayNameOrdering, IsCaseInsensitiveLocaleAwareAndStable) {
    const DisplayNameOrder enUS("en_US");
    using Names = std::vector<std::string>;
    EXPECT_EQ(sorted(enUS, {"zoom", "FaceTime", "Zoom"}), (Names{"FaceTime", "zoom", "Zoom"}));
    EXPECT_EQ(sorted(enUS, {"Zoom", "FaceTime", "zoom"}), (Names{"FaceTime", "Zoom", "zoom"}));
    EXPECT_EQ(sorted(enUS, {"Zebra", "\u00c9mile", "apple"}), (Names{"apple", "\u00c9mile", "Zebra"}));
    // The process's own order differs, so the one above came from the locale given.
    EXPECT_EQ(sorted(DisplayNameOrder(), {"zoom", "FaceTime", "Zoom"}), (Names{"FaceTime", "Zoom", "zoom"}));
}

// ---- Storage

std::string stored(platform::UserDefaults& defaults, const std::string& key) {
    auto data = defaults.data(key);
    return data ? *data : "<none>";
}

// A key that was never written is not an error: no rules and no notice.
TEST(AutomationRuleStorage, AbsentValueLoadsEmptyWithoutNotice) {
    auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
    auto loaded = AutomationRuleStore(defaults).load();
    EXPECT_TRUE(loaded.rules.empty());
    EXPECT_FALSE(loaded.notice);
}

// Load keeps the saved order instead of sorting, so Zed stays ahead of Alpha. A save that returns
// no notice succeeded.
TEST(AutomationRuleStorage, SavedRulesLoadInStoredOrder) {
    auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
    const std::vector<AutomationRule> rules{{UUID::random(), "b", "Zed"}, {UUID::random(), "a", "Alpha"}};
    EXPECT_FALSE(AutomationRuleStore(defaults).save(rules));
    EXPECT_EQ(AutomationRuleStore(defaults).load().rules, rules);
}

// Two unreadable forms: data whose second rule has an unknown preset, and a string where data is
// expected. Each loads as no rules plus a notice quoting the backup key. The next save copies the
// original value there unchanged, then writes readable rules.
TEST(AutomationRuleStorage, UnreadableValueIsKeptAsideBeforeASaveAndTheUserIsTold) {
    const std::vector<platform::DefaultsValue> unreadable{
        platform::DefaultsData{withRules(std::string(goodRule) + "," + changed("micOnly", "videoOnly"))},
        std::string("not data"),
    };
    for (const auto& value : unreadable) {
        auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
        defaults->set(AutomationRuleStore::preferencesKey, value);
        AutomationRuleStore store(defaults);
        auto loaded = store.load();
        EXPECT_TRUE(loaded.rules.empty());
        ASSERT_TRUE(loaded.notice);
        EXPECT_NE(loaded.notice->find("\"automationPreferences.unreadable\""), std::string::npos) << *loaded.notice;

        EXPECT_FALSE(store.save({{UUID::random(), "us.zoom.xos", "Zoom"}}));
        EXPECT_EQ(defaults->object(AutomationRuleStore::backupKey), value);
        EXPECT_EQ(AutomationRuleStore(defaults).load().rules.size(), 1u);
    }
}

// An existing backup is left alone, and the new unreadable value goes to the key with .2 appended.
// Loading twice names .2 both times and creates no .3, so a value already kept is not kept again.
TEST(AutomationRuleStorage, AnEarlierBackupIsNeverOverwritten) {
    auto defaults = std::make_shared<platform::InMemoryUserDefaults>();
    defaults->set(AutomationRuleStore::backupKey, platform::DefaultsData{"older"});
    defaults->set(AutomationRuleStore::preferencesKey, platform::DefaultsData{"newer"});
    for (int launch = 0; launch < 2; ++launch) {  // the same value is not kept twice
        auto loaded = AutomationRuleStore(defaults).load();
        ASSERT_TRUE(loaded.notice);
        EXPECT_NE(loaded.notice->find("automationPreferences.unreadable.2"), std::string::npos);
    }
    EXPECT_EQ(stored(*defaults, AutomationRuleStore::backupKey), "older");
    EXPECT_EQ(stored(*defaults, std::string(AutomationRuleStore::backupKey) + ".2"), "newer");
    EXPECT_FALSE(defaults->object(std::string(AutomationRuleStore::backupKey) + ".3"));
}

// Stores that refuse to write: the stored value stays and the user hears why.
class RefusingDefaults final : public platform::UserDefaults {
public:
    // The backing store; the test writes and reads it directly even while writes through set are
    // refused.
    platform::InMemoryUserDefaults values;
    bool refuse = true;
    std::optional<platform::DefaultsValue> object(const std::string& key) const override { return values.object(key); }
    void set(const std::string& key, platform::DefaultsValue value) override {
        // While refuse is true, every set throws as on a read-only file system, while reads and
        // removes still pass through.
        if (refuse) throw std::system_error(EROFS, std::generic_category(), "read-only");
        values.set(key, std::move(value));
    }
    void remove(const std::string& key) override { values.remove(key); }
};

// When writes fail, the load notice says the value is not saved, and a save returns a notice and
// leaves the stored text. Once writes work, the save keeps the unreadable text under the backup
// key before writing the new rules.
TEST(AutomationRuleStorage, AFailedWriteLeavesTheStoredValueAndSaysSo) {
    auto defaults = std::make_shared<RefusingDefaults>();
    defaults->values.set(AutomationRuleStore::preferencesKey, platform::DefaultsData{"unreadable"});
    AutomationRuleStore store(defaults);
    auto loaded = store.load();
    ASSERT_TRUE(loaded.notice);
    EXPECT_NE(loaded.notice->find("not saved"), std::string::npos) << *loaded.notice;

    auto notice = store.save({{UUID::random(), "us.zoom.xos", "Zoom"}});
    ASSERT_TRUE(notice);
    EXPECT_EQ(stored(defaults->values, AutomationRuleStore::preferencesKey), "unreadable");

    defaults->refuse = false;  // the disk came back: kept first, then saved
    EXPECT_FALSE(store.save({}));
    EXPECT_EQ(stored(defaults->values, AutomationRuleStore::backupKey), "unreadable");
    EXPECT_EQ(stored(defaults->values, AutomationRuleStore::preferencesKey), R"({"rules":[]})");
}

}  // namespace
}  // namespace velunor
