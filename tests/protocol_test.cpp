// The wire builders and the launch value, checked against the protocol's own
// byte tables and against an independent computation of every launch value.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// The value at byte offset `at` of a message, read back little-endian.
std::uint64_t le_at(const std::array<std::uint8_t, BALL_MSG_LEN> &msg, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < 8; ++b)
        v |= std::uint64_t{msg.at(at + b)} << (8 * b);
    return v;
}

struct launch_vector {
    int n;
    std::uint64_t expected;
};

constexpr launch_vector LAUNCH_VECTORS[] = {
    {785398, 0xBFE921FAFC8B007A},  // smallest angle
    {794738, 0xBFE96E7E62DC6E2A},  // smallest n whose two roundings disagree
    {1000000, 0xBFF0000000000000}, // exactly one radian
    {2356193, 0xC002D97BB7308356}, // largest angle
};

TEST(LaunchValue, MatchesTheKnownVectors) {
    for (const auto &v : LAUNCH_VECTORS)
        EXPECT_EQ(bits(launch_value(v.n)), v.expected) << "n = " << v.n;
    static_assert(std::bit_cast<std::uint64_t>(launch_value(794738)) == 0xBFE96E7E62DC6E2A);
}

// The x87 route itself, where long double is that format: the quotient in 64
// bits of significand, then the negation stored as a double.
TEST(LaunchValue, AgreesWithExtendedPrecisionForEveryAngle) {
    if (LDBL_MANT_DIG != 64)
        GTEST_SKIP() << "long double has no 64-bit significand here";
    int mismatches = 0;
    for (int n = LAUNCH_ANGLE_BASE; n < LAUNCH_ANGLE_BASE + LAUNCH_ANGLE_SPAN; ++n) {
        const volatile long double q = static_cast<long double>(n) / 1000000.0L;
        const volatile double expected = static_cast<double>(-q);
        if (bits(launch_value(n)) != bits(expected) && ++mismatches <= 5)
            ADD_FAILURE() << "n = " << n;
    }
    EXPECT_EQ(mismatches, 0);
}

// Independent of any long double: the double rounding departs from the
// nearest binary64 for 401 angles, one unit in the last place away from it,
// 200 of them larger in magnitude and 201 smaller, the first at 794738.
TEST(LaunchValue, DepartsFromTheNearestDoubleExactlyWhereDoubleRoundingMust) {
    int larger = 0;
    int smaller = 0;
    int first = 0;
    for (int n = LAUNCH_ANGLE_BASE; n < LAUNCH_ANGLE_BASE + LAUNCH_ANGLE_SPAN; ++n) {
        const double nearest = -(static_cast<double>(n) / 1e6); // both exact, one rounding
        const double sent = launch_value(n);
        if (sent == nearest)
            continue;
        ASSERT_EQ(std::fabs(sent), std::nextafter(std::fabs(nearest), std::fabs(sent))) << "n = " << n;
        (std::fabs(sent) > std::fabs(nearest) ? larger : smaller) += 1;
        if (first == 0)
            first = n;
    }
    EXPECT_EQ(larger, 200);
    EXPECT_EQ(smaller, 201);
    EXPECT_EQ(first, 794738);
}

TEST(Messages, LaunchCarriesTheTagThenThreeLittleEndianValues) {
    const auto msg = launch_message(1000000);
    EXPECT_EQ(msg[0], 0x42);
    EXPECT_EQ(le_at(msg, 1), 0x3FE0000000000000u);  // 0.5
    EXPECT_EQ(le_at(msg, 9), 0xBFF0000000000000u);  // -1.0
    EXPECT_EQ(le_at(msg, 17), 0x4010000000000000u); // 4.0
    // Least significant byte first, as it leaves the wire.
    EXPECT_EQ(msg[8], 0x3F);
    EXPECT_EQ(msg[7], 0xE0);
    EXPECT_EQ(msg[1], 0x00);
}

TEST(Messages, TallyCountIsBigEndian) {
    EXPECT_EQ(tally_message(1), (std::array<std::uint8_t, 3>{0x53, 0x00, 0x01}));
    EXPECT_EQ(tally_message(0x1234), (std::array<std::uint8_t, 3>{0x53, 0x12, 0x34}));
    EXPECT_EQ(tally_message(0), (std::array<std::uint8_t, 3>{0x53, 0x00, 0x00}));
}

TEST(Messages, VersionStringIsTheBannerVersionWithItsNul) {
    EXPECT_EQ(std::memcmp(VERSION_STRING.data(), "V0.7-r2", 8), 0);
}

} // namespace
