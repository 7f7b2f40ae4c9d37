// The settings window's sections: one row each in settingsSectionTable, which the sidebar, the
// pages' object names and the stored selection read. A new section is a new case of
// SettingsSectionID and its row here (the table does not compile until every case has its row),
// and its page in SettingsView::sectionBody.
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <string_view>

#include "shared/enum_names.h"

namespace velunor {

// The case order is the sidebar's order.
enum class SettingsSectionID { protection, hotkeys, automations, general, updates };

struct SettingsSectionDescriptor {
    SettingsSectionID section;
    std::string_view rawValue;  // "protection", ...
    std::string_view title;     // "Protection", ...
    std::string_view symbolName;
};

inline constexpr std::array settingsSectionTable{
    SettingsSectionDescriptor{SettingsSectionID::protection, "protection", "Protection", "shield.lefthalf.filled"},
    SettingsSectionDescriptor{SettingsSectionID::hotkeys, "hotkeys", "Hotkeys", "keyboard"},
    SettingsSectionDescriptor{SettingsSectionID::automations, "automations", "Automations", "wand.and.stars"},
    SettingsSectionDescriptor{SettingsSectionID::general, "general", "General", "gearshape"},
    SettingsSectionDescriptor{SettingsSectionID::updates, "updates", "Updates", "arrow.down.circle"},
};
static_assert(coversEveryEnumerator(settingsSectionTable, &SettingsSectionDescriptor::section),
              "settingsSectionTable needs one row per SettingsSectionID, in case order");

// In sidebar order.
inline constexpr auto allSettingsSections = [] {
    std::array<SettingsSectionID, settingsSectionTable.size()> sections{};
    for (std::size_t index = 0; index < sections.size(); ++index) sections[index] = settingsSectionTable[index].section;
    return sections;
}();

constexpr const SettingsSectionDescriptor& describe(SettingsSectionID section) {
    return settingsSectionTable[static_cast<std::size_t>(section)];
}

std::string_view rawValue(SettingsSectionID section);  // "protection", ...
// Exactly a raw value, else none.
std::optional<SettingsSectionID> settingsSectionFromRawValue(std::string_view text);
QString title(SettingsSectionID section);       // "Protection", ...
QString symbolName(SettingsSectionID section);  // "shield.lefthalf.filled", ...

}  // namespace velunor
