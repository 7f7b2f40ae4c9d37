/*
 * Turns the table's rows into the lookups the rest of the window uses. Texts are read by indexing
 * the table with the case and are converted to QString. The reverse parse is a linear scan that
 * accepts only an exact raw value.
 */
#include "app/ui/settings_section_ids.h"

namespace velunor {

namespace {

// The size comes from the view itself, since a string_view need not end in a null.
QString latin1(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

std::string_view rawValue(SettingsSectionID section) { return describe(section).rawValue; }

std::optional<SettingsSectionID> settingsSectionFromRawValue(std::string_view text) {
    for (const auto& row : settingsSectionTable)
        if (row.rawValue == text) return row.section;
    return std::nullopt;
}

QString title(SettingsSectionID section) { return latin1(describe(section).title); }

QString symbolName(SettingsSectionID section) { return latin1(describe(section).symbolName); }

}  // namespace velunor
