/*
 * Keeps the app's stored menu-bar position and its status item's autosave name in step with the
 * system's own items. seedPreferredPosition runs seed inside a catch, so a failing defaults write
 * is only logged. seed works out the soft position from the Control Center and text-input suites
 * and lets upgradeSoftSeeds replace older seeds with it. It then keeps an existing own position,
 * copies the Item-0 keys, or writes fresh keys. softSeedVersionKey records that the upgrade ran,
 * so it runs once per seed version. bindStatusItemAutosaveName is called on its own, once the
 * status bar has items.
 */
#include "app/shell/menu_bar_status_item_priority.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

namespace velunor {

namespace {

// printf's %f, as the log lines give positions.
std::string formatPosition(double position) {
    char text[64];
    // %f prints six decimals, so a position of 440 logs as "440.000000".
    std::snprintf(text, sizeof text, "%f", position);
    return text;
}

std::optional<double> numberIn(const platform::UserDefaults* suite, const char* key) {
    // A null suite, one that could not be opened, reads the same as a missing key.
    return suite ? suite->number(key) : std::nullopt;
}

// An integer as user defaults read one: whole numbers and the integer part of a real; else 0.
int64_t integerIn(const platform::UserDefaults& defaults, const char* key) {
    auto value = defaults.object(key);
    if (!value) return 0;
    if (auto* integer = std::get_if<int64_t>(&*value)) return *integer;
    // The fraction is truncated toward zero, so 3.9 reads as 3. Any other stored type gives 0, as
    // does a missing key.
    if (auto* real = std::get_if<double>(&*value)) return static_cast<int64_t>(*real);
    return 0;
}

// A Boolean as user defaults read one: true, or a nonzero number.
bool booleanIn(const platform::UserDefaults& defaults, const char* key) {
    auto value = defaults.object(key);
    if (!value) return false;
    if (auto* flag = std::get_if<bool>(&*value)) return *flag;
    // A stored non-bool counts through number(): 1 reads true and 0 reads false. Anything number()
    // cannot read is false.
    if (auto number = defaults.number(key)) return *number != 0;
    return false;
}

// Returns 0 when neither position is positive, and callers read 0 as "no system position".
double controlCenterMaximum(const platform::UserDefaults* controlCenter) {
    double maximum = 0;
    // Wi-Fi is taken when it is at least 0. Battery replaces it only when larger, so a negative
    // battery never lowers the maximum below 0.
    if (auto wifi = numberIn(controlCenter, MenuBarStatusItemPriority::wifiPositionKey); wifi && *wifi >= 0)
        maximum = *wifi;
    if (auto battery = numberIn(controlCenter, MenuBarStatusItemPriority::batteryPositionKey);
        battery && *battery > maximum)
        maximum = *battery;
    return maximum;
}

}  // namespace

double MenuBarStatusItemPriority::softPreferredPosition(const platform::UserDefaults* controlCenter,
                                                        const platform::UserDefaults* textInputMenuAgent) {
    double maximum = controlCenterMaximum(controlCenter);
    if (auto input = numberIn(textInputMenuAgent, itemZeroPositionKey); input && *input > maximum) maximum = *input;
    // Example: Wi-Fi 120, battery 90 and Item-0 200 give 200 + 40 = 240. With all three missing,
    // null or at most 0, the result is the 400 fallback.
    return maximum > 0 ? maximum + systemItemOffset : fallbackPosition;
}

// Unlike softPreferredPosition, it has no fallback. The upgrade can then match a stored value only
// against a position the Control Center really gave.
std::optional<double> MenuBarStatusItemPriority::controlCenterSoftPosition(
    const platform::UserDefaults* controlCenter) {
    const double maximum = controlCenterMaximum(controlCenter);
    if (maximum > 0) return maximum + systemItemOffset;
    return std::nullopt;
}

void MenuBarStatusItemPriority::upgradeSoftSeeds(platform::UserDefaults& defaults,
                                                 const platform::UserDefaults* controlCenter, double position,
                                                 desktop::AppLogger& logger) {
    // A missing version key reads as 0, so a first launch runs the upgrade. A stored version of 4
    // or more skips it.
    if (integerIn(defaults, softSeedVersionKey) >= currentSeedVersion) return;
    const auto controlCenterPosition = controlCenterSoftPosition(controlCenter);
    auto matches = [&](const char* key) {
        auto stored = defaults.number(key);
        if (!stored) return false;
        // Exact double comparison: only 0, 3 or this launch's Control Center soft position count
        // as earlier seeds. Any other stored value, such as one the user dragged to, is kept.
        return *stored == 0.0 || *stored == 3.0 || (controlCenterPosition && *stored == *controlCenterPosition);
    };
    bool wrote = false;
    for (const char* key : {ownPositionKey, itemZeroPositionKey}) {
        if (!matches(key)) continue;
        defaults.set(key, position);
        wrote = true;
    }
    // Written even when nothing matched, so the check does not run again on later launches.
    defaults.set(softSeedVersionKey, currentSeedVersion);
    if (wrote) logger.log(logCategory, "Upgraded soft menu-bar preferred position to " + formatPosition(position));
}

void MenuBarStatusItemPriority::seedPreferredPosition(platform::UserDefaults& defaults,
                                                      const platform::UserDefaults* controlCenter,
                                                      const platform::UserDefaults* textInputMenuAgent,
                                                      desktop::AppLogger& logger) {
    try {
        // Any std::exception from a defaults write in seed or upgradeSoftSeeds ends the seeding
        // here, leaving whatever keys were already written.
        seed(defaults, controlCenter, textInputMenuAgent, logger);
    } catch (const std::exception& error) {
        // Unwritable defaults must not stop the launch; the icon then takes the desktop's place.
        logger.log(logCategory, std::string("Could not store the menu-bar preferred position: ") + error.what());
    }
}

void MenuBarStatusItemPriority::seed(platform::UserDefaults& defaults, const platform::UserDefaults* controlCenter,
                                     const platform::UserDefaults* textInputMenuAgent, desktop::AppLogger& logger) {
    const double position = softPreferredPosition(controlCenter, textInputMenuAgent);
    // The upgrade runs before the existence checks, so an old seed in the own key is replaced
    // first and then kept by the branch below.
    upgradeSoftSeeds(defaults, controlCenter, position, logger);

    // An existing own position always wins. Only a missing visible flag is filled in, as true.
    if (defaults.object(ownPositionKey)) {
        if (!defaults.object(ownVisibleKey)) defaults.set(ownVisibleKey, true);
        return;
    }
    if (auto itemZero = defaults.object(itemZeroPositionKey)) {
        defaults.set(ownPositionKey, *itemZero);  // copied as found, whatever its type
        // Item-0's stored visibility is carried over through booleanIn, and an absent one becomes
        // true.
        defaults.set(ownVisibleKey,
                     defaults.object(itemZeroVisibleKey) ? booleanIn(defaults, itemZeroVisibleKey) : true);
        defaults.set(softSeedVersionKey, currentSeedVersion);
        logger.log(logCategory, "Migrated menu-bar preferred position from Item-0");
        return;
    }
    defaults.set(ownPositionKey, position);
    defaults.set(ownVisibleKey, true);
    defaults.set(softSeedVersionKey, currentSeedVersion);
    if (!defaults.object(itemZeroPositionKey)) defaults.set(itemZeroPositionKey, position);
    // An Item-0 visible flag that is already stored is kept as it is.
    if (!defaults.object(itemZeroVisibleKey)) defaults.set(itemZeroVisibleKey, true);
    logger.log(logCategory, "Seeded soft menu-bar preferred position " + formatPosition(position));
}

void MenuBarStatusItemPriority::bindStatusItemAutosaveName(const desktop::StatusBar& statusBar,
                                                           desktop::AppLogger& logger) {
    const auto items = statusBar.items();
    auto named = [&](const std::string& name) -> std::shared_ptr<desktop::StatusItem> {
        for (const auto& item : items)
            if (item->autosaveName() == name) return item;
        return nullptr;
    };
    // Preference order: an item already named autosaveName, then the unnamed "Item-0" item, then
    // the first item that has a button.
    auto chosen = named(autosaveName);
    if (!chosen) chosen = named("Item-0");
    if (!chosen) {
        for (const auto& item : items)
            if (item->hasButton()) {
                chosen = item;
                break;
            }
    }
    if (!chosen) {
        logger.log(logCategory, "No status item available to bind autosave name");
        return;
    }
    // Already bound: nothing is set or logged, so repeated calls log the binding once.
    if (chosen->autosaveName() == autosaveName) return;
    chosen->setAutosaveName(autosaveName);
    logger.log(logCategory, std::string("Bound status item autosaveName to ") + autosaveName);
}

}  // namespace velunor
