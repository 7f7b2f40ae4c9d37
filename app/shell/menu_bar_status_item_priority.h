// Where the menu-bar icon starts and how it keeps the place the user gives it. Before the icon
// exists, the stored preferred position is seeded (or migrated from the unnamed item's keys, or
// upgraded from an earlier seed) next to the system's own items; after launch the icon is given the
// fixed autosave name "Velunor", under whose keys its position is stored from then on.
//
// Inert on Linux: the tray host places the icon by its own rules and reads none of these keys, and
// the Control Center and text-input suites never exist here, so the seed is always the fallback
// position. It runs all the same so that the stored preferences keep the keys and the seed version
// they have on the Mac, and the autosave name becomes the tray icon's object name.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop/app_logger.h"
#include "platform/desktop/status_bar.h"
#include "platform/user_defaults.h"

namespace velunor {

class MenuBarStatusItemPriority {
public:
    static constexpr const char* ownPositionKey = "NSStatusItem Preferred Position Velunor";
    static constexpr const char* ownVisibleKey = "NSStatusItem Visible Velunor";
    static constexpr const char* itemZeroPositionKey = "NSStatusItem Preferred Position Item-0";
    static constexpr const char* itemZeroVisibleKey = "NSStatusItem Visible Item-0";
    static constexpr const char* softSeedVersionKey = "MenuBarStatusItemPriority.SoftSeedVersion";
    static constexpr const char* wifiPositionKey = "NSStatusItem Preferred Position WiFi";
    static constexpr const char* batteryPositionKey = "NSStatusItem Preferred Position Battery";
    static constexpr const char* controlCenterSuite = "com.apple.controlcenter";
    static constexpr const char* textInputMenuAgentSuite = "com.apple.TextInputMenuAgent";
    static constexpr const char* autosaveName = "Velunor";
    static constexpr const char* logCategory = "MenuBarPriority";
    static constexpr int64_t currentSeedVersion = 4;
    static constexpr double systemItemOffset = 40.0;
    static constexpr double fallbackPosition = 400.0;

    // At will-finish-launching. The other applications' suites are read only, and none when they
    // cannot be opened.
    static void seedPreferredPosition(platform::UserDefaults& defaults, const platform::UserDefaults* controlCenter,
                                      const platform::UserDefaults* textInputMenuAgent, desktop::AppLogger& logger);
    // 40 past the largest system position, or 400 when none is positive.
    static double softPreferredPosition(const platform::UserDefaults* controlCenter,
                                        const platform::UserDefaults* textInputMenuAgent);
    // The same from the Control Center's positions alone; none when none is positive.
    static std::optional<double> controlCenterSoftPosition(const platform::UserDefaults* controlCenter);
    // Replaces stored positions that earlier rules seeded with position, once (seed version 4).
    static void upgradeSoftSeeds(platform::UserDefaults& defaults, const platform::UserDefaults* controlCenter,
                                 double position, desktop::AppLogger& logger);
    // After launch, when the status item exists.
    static void bindStatusItemAutosaveName(const desktop::StatusBar& statusBar, desktop::AppLogger& logger);

private:
    static void seed(platform::UserDefaults& defaults, const platform::UserDefaults* controlCenter,
                     const platform::UserDefaults* textInputMenuAgent, desktop::AppLogger& logger);
};

}  // namespace velunor
