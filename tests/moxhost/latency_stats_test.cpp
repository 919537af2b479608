// The poll summary's latency figures against a sorted list of the samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "host/moxhost/polling/latency_stats.h"

namespace moxhost {
namespace {

// The nearest-rank quantile of the samples themselves.
double ReferenceMs(std::vector<uint64_t> samples, double q) {
    // samples is taken by value, so this sort reorders a copy and the caller's population keeps
    // its order for the next quantile.
    std::sort(samples.begin(), samples.end());
    // Nearest rank is ceil(q × n), held to at least 1 so that q = 0 still names the smallest
    // sample. For five samples at q = 0.5, ceil(2.5) = 3 picks the third smallest; for two samples
    // at q = 0.99, ceil(1.98) = 2 picks the larger.
    const auto rank = static_cast<size_t>(std::max(1.0, std::ceil(q * static_cast<double>(samples.size()))));
    // Samples are microseconds and the figures milliseconds, so 7 becomes 0.007.
    return samples[rank - 1] / 1000.0;
}

LatencyStats StatsOf(const std::vector<uint64_t>& samples) {
    LatencyStats stats;
    for (uint64_t sample : samples) stats.Add(sample);
    return stats;
}

struct Population {
    const char* name;
    std::vector<uint64_t> samples;
};

// Reads at 9600 baud (tens of ms), with stragglers and time-outs far out.
std::vector<Population> Populations() {
    // A fixed seed draws the same samples on every run, so a failing quantile fails again the same
    // way.
    std::mt19937_64 random(7);
    // A lognormal's median is exp of its first parameter, so these reads centre on 25000 µs (25
    // ms) with a spread of 0.3.
    std::lognormal_distribution<double> exchange(std::log(25000.0), 0.3);
    std::vector<uint64_t> with_outliers;
    for (int i = 0; i < 20000; ++i) with_outliers.push_back(static_cast<uint64_t>(exchange(random)));
    // 300 samples from 5 s upward in 1 ms steps. Of 20300 samples, p99 (rank 20097) and p999 (rank
    // 20280) land among them, while p90 (rank 18270) stays in the main body.
    for (int i = 0; i < 300; ++i) with_outliers.push_back(5000000 + 1000 * static_cast<uint64_t>(i));
    std::vector<uint64_t> small;
    // Because 7 and 200 share no factor, i × 7 mod 200 gives 150 distinct values between 1 and
    // 199, none of them zero.
    for (uint64_t i = 1; i <= 150; ++i) small.push_back(i * 7 % 200);
    std::vector<uint64_t> spread;
    // 125 copies of each power of two from 1 to 2^39 stretch the samples across about twelve
    // decades.
    for (int i = 0; i < 5000; ++i) spread.push_back(uint64_t{1} << (i % 40));
    return {{"exchanges with time-outs", with_outliers}, {"microseconds", small}, {"powers of two", spread},
            {"one sample", {123456}}, {"two samples", {10, 90000000}}};
}

TEST(LatencyStats, FiguresMatchASortedReference) {
    for (const Population& population : Populations()) {
        SCOPED_TRACE(population.name);
        const std::vector<uint64_t>& samples = population.samples;
        const LatencyStats stats = StatsOf(samples);
        EXPECT_EQ(stats.count(), samples.size());
        EXPECT_DOUBLE_EQ(stats.MinMs(), *std::min_element(samples.begin(), samples.end()) / 1000.0);
        EXPECT_DOUBLE_EQ(stats.MaxMs(), *std::max_element(samples.begin(), samples.end()) / 1000.0);
        const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
        // The average is compared within 1e-9 ms and count, min and max exactly. Quantiles below
        // only have to fall within 1% of the sorted reference.
        EXPECT_NEAR(stats.AvgMs(), sum / samples.size() / 1000.0, 1e-9);
        for (double q : {0.5, 0.9, 0.99, 0.999}) {
            const double reference = ReferenceMs(samples, q);
            EXPECT_NEAR(stats.QuantileMs(q), reference, reference * 0.01) << "q " << q;
        }
    }
}

TEST(LatencyStats, SmallValuesAndTheEndsAreExact) {
    const LatencyStats stats = StatsOf({3, 5, 7, 100, 127});
    // Five samples at q = 0.5 give rank 3, the 7 µs sample. The test wants that and both ends
    // exact, not within 1%.
    EXPECT_DOUBLE_EQ(stats.QuantileMs(0.5), 0.007);
    EXPECT_DOUBLE_EQ(stats.QuantileMs(0.0), 0.003);
    EXPECT_DOUBLE_EQ(stats.QuantileMs(1.0), 0.127);
    const LatencyStats far = StatsOf({1000, 987654321});
    EXPECT_DOUBLE_EQ(far.QuantileMs(0.99), 987654.321) << "p99 of two samples is the larger one";
}

TEST(LatencyStats, MergedEqualsAllTogether) {
    const std::vector<Population> populations = Populations();
    const std::vector<uint64_t>& samples = populations[0].samples;
    // The population is cut at 7000 samples, so each part holds both ordinary reads and, in the
    // second part, all the time-outs.
    const std::vector<uint64_t> first(samples.begin(), samples.begin() + 7000);
    const std::vector<uint64_t> rest(samples.begin() + 7000, samples.end());
    LatencyStats merged = StatsOf(first);
    merged.Merge(StatsOf(rest));
    const LatencyStats together = StatsOf(samples);
    EXPECT_EQ(merged.count(), together.count());
    EXPECT_DOUBLE_EQ(merged.MinMs(), together.MinMs());
    EXPECT_DOUBLE_EQ(merged.MaxMs(), together.MaxMs());
    EXPECT_DOUBLE_EQ(merged.AvgMs(), together.AvgMs());
    // Merging must give the same p99 as adding every sample to one object, exactly and not just
    // within 1%.
    EXPECT_DOUBLE_EQ(merged.QuantileMs(0.99), together.QuantileMs(0.99));
}

TEST(LatencyStats, EmptyAndMergedWithEmpty) {
    LatencyStats empty;
    // With no samples the figures read 0 rather than failing.
    EXPECT_EQ(empty.QuantileMs(0.99), 0.0);
    EXPECT_EQ(empty.MinMs(), 0.0);
    LatencyStats one = StatsOf({2500});
    // Merging an empty object must leave the single sample's min and quantile as they were.
    one.Merge(empty);
    EXPECT_DOUBLE_EQ(one.MinMs(), 2.5);
    EXPECT_DOUBLE_EQ(one.QuantileMs(0.99), 2.5);
}

}  // namespace
}  // namespace moxhost
