// Date texts shown to the user, through ICU, in an injectable locale and time zone.
#pragma once

#include <memory>
#include <string>

#include "shared/protocol_models.h"

namespace velunor {

// How far a date lies from now, in the largest unit that fits: what a relative text says, before any
// formatter is made. The count is truncated, as a calendar difference would be.
struct RelativeTime {
    enum class Unit { second, minute, hour, day, week, month, year };
    Unit unit = Unit::second;
    double count = 0;
    bool past = false;  // "ago" rather than "in"; apart from the count, so that none ago and none ahead differ

    static RelativeTime between(Date date, Date now);
    bool operator==(const RelativeTime&) const = default;
};

class DateTextFormatter {
public:
    // Empty identifiers mean the process's default locale and time zone. An unknown time zone
    // identifier falls back to UTC (ICU's behaviour).
    explicit DateTextFormatter(std::string localeID = {}, std::string timeZoneID = {});

    // The time from now to date in the largest unit that fits, short style: "5 min. ago", "in 2 hr.".
    std::string relativeText(Date date, Date now) const;
    // The same for a distance taken earlier from date; date is what a failing formatter falls back to.
    std::string relativeText(const RelativeTime& distance, Date date) const;
    // Medium date with short time: "Mar 1, 2026, 9:15 AM".
    std::string mediumDateShortTime(Date date) const;

    // Whether any text was formatted yet (by this formatter or a copy): each of ICU's formatters
    // brings its locale data into memory.
    bool formattedAny() const;

    const std::string& localeID() const { return localeID_; }
    const std::string& timeZoneID() const { return timeZoneID_; }

private:
    // ICU's formatters, made on first use and kept (copies share them): making one costs far more than
    // a text, and the panel's texts are made again at every refresh.
    struct Formatters;
    std::string localeID_;
    std::string timeZoneID_;
    std::shared_ptr<Formatters> formatters_;
};

// "Verified at " + the medium date with short time + "."
std::string verifiedAtText(Date date, const DateTextFormatter& formatter);

}  // namespace velunor
