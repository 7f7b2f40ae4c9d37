#include "app/model/date_texts.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace velunor {

namespace {

icu::Locale localeFor(const std::string& id) {
    return id.empty() ? icu::Locale::getDefault() : icu::Locale(id.c_str());
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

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

std::string DateTextFormatter::relativeText(Date date, Date now) const {
    const double seconds = std::chrono::duration<double>(date - now).count();
    const double magnitude = std::fabs(seconds);
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Largest unit first; the count is truncated, as a calendar difference would be.
    static constexpr Unit units[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double count = std::floor(magnitude);
    for (const auto& candidate : units) {
        if (magnitude >= candidate.seconds) {
            unit = candidate.unit;
            count = std::floor(magnitude / candidate.seconds);
            break;
        }
    }
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    {
        std::lock_guard lock(formatters_->mutex);
        auto& formatter = formatters_->relative;
        if (!formatter) {
            formatter = std::make_unique<icu::RelativeDateTimeFormatter>(localeFor(localeID_), nullptr, UDAT_STYLE_SHORT,
                                                                         UDISPCTX_CAPITALIZATION_NONE, status);
            if (U_FAILURE(status)) formatter.reset();  // made again next time
        }
        if (formatter) formatter->formatNumeric(seconds < 0 ? -count : count, unit, text, status);
    }
    // Outside the lock: the fallback takes it too.
    if (U_FAILURE(status)) return mediumDateShortTime(date);
    return utf8(text);
}

std::string DateTextFormatter::mediumDateShortTime(Date date) const {
    std::lock_guard lock(formatters_->mutex);
    auto& format = formatters_->medium;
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

std::string verifiedAtText(Date date, const DateTextFormatter& formatter) {
    return "Verified at " + formatter.mediumDateShortTime(date) + ".";
}

}  // namespace velunor
