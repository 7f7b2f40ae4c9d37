// Summaries of timed samples and the figure lines every bench prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velunor::bench {

// Nearest-rank percentile of `values` for `fraction` in [0, 1]; throws std::invalid_argument for an
// empty list or a fraction outside that range.
double percentile(std::vector<double> values, double fraction);

// The middle value; the mean of the two middle values for an even count. Throws like percentile.
double median(std::vector<double> values);

struct Summary {
    double median = 0;
    double p95 = 0;
    double min = 0;
    double max = 0;
    std::size_t count = 0;
};

// Throws std::invalid_argument for an empty list.
Summary summarize(const std::vector<double>& values);

// CPU ticks over a wall-clock interval as a percentage of one core.
double cpuPercentOfOneCore(int64_t ticks, double seconds, long ticksPerSecond);

// value / floor; nullopt when the floor is not above zero (no meaningful ratio).
std::optional<double> ratio(double value, double floor);

// "1.234 ms" for a duration in seconds.
std::string formatMilliseconds(double seconds);

// "median 1.234 ms, p95 2.345 ms, n=50"
std::string describeTimes(const Summary& summary);

// "met" or "MISSED"
std::string verdict(bool met);

// One timed figure with its floor from the same run, printed as one line:
// "<name>: median .., p95 .., n=..; floor <floorName>: median .., p95 .., n=..; 4.20x the floor; target ..: met"
struct TimedFigure {
    std::string name;
    Summary value;
    std::string floorName;
    std::optional<Summary> floor;  // none: the figure has no floor of its own
    std::string target;            // empty: no target
    std::optional<bool> met;       // none: the target does not apply to this run (the text says why)
};
std::string formatFigure(const TimedFigure& figure);

}  // namespace velunor::bench
