// The benches' pure helpers: sample statistics, figure lines, flags and the in-process client's
// report lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "bench/bench_flags.h"
#include "bench/bench_stats.h"
#include "bench/client_timings.h"

namespace velunor::bench {
namespace {

using ::testing::HasSubstr;

// Median averages the two middle values for an even count: {4,1,3,2} sorts to 1,2,3,4, giving
// (2+3)/2 = 2.5. The expected percentiles fit rank ceil(p·n): n=4 gives ceil(3.8) = 4, so 4; n=20
// gives 19, so 19. Fraction 0 gives the smallest value and 1 the largest.
TEST(BenchStats, MedianAndNearestRankPercentile) {
    struct Case {
        std::vector<double> values;
        double median;
        double p95;
    };
    const std::vector<Case> cases = {
        {{7}, 7, 7},
        {{3, 1, 2}, 2, 3},
        {{4, 1, 3, 2}, 2.5, 4},
        // 20 values: the 95th percentile is the 19th smallest, not the largest.
        {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10.5, 19},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(median(c.values), c.median);
        EXPECT_DOUBLE_EQ(percentile(c.values, 0.95), c.p95);
    }
    EXPECT_DOUBLE_EQ(percentile({5, 1, 9}, 0.0), 1);
    EXPECT_DOUBLE_EQ(percentile({5, 1, 9}, 1.0), 9);
}

// An empty sample set and a fraction outside 0 to 1, NaN included, must throw rather than produce
// a number.
TEST(BenchStats, RejectsNoSamplesAndFractionsOutsideZeroToOne) {
    EXPECT_THROW(median({}), std::invalid_argument);
    EXPECT_THROW(summarize({}), std::invalid_argument);
    EXPECT_THROW(percentile({1}, 1.5), std::invalid_argument);
    EXPECT_THROW(percentile({1}, -0.1), std::invalid_argument);
    EXPECT_THROW(percentile({1}, NAN), std::invalid_argument);
}

// summarize works on unsorted input, and ratio returns an empty optional when the divisor is zero
// instead of dividing.
TEST(BenchStats, SummaryAndRatio) {
    const Summary summary = summarize({0.004, 0.002, 0.003});
    EXPECT_DOUBLE_EQ(summary.median, 0.003);
    EXPECT_DOUBLE_EQ(summary.min, 0.002);
    EXPECT_DOUBLE_EQ(summary.max, 0.004);
    EXPECT_EQ(summary.count, 3u);
    EXPECT_DOUBLE_EQ(*ratio(6, 2), 3);
    EXPECT_FALSE(ratio(6, 0));
}

// As the expected text shows, a Summary's first value prints as the median and its second as the
// p95; seconds are printed as milliseconds with three decimals. With a floor, the ratio of medians
// follows: 0.0042 / 0.001 gives 4.20x. The last field decides the verdict: false prints MISSED,
// true prints met, and an empty one prints only the target text.
TEST(BenchStats, FigureLines) {
    const Summary value{0.0042, 0.005, 0.004, 0.006, 50};
    const Summary floor{0.001, 0.0012, 0.0009, 0.0013, 50};
    EXPECT_EQ(formatFigure({"status round trip", value, "start of /bin/true", floor, "within 3x the floor", false}),
              "status round trip: median 4.200 ms, p95 5.000 ms, n=50; floor start of /bin/true: median 1.000 ms, "
              "p95 1.200 ms, n=50; 4.20x the floor; target within 3x the floor: MISSED");
    EXPECT_EQ(formatFigure({"release", floor, "", std::nullopt, "within 20 ms", true}),
              "release: median 1.000 ms, p95 1.200 ms, n=50; target within 20 ms: met");
    EXPECT_EQ(formatFigure({"hold", value, "", std::nullopt, "of 50 ms is for an ordinary hold", std::nullopt}),
              "hold: median 4.200 ms, p95 5.000 ms, n=50; target of 50 ms is for an ordinary hold");
    // A default Summary as floor has a zero median, so the ratio is reported as n/a instead of
    // being divided out.
    EXPECT_THAT(formatFigure({"x", value, "zero", Summary{}, "", std::nullopt}), HasSubstr("ratio n/a"));
}

// At 100 ticks per second, 6 ticks are 0.06 s of CPU; over 60 s that is 0.1 percent. 100 ticks in
// 1 s is a full core, and zero elapsed time gives 0 instead of a division by zero.
TEST(BenchStats, CpuShareOfOneCore) {
    EXPECT_DOUBLE_EQ(cpuPercentOfOneCore(6, 60.0, 100), 0.1);  // 60 ms in a minute
    EXPECT_DOUBLE_EQ(cpuPercentOfOneCore(100, 1.0, 100), 100.0);
    EXPECT_DOUBLE_EQ(cpuPercentOfOneCore(5, 0.0, 100), 0.0);
}

// Each check builds a fresh set, since parse stores the values it reads.
Flags sampleFlags() {
    Flags flags("velunor-bench-x", "Measures x.");
    flags.option("runs", "N", "50", "measured runs").option("host", "DIR", "/tmp/h", "the host").toggle("quick", "q");
    return flags;
}

// parse returns true to go on and false when --help appears, even after other options; "--name
// value" and "--name=value" both set a value.
TEST(BenchFlags, DefaultsBothValueFormsAndToggles) {
    Flags flags = sampleFlags();
    ASSERT_TRUE(flags.parse({}));
    EXPECT_EQ(flags.integer("runs", 1, 100), 50);
    EXPECT_FALSE(flags.isOn("quick"));

    flags = sampleFlags();
    ASSERT_TRUE(flags.parse({"--runs", "7", "--host=/srv/x", "--quick"}));
    EXPECT_EQ(flags.integer("runs", 1, 100), 7);
    EXPECT_EQ(flags.text("host"), "/srv/x");
    EXPECT_TRUE(flags.isOn("quick"));

    flags = sampleFlags();
    EXPECT_FALSE(flags.parse({"--runs", "7", "--help"}));
    EXPECT_THAT(flags.usage(), HasSubstr("--runs N"));
    EXPECT_THAT(flags.usage(), HasSubstr("(default: 50)"));
}

// Malformed command lines throw from parse: an unknown option, an option missing its value, a bare
// word, and a value given to a toggle.
TEST(BenchFlags, BadCommandLines) {
    const std::vector<std::vector<std::string>> bad = {
        {"--nope"},
        {"--runs"},
        {"stray"},
        {"--quick=yes"},
    };
    for (const auto& arguments : bad) {
        Flags flags = sampleFlags();
        EXPECT_THROW(flags.parse(arguments), FlagError) << arguments[0];
    }
    // parse takes any text as a value; range and form are checked only when integer reads it, here
    // against 1 to 100.
    for (const std::string value : {"", "0", "101", "5x", "-3", "1.5"}) {
        Flags flags = sampleFlags();
        ASSERT_TRUE(flags.parse({"--runs", value}));
        EXPECT_THROW(flags.integer("runs", 1, 100), FlagError) << value;
    }
    Flags flags = sampleFlags();
    ASSERT_TRUE(flags.parse({"--runs", "2.5"}));
    EXPECT_DOUBLE_EQ(flags.number("runs", 1, 60), 2.5);
    // number rejects non-finite values, values outside 1 to 60 and trailing units, even though 2.5
    // passes.
    for (const std::string value : {"nan", "inf", "0.5", "1e9", "2s"}) {
        Flags numbers = sampleFlags();
        ASSERT_TRUE(numbers.parse({"--runs=" + value}));
        EXPECT_THROW(numbers.number("runs", 1, 60), FlagError) << value;
    }
}

// Request times are kept per name in line order, whitespace-only lines are skipped, and a later
// held line replaces an earlier one: {812, 813} then {812} leaves {812}.
TEST(ClientTimings, RoundTripOfTheClientsLines) {
    const std::string output = formatRequestLine("detect", 0.0012) + "\n" + formatRequestLine("hold", 0.0031) + "\n" +
                               formatHeldLine({812, 813}) + "\n  \n" + formatRequestLine("hold", 0.0029) + "\n" +
                               formatHeldLine({812}) + "\n";
    const auto timings = parseClientTimings(output);
    EXPECT_EQ(timings.seconds.at("detect"), std::vector<double>({0.0012}));
    EXPECT_EQ(timings.seconds.at("hold"), std::vector<double>({0.0031, 0.0029}));
    EXPECT_EQ(timings.heldPids, std::vector<pid_t>({812}));
}

// Any line outside the two forms throws: a missing or extra field, a negative or non-numeric time,
// pid 0, a pid with trailing characters, and a plain error sentence.
TEST(ClientTimings, RejectsLinesOfAnyOtherForm) {
    for (const std::string output :
         {"request hold\n", "request hold 1.0 extra\n", "request hold -1\n", "request hold abc\n", "held 0\n",
          "held 12x\n", "Protection service is unavailable.\n"}) {
        EXPECT_THROW(parseClientTimings(output), std::invalid_argument) << output;
    }
}

}  // namespace
}  // namespace velunor::bench
