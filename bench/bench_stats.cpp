/*
 * Reduces samples to median, 95th percentile, smallest and largest values, and writes figures as
 * report lines with a comparison to the floor and a met or MISSED verdict. The samples are taken
 * by value and sorted on the copy, so the caller's order is kept. Empty samples throw
 * invalid_argument, and the ratio yields nothing unless the floor is positive.
 */
#include "bench/bench_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace velunor::bench {

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) throw std::invalid_argument("no samples");
    if (!(fraction >= 0.0 && fraction <= 1.0)) throw std::invalid_argument("percentile outside [0, 1]");
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value that at least this fraction of the samples do not exceed.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[rank == 0 ? 0 : rank - 1];
}

double median(std::vector<double> values) {
    if (values.empty()) throw std::invalid_argument("no samples");
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // An even count averages the two middle values: for {1, 2, 3, 10} the median is 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

Summary summarize(const std::vector<double>& values) {
    if (values.empty()) throw std::invalid_argument("no samples");
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return Summary{median(values), percentile(values, 0.95), *low, *high, values.size()};
}

std::optional<double> ratio(double value, double floor) {
    // Written as a negation, so a floor that is zero, negative or NaN all give no ratio.
    if (!(floor > 0.0)) return std::nullopt;
    return value / floor;
}

std::string formatMilliseconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000.0);
    return text;
}

std::string describeTimes(const Summary& summary) {
    return "median " + formatMilliseconds(summary.median) + ", p95 " + formatMilliseconds(summary.p95) +
           ", n=" + std::to_string(summary.count);
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

std::string formatFigure(const TimedFigure& figure) {
    std::string line = figure.name + ": " + describeTimes(figure.value);
    if (figure.floor) {
        line += "; floor " + figure.floorName + ": " + describeTimes(*figure.floor);
        if (auto times = ratio(figure.value.median, figure.floor->median)) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2fx the floor", *times);
            line += std::string("; ") + text;
        } else {
            line += "; ratio n/a (floor of zero)";
        }
    }
    if (!figure.target.empty()) {
        line += "; target " + figure.target;
        if (figure.met) line += ": " + verdict(*figure.met);
    }
    return line;
}

double cpuPercentOfOneCore(int64_t ticks, double seconds, long ticksPerSecond) {
    // The result is the ticks in seconds over the window's seconds, times 100: 12 ticks at 100 per
    // second over 120 s gives 0.1; a non-positive window or tick rate gives 0.
    if (!(seconds > 0.0) || ticksPerSecond <= 0) return 0.0;
    return static_cast<double>(ticks) / static_cast<double>(ticksPerSecond) / seconds * 100.0;
}

}  // namespace velunor::bench
