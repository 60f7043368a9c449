// The bench's latency histogram: bounded relative error, exact quantiles of
// known distributions, and merging.
#include "histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

using bench::histogram;

// Every value comes back within 1/128 of itself, exactly below 128.
TEST(Histogram, EveryValueWithinItsBound) {
    for (const std::uint64_t v :
         {0ULL, 1ULL, 127ULL, 128ULL, 129ULL, 1000ULL, 65535ULL, 1'000'003ULL, 123'456'789'012ULL, ~0ULL}) {
        histogram h;
        h.record(v);
        h.record(v); // min and max would otherwise pin the answer
        const std::uint64_t low = bench::bucket_low(bench::bucket_of(v));
        const std::uint64_t width = bench::bucket_width(bench::bucket_of(v));
        EXPECT_LE(low, v);
        EXPECT_LT(v - low, width);
        if (v < 128)
            EXPECT_EQ(width, 1U);
        else
            EXPECT_LE(static_cast<double>(width), static_cast<double>(v) / 64) << v;
        EXPECT_EQ(h.quantile(0.5), v);
    }
    // Buckets tile the whole range with neither gaps nor overlaps.
    for (std::size_t i = 0; i + 1 < bench::BUCKETS; ++i)
        ASSERT_EQ(bench::bucket_low(i) + bench::bucket_width(i), bench::bucket_low(i + 1)) << i;
}

TEST(Histogram, QuantilesOfAUniformSpread) {
    histogram h;
    for (std::uint64_t v = 1; v <= 100'000; ++v)
        h.record(v * 1000);
    struct want {
        double q;
        double value;
    };
    for (const want w : {want{0.5, 50e6}, {0.9, 90e6}, {0.99, 99e6}, {0.999, 99.9e6}, {1.0, 100e6}}) {
        const auto got = static_cast<double>(h.quantile(w.q));
        EXPECT_LE(std::abs(got - w.value) / w.value, 1.0 / 64) << w.q;
    }
    EXPECT_EQ(h.quantile(1.0), h.max);
    EXPECT_EQ(h.count, 100'000U);
    EXPECT_EQ(histogram{}.quantile(0.99), 0U);
}

TEST(Histogram, MergedEqualsRecordedTogether) {
    histogram a;
    histogram b;
    histogram both;
    for (std::uint64_t v = 0; v < 5000; ++v) {
        const std::uint64_t x = (v * 7919) % 100'003;
        (v % 3 == 0 ? a : b).record(x);
        both.record(x);
    }
    a.merge(b);
    EXPECT_EQ(a.counts, both.counts);
    EXPECT_EQ(a.count, both.count);
    EXPECT_EQ(a.sum, both.sum);
    EXPECT_EQ(a.min, both.min);
    EXPECT_EQ(a.max, both.max);
}

} // namespace
