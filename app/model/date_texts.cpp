/*
 * Turns dates into user-facing strings through ICU, for a locale and time zone chosen at
 * construction. RelativeTime::between picks the largest fitting unit and a truncated count, and
 * relativeText hands that to an ICU relative formatter. mediumDateShortTime uses an ICU date-time
 * formatter. Both formatters are made on first use and kept in one shared Formatters block behind
 * a mutex, so copies share them and every use of them is serialized.
 */
#include "app/model/date_texts.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>

namespace velunor {

namespace {

// An empty identifier means ICU's default locale.
icu::Locale localeFor(const std::string& id) {
    return id.empty() ? icu::Locale::getDefault() : icu::Locale(id.c_str());
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// ICU takes dates as milliseconds since the epoch, in a double.
double millisecondsSinceEpoch(Date date) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

}  // namespace

struct DateTextFormatter::Formatters {
    std::mutex mutex;  // an ICU formatter is not for two threads at once
    std::unique_ptr<icu::DateFormat> medium;
    std::unique_ptr<icu::RelativeDateTimeFormatter> relative;
};

DateTextFormatter::DateTextFormatter(std::string localeID, std::string timeZoneID)
    : localeID_(std::move(localeID)), timeZoneID_(std::move(timeZoneID)), formatters_(std::make_shared<Formatters>()) {}

// Example: a date 90 s before now gives seconds −90 and magnitude 90. The first step it reaches is
// 60, so the unit is minute, the count is floor(1.5) = 1, and past is true. Under a minute the
// count is in whole seconds; months count as 30 days and years as 365.
RelativeTime RelativeTime::between(Date date, Date now) {
    const double seconds = std::chrono::duration<double>(date - now).count();
    const double magnitude = std::fabs(seconds);
    struct Step {
        double seconds;
        Unit unit;
    };
    // Largest unit first.
    static constexpr Step steps[] = {
        {365.0 * 86400, Unit::year}, {30.0 * 86400, Unit::month}, {7.0 * 86400, Unit::week},
        {86400, Unit::day},          {3600, Unit::hour},          {60, Unit::minute},
    };
    RelativeTime distance{Unit::second, std::floor(magnitude), seconds < 0};
    for (const auto& step : steps) {
        if (magnitude >= step.seconds) {
            distance.unit = step.unit;
            distance.count = std::floor(magnitude / step.seconds);
            break;
        }
    }
    return distance;
}

std::string DateTextFormatter::relativeText(Date date, Date now) const {
    return relativeText(RelativeTime::between(date, now), date);
}

std::string DateTextFormatter::relativeText(const RelativeTime& distance, Date date) const {
    using Unit = RelativeTime::Unit;
    // Indexed by Unit's order, from second to year. The static_assert catches a unit added to the
    // enum without a table entry.
    static constexpr URelativeDateTimeUnit icuUnits[] = {
        UDAT_REL_UNIT_SECOND, UDAT_REL_UNIT_MINUTE, UDAT_REL_UNIT_HOUR, UDAT_REL_UNIT_DAY,
        UDAT_REL_UNIT_WEEK,   UDAT_REL_UNIT_MONTH,  UDAT_REL_UNIT_YEAR,
    };
    static_assert(std::size(icuUnits) == static_cast<std::size_t>(Unit::year) + 1);
    const URelativeDateTimeUnit unit = icuUnits[static_cast<std::size_t>(distance.unit)];
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    {
        std::lock_guard lock(formatters_->mutex);
        auto& formatter = formatters_->relative;
        // A failed creation leaves status failed, so this call falls back to the medium date text.
        if (!formatter) {
            formatter = std::make_unique<icu::RelativeDateTimeFormatter>(
                localeFor(localeID_), nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
            if (U_FAILURE(status)) formatter.reset();  // made again next time
        }
        // A past distance is passed as a negative number, which ICU renders as time ago.
        if (formatter) formatter->formatNumeric(distance.past ? -distance.count : distance.count, unit, text, status);
    }
    // Outside the lock: the fallback takes it too.
    if (U_FAILURE(status)) return mediumDateShortTime(date);
    return utf8(text);
}

std::string DateTextFormatter::mediumDateShortTime(Date date) const {
    std::lock_guard lock(formatters_->mutex);
    auto& format = formatters_->medium;
    // Made once. If ICU cannot make it, an empty string is returned and creation is tried again on
    // the next call. Without a time zone identifier the formatter keeps ICU's default zone.
    if (!format) {
        format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                             localeFor(localeID_)));
        if (!format) return {};
        if (!timeZoneID_.empty())
            format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneID_)));
    }
    icu::UnicodeString text;
    format->format(millisecondsSinceEpoch(date), text);
    return utf8(text);
}

bool DateTextFormatter::formattedAny() const {
    std::lock_guard lock(formatters_->mutex);
    return formatters_->medium || formatters_->relative;
}

std::string verifiedAtText(Date date, const DateTextFormatter& formatter) {
    return "Verified at " + formatter.mediumDateShortTime(date) + ".";
}

}  // namespace velunor
