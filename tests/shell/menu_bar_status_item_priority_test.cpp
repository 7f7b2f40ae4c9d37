/*
 * Tests how the menu-bar status item is placed and named. Seeding writes or upgrades its
 * preferred-position keys in user defaults, reading other applications' suites when they can be
 * opened. Parameterized cases supply stored values, optional suite contents, and the exact keys
 * and log lines expected afterwards. Other tests cover opening suites from a directory, continuing
 * when defaults cannot be written, and choosing which status item gets the autosave name, on a
 * fake bar and on a tray-icon bar.
 */
#include "app/shell/menu_bar_status_item_priority.h"

#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktop/app_defaults.h"
#include "platform/user_defaults.h"
#include "tests/support/desktop_fakes.h"

namespace velunor {
namespace {

using platform::DefaultsValue;
using platform::InMemoryUserDefaults;
using testing::CapturingAppLogger;
using Priority = MenuBarStatusItemPriority;
using Values = std::map<std::string, DefaultsValue>;

// The log category whose messages every case compares exactly.
constexpr const char* category = "MenuBarPriority";
// Every key seeding may touch. Each case checks all five and requires absence for any key its
// expectation omits.
const std::vector<std::string> placementKeys = {Priority::ownPositionKey, Priority::ownVisibleKey,
                                                Priority::itemZeroPositionKey, Priority::itemZeroVisibleKey,
                                                Priority::softSeedVersionKey};

// A missing value set yields a null pointer, which stands for a suite that could not be opened.
std::unique_ptr<InMemoryUserDefaults> suiteWith(const std::optional<Values>& values) {
    if (!values) return nullptr;
    auto suite = std::make_unique<InMemoryUserDefaults>();
    for (const auto& [key, value] : *values) suite->set(key, value);
    return suite;
}

struct SeedCase {
    std::string name;
    Values stored;
    std::optional<Values> controlCenter;  // none: the suite cannot be opened
    std::optional<Values> textInput;
    Values expected;  // every placement key afterwards; a key not listed must be absent
    std::vector<std::string> logged;
};
// Lets gtest print a failing case by its name.
void PrintTo(const SeedCase& test, std::ostream* out) { *out << test.name; }

class SeedTest : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SeedTest, WritesTheKeysAndLogsTheLine) {
    const auto& test = GetParam();
    InMemoryUserDefaults defaults;
    // Preloads the values as if an earlier launch had stored them.
    for (const auto& [key, value] : test.stored) defaults.set(key, value);
    auto controlCenter = suiteWith(test.controlCenter);
    auto textInput = suiteWith(test.textInput);
    CapturingAppLogger logger;

    // Suites without values arrive here as null pointers.
    Priority::seedPreferredPosition(defaults, controlCenter.get(), textInput.get(), logger);

    for (const auto& key : placementKeys) {
        SCOPED_TRACE(key);
        auto expected = test.expected.find(key);
        if (expected == test.expected.end())
            EXPECT_FALSE(defaults.object(key).has_value());
        else
            EXPECT_EQ(defaults.object(key), std::optional<DefaultsValue>(expected->second));
    }
    EXPECT_EQ(logger.messages(category), test.logged);
    // The total entry count must equal this category's count, so nothing was logged under any
    // other category.
    EXPECT_EQ(logger.entries.size(), test.logged.size());
}

// A fresh seed writes both positions with the same value, marks both visible, and stores seed
// version 4.
const Values freshAt(double position) {
    return {{Priority::ownPositionKey, position},
            {Priority::ownVisibleKey, true},
            {Priority::itemZeroPositionKey, position},
            {Priority::itemZeroVisibleKey, true},
            {Priority::softSeedVersionKey, int64_t{4}}};
}

// The cases show 400 as the default, or 40 past the largest positive position found. Wi-Fi at 250
// and battery at 300 give 340, and an input menu at 410.5 gives 450.5. Zero and negative positions
// count as absent. An integer battery position is accepted too. A version-2 seed at 3.0 becomes
// 400. A version-2 position of 512 is kept. A version-2 position of 340 becomes 540 from an input
// menu at 500. An Item-0 position is copied with its original type.
INSTANTIATE_TEST_SUITE_P(
    Placement, SeedTest,
    ::testing::Values(SeedCase{"FirstLaunchNextToWiFiAndBattery",
                               {},
                               Values{{Priority::wifiPositionKey, 250.0}, {Priority::batteryPositionKey, int64_t{300}}},
                               std::nullopt,
                               freshAt(340),
                               {"Seeded soft menu-bar preferred position 340.000000"}},
                      SeedCase{"FirstLaunchWithoutSuites",
                               {},
                               std::nullopt,
                               std::nullopt,
                               freshAt(400),
                               {"Seeded soft menu-bar preferred position 400.000000"}},
                      SeedCase{"NegativeAndZeroPositionsCountAsNone",
                               {},
                               Values{{Priority::wifiPositionKey, -20.0}, {Priority::batteryPositionKey, 0.0}},
                               Values{{Priority::itemZeroPositionKey, -5.0}},
                               freshAt(400),
                               {"Seeded soft menu-bar preferred position 400.000000"}},
                      SeedCase{"InputMenuPositionBeyondTheBattery",
                               {},
                               Values{{Priority::wifiPositionKey, 250.0}, {Priority::batteryPositionKey, 300.0}},
                               Values{{Priority::itemZeroPositionKey, 410.5}},
                               freshAt(450.5),
                               {"Seeded soft menu-bar preferred position 450.500000"}},
                      SeedCase{"OldSeedIsUpgraded",
                               {{Priority::softSeedVersionKey, int64_t{2}}, {Priority::ownPositionKey, 3.0}},
                               std::nullopt,
                               std::nullopt,
                               {{Priority::ownPositionKey, 400.0},
                                {Priority::ownVisibleKey, true},
                                {Priority::softSeedVersionKey, int64_t{4}}},
                               {"Upgraded soft menu-bar preferred position to 400.000000"}},
                      SeedCase{"UserPlacedPositionIsKept",
                               {{Priority::softSeedVersionKey, int64_t{2}},
                                {Priority::ownPositionKey, 512.0},
                                {Priority::ownVisibleKey, true}},
                               std::nullopt,
                               std::nullopt,
                               {{Priority::ownPositionKey, 512.0},
                                {Priority::ownVisibleKey, true},
                                {Priority::softSeedVersionKey, int64_t{4}}},
                               {}},
                      SeedCase{"EarlierControlCenterSeedIsUpgradedWithTheInputMenu",
                               {{Priority::softSeedVersionKey, int64_t{2}},
                                {Priority::ownPositionKey, 340.0},
                                {Priority::ownVisibleKey, false},
                                {Priority::itemZeroPositionKey, 340.0}},
                               Values{{Priority::wifiPositionKey, 250.0}, {Priority::batteryPositionKey, 300.0}},
                               Values{{Priority::itemZeroPositionKey, 500.0}},
                               {{Priority::ownPositionKey, 540.0},
                                {Priority::ownVisibleKey, false},
                                {Priority::itemZeroPositionKey, 540.0},
                                {Priority::softSeedVersionKey, int64_t{4}}},
                               {"Upgraded soft menu-bar preferred position to 540.000000"}},
                      SeedCase{"CurrentSeedVersionKeepsAZeroPosition",
                               {{Priority::softSeedVersionKey, int64_t{4}},
                                {Priority::ownPositionKey, 0.0},
                                {Priority::ownVisibleKey, true}},
                               std::nullopt,
                               std::nullopt,
                               {{Priority::ownPositionKey, 0.0},
                                {Priority::ownVisibleKey, true},
                                {Priority::softSeedVersionKey, int64_t{4}}},
                               {}},
                      SeedCase{"UnnamedItemPositionIsMigratedAsFound",
                               {{Priority::itemZeroPositionKey, int64_t{123}}, {Priority::itemZeroVisibleKey, false}},
                               std::nullopt,
                               std::nullopt,
                               {{Priority::ownPositionKey, int64_t{123}},
                                {Priority::ownVisibleKey, false},
                                {Priority::itemZeroPositionKey, int64_t{123}},
                                {Priority::itemZeroVisibleKey, false},
                                {Priority::softSeedVersionKey, int64_t{4}}},
                               {"Migrated menu-bar preferred position from Item-0"}},
                      SeedCase{"MissingVisibilityIsAddedQuietly",
                               {{Priority::softSeedVersionKey, int64_t{4}}, {Priority::ownPositionKey, 77.0}},
                               std::nullopt,
                               std::nullopt,
                               {{Priority::ownPositionKey, 77.0},
                                {Priority::ownVisibleKey, true},
                                {Priority::softSeedVersionKey, int64_t{4}}},
                               {}}),
    [](const auto& info) { return info.param.name; });

TEST(PlacementOnThisDesktop, OtherApplicationsSuitesAreReadOnlyWhenTheyExist) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::filesystem::path path = directory.path().toStdString();

    // No system application keeps a suite here, so the default position is seeded.
    EXPECT_EQ(desktop::otherSuite(Priority::controlCenterSuite, path), nullptr);
    // A name that climbs out of the directory yields no suite, just as a suite that does not exist
    // yields none.
    EXPECT_EQ(desktop::otherSuite("../escape", path), nullptr);
    InMemoryUserDefaults defaults;
    CapturingAppLogger logger;
    // Both suites are null here, so the default position 400 is seeded.
    Priority::seedPreferredPosition(defaults, desktop::otherSuite(Priority::controlCenterSuite, path).get(),
                                    desktop::otherSuite(Priority::textInputMenuAgentSuite, path).get(), logger);
    EXPECT_EQ(defaults.number(Priority::ownPositionKey), 400.0);

    // A suite that exists is read.
    platform::PlistFileUserDefaults(Priority::controlCenterSuite, path).set(Priority::wifiPositionKey, 250.0);
    // Now that a plist exists for the suite, opening it succeeds.
    auto controlCenter = desktop::otherSuite(Priority::controlCenterSuite, path);
    ASSERT_NE(controlCenter, nullptr);
    // Only Wi-Fi at 250 is present and no text-input suite is given, so the position is 250 + 40 =
    // 290.
    EXPECT_EQ(Priority::softPreferredPosition(controlCenter.get(), nullptr), 290.0);
}

// Every read comes back empty and every write throws, which exercises seeding's error handling.
class UnwritableDefaults final : public platform::UserDefaults {
public:
    std::optional<DefaultsValue> object(const std::string&) const override { return std::nullopt; }
    void set(const std::string& key, DefaultsValue) override { throw std::runtime_error("cannot write " + key); }
    void remove(const std::string&) override {}
};

TEST(PlacementOnThisDesktop, UnwritableDefaultsDoNotStopTheLaunch) {
    UnwritableDefaults defaults;
    CapturingAppLogger logger;
    // Exactly one message is logged. It carries the thrown text, which names the seed version key.
    EXPECT_NO_THROW(Priority::seedPreferredPosition(defaults, nullptr, nullptr, logger));
    EXPECT_EQ(logger.messages(category),
              std::vector<std::string>{"Could not store the menu-bar preferred position: cannot write "
                                       "MenuBarStatusItemPriority.SoftSeedVersion"});
}

struct BindCase {
    std::string name;
    std::vector<std::pair<std::optional<std::string>, bool>> items;  // autosave name, has a button
    std::optional<std::size_t> bound;                                // the item named "Velunor" afterwards
    std::vector<std::string> logged;
};
void PrintTo(const BindCase& test, std::ostream* out) { *out << test.name; }

class BindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindTest, NamesTheRightItem) {
    const auto& test = GetParam();
    testing::FakeStatusBar statusBar;
    std::vector<std::shared_ptr<testing::FakeStatusItem>> items;
    // Items are added in order, so each one's position matches its index in the case.
    for (const auto& [name, button] : test.items) items.push_back(statusBar.add(name, button));
    CapturingAppLogger logger;

    Priority::bindStatusItemAutosaveName(statusBar, logger);

    for (std::size_t index = 0; index < items.size(); ++index) {
        SCOPED_TRACE(index);
        const bool named = items[index]->autosaveName() == std::optional<std::string>("Velunor");
        // Exactly the expected index carries the name. When none is expected, no item may carry
        // it.
        EXPECT_EQ(named, test.bound == index);
    }
    EXPECT_EQ(logger.messages(category), test.logged);
}

const std::string bound = "Bound status item autosaveName to Velunor";
const std::string noItem = "No status item available to bind autosave name";

// The cases show the order of choice. An item already named Velunor is left alone and nothing is
// logged. Next comes an item named Item-0, even one without a button and even after an earlier
// item that has one. Otherwise the first item with a button is chosen. No qualifying item logs
// noItem.
INSTANTIATE_TEST_SUITE_P(
    Binding, BindTest,
    ::testing::Values(BindCase{"NoItems", {}, std::nullopt, {noItem}},
                      BindCase{"OnlyItemsWithoutButtons", {{std::nullopt, false}}, std::nullopt, {noItem}},
                      BindCase{"AlreadyNamed", {{"Item-0", true}, {"Velunor", true}}, 1, {}},
                      BindCase{"UnnamedItemZeroBeforeAButton", {{std::nullopt, true}, {"Item-0", false}}, 1, {bound}},
                      BindCase{"FirstItemWithAButton", {{std::nullopt, false}, {std::nullopt, true}}, 1, {bound}}),
    [](const auto& info) { return info.param.name; });

TEST(TrayStatusBar, TheTrayIconIsTheItemThatGetsTheName) {
    desktop::TrayStatusBar statusBar;
    CapturingAppLogger logger;
    // An empty tray bar has nothing to bind.
    Priority::bindStatusItemAutosaveName(statusBar, logger);
    EXPECT_EQ(logger.messages(category), std::vector<std::string>{noItem});

    // Held by a unique_ptr so the icon can be destroyed partway through the test.
    auto hidden = std::make_unique<QSystemTrayIcon>();
    QSystemTrayIcon shown;
    shown.setVisible(true);
    statusBar.addItem(hidden.get());
    statusBar.addItem(&shown);
    ASSERT_EQ(statusBar.items().size(), 2u);
    EXPECT_EQ(statusBar.items()[0]->autosaveName(), std::nullopt);
    // A hidden icon reports no button, and the shown icon reports one.
    EXPECT_FALSE(statusBar.items()[0]->hasButton());
    EXPECT_TRUE(statusBar.items()[1]->hasButton());

    // Cleared so only the second bind's log line is compared.
    logger.entries.clear();
    Priority::bindStatusItemAutosaveName(statusBar, logger);
    // On the tray bar, the autosave name is held as the icon's objectName.
    EXPECT_EQ(shown.objectName(), "Velunor");
    EXPECT_TRUE(hidden->objectName().isEmpty());
    EXPECT_EQ(logger.messages(category), std::vector<std::string>{bound});

    hidden.reset();  // a destroyed icon leaves the bar
    // The bar no longer lists the destroyed icon.
    ASSERT_EQ(statusBar.items().size(), 1u);
    EXPECT_EQ(statusBar.items()[0]->autosaveName(), "Velunor");
}

}  // namespace
}  // namespace velunor
