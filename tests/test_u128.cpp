// The portable 128-bit count: carries and borrows across the halves, the
// products of two 64-bit sizes, division, order and decimal text, against
// the compiler's own 128-bit integer where it has one and known values
// everywhere.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tolp_u128.h"

namespace {

std::string text(tolp_u128 v) {
    // The longest value, 2^128 - 1, has 39 digits, so 40 chars hold it and its terminator.
    char buf[40];
    return tolp_u128_text(v, buf);
}

const tolp_u128 kMax{UINT64_MAX, UINT64_MAX};

TEST(U128, KnownValues) {
    EXPECT_EQ(text(0u), "0");
    EXPECT_EQ(text(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(text(tolp_u128(UINT64_MAX) + 1u), "18446744073709551616");
    EXPECT_EQ(text(kMax), "340282366920938463463374607431768211455");
    EXPECT_EQ(kMax + 1u, tolp_u128(0u)); // modulo 2^128, as a built-in type
    EXPECT_EQ(tolp_u128(1u, 0u) - 1u, tolp_u128(UINT64_MAX));
    // (2^64 - 1)^2 is 2^128 - 2^65 + 1, so both halves of the product are in use.
    EXPECT_EQ(text(tolp_u128(UINT64_MAX) * UINT64_MAX), "340282366920938463426481119284349108225");
    // 2 * (2^63 - 1) + 3145728 passes 2^64 by 3145726, so the sum must carry into the high half.
    EXPECT_EQ(text(tolp_u128(INT64_MAX) * 2u + 3u * 1048576u), "18446744073712697342");
    // Division rounding up across the halves: 2^64 / 512 is 2^55, and the remaining 516 / 512 adds
    // 1.
    EXPECT_EQ((tolp_u128(1u, 5u) + 511u) / 512u, tolp_u128((UINT64_C(1) << 55) + 1));
    EXPECT_EQ(kMax % 10u, tolp_u128(5u));
    EXPECT_LT(tolp_u128(UINT64_MAX), tolp_u128(1u, 0u));
    EXPECT_GT(tolp_u128(1u, 0u), INT64_MAX);
    EXPECT_EQ(static_cast<uint64_t>(tolp_u128(7u, 9u)), 9u);
    // The set bits span fewer than 53 places, so a double holds the sum exactly and equality is
    // fair.
    EXPECT_EQ(static_cast<double>(tolp_u128(3u, 1048576u)), 3 * 18446744073709551616.0 + 1048576);
}

#ifdef __SIZEOF_INT128__
TEST(U128, AgreesWithTheCompilersOwn) {
    using ref = unsigned __int128;
    // Compares the halves directly, so the arithmetic checks don't lean on the type's own ==.
    auto same = [](tolp_u128 a, ref b) { return a.hi == static_cast<uint64_t>(b >> 64) && a.lo == static_cast<uint64_t>(b); };
    std::mt19937_64 rng(20261225);
    const uint64_t edges[] = {0, 1, 2, 0xffffffffu, 0x100000000u, INT64_MAX, UINT64_MAX - 1, UINT64_MAX};
    for (int i = 0; i < 4000; i++) {
        // The first 64 rounds draw only edge values; later ones shift by 0 to 63 bits to vary the
        // operands' lengths.
        auto pick = [&] { return i < 64 ? edges[rng() % 8] : rng() >> (rng() % 64); };
        // Setting the low bit keeps b nonzero in two rounds of three; the rest may draw zero.
        const tolp_u128 a{pick(), pick()}, b{pick(), pick() | (i % 3 == 0 ? 0 : 1)};
        const ref ra = (ref{a.hi} << 64) | a.lo, rb = (ref{b.hi} << 64) | b.lo;
        ASSERT_TRUE(same(a + b, ra + rb));
        ASSERT_TRUE(same(a - b, ra - rb));
        ASSERT_TRUE(same(a * b, ra * rb));
        ASSERT_EQ(a < b, ra < rb);
        ASSERT_EQ(a == b, ra == rb);
        // Dividing the built-in type by zero is undefined, so there would be no reference result.
        if (rb != 0) {
            ASSERT_TRUE(same(a / b, ra / rb));
            ASSERT_TRUE(same(a % b, ra % rb));
        }
    }
}
#endif

} // namespace
