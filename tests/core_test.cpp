// The entropy sum of a byte histogram.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/histogram.h"
#include "test_support.h"

namespace {

using counts = std::uint64_t[256];

// One row of the table below: `name` becomes the suffix of the test's name, `bytes` is the whole
// input, and `entropy` is the value expected in bits per byte, from 0 for a single value to 8 for
// all 256 equally often.
struct reference_case {
    const char* name;
    std::string bytes;
    double entropy;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const reference_case& c, std::ostream* os) { *os << c.name; }

class ReferenceValues : public testing::TestWithParam<reference_case> {};

TEST_P(ReferenceValues, GiveTheKnownEntropy) {
    const auto& c = GetParam();
    counts freq;
    count_plainly(c.bytes, freq);
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, since values such as log2(3) - 2/3 =
    // 0.918... for "aab" have no exact double.
    EXPECT_DOUBLE_EQ(entropy_bits(freq, c.bytes.size()), c.entropy);
}

INSTANTIATE_TEST_SUITE_P(Core, ReferenceValues,
                         testing::Values(reference_case{"one_value", std::string(1000, 'x'), 0.0},
                                         reference_case{"two_values", bytes_with_counts({{'a', 300}, {'b', 300}}), 1.0},
                                         reference_case{"four_values",
                                                        bytes_with_counts({{0, 5}, {1, 5}, {2, 5}, {255, 5}}), 2.0},
                                         reference_case{"all_256_once", all_byte_values(), 8.0},
                                         reference_case{"all_256_equally", all_byte_values() + all_byte_values(), 8.0},
                                         reference_case{"aab", "aab", 0.9182958340544896},
                                         reference_case{"hello", "hello", 1.9219280948873623},
                                         reference_case{"million_a_one_b", million_a_one_b(), 2.137424295738942e-05},
                                         reference_case{"exact_2_1328125", exact_2_1328125(), 2.1328125}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares with no tolerance: when every count and the total are powers of two, as with 256
// different bytes, the logarithms are whole numbers and nothing may be lost to rounding.
TEST(EntropyBits, ExactValuesAreExact) {
    counts freq;
    count_plainly(exact_2_1328125(), freq);
    EXPECT_EQ(entropy_bits(freq, 256), 2.1328125);
    // Fills the same array a second time, so count_plainly() has to overwrite all 256 counts;
    // adding to the old ones would break the next check.
    count_plainly(all_byte_values(), freq);
    EXPECT_EQ(entropy_bits(freq, 256), 8.0);
}

TEST(EntropyBits, SingleValueIsPositiveZero) {
    counts freq;
    count_plainly(std::string(5000, '\xff'), freq);
    const double h = entropy_bits(freq, 5000);
    EXPECT_EQ(h, 0.0);
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs its own check; a negative zero
    // would print as "-0".
    EXPECT_FALSE(std::signbit(h));
}

TEST(EntropyBits, NoBytesGiveZero) {
    // With a total of 0 the plain formula would take log2(0) and divide by zero, so this input
    // must give 0 without going through it.
    const std::uint64_t none[256] = {};
    const double h = entropy_bits(none, 0);
    EXPECT_EQ(h, 0.0);
    EXPECT_FALSE(std::signbit(h));
}

// Counts past 32 bits: 2^32 zeros and three single bytes, checked against
// H = log2(N) - sum(c * log2(c)) / N evaluated independently.
TEST(EntropyBits, CountsBeyond32Bits) {
    std::uint64_t counts[256] = {};
    counts[0] = std::uint64_t{1} << 32;
    counts[0x78] = counts[0x79] = counts[0x7a] = 1;  // x, y, z
    const std::uint64_t total = counts[0] + 3;
    const long double n = static_cast<long double>(total);
    // log2(2^32) is 32, so the zeros add 32 * 2^32 to the sum; the three single bytes add 1 *
    // log2(1) = 0 and are left out. The result is about 2.3e-8.
    const long double expected = std::log2(n) - (32.0L * counts[0]) / n;
    EXPECT_NEAR(entropy_bits(counts, total), static_cast<double>(expected), 1e-15);
    EXPECT_GT(entropy_bits(counts, total), 0.0);
}

struct count_pattern {
    const char* name;
    std::uint64_t (*count_of)(int value);
};

void PrintTo(const count_pattern& c, std::ostream* os) { *os << c.name; }

class TermReuse : public testing::TestWithParam<count_pattern> {};

// entropy_bits() reuses the term of an equal count; counts that are equal,
// that differ by multiples of 256 or 2^32, or that are all different must
// each still get their own term, bit for bit.
TEST_P(TermReuse, GivesTheSameBitsAsTheSumTermByTerm) {
    std::uint64_t counts[256];
    std::uint64_t total = 0;
    // The assignment runs first and its value is then added, so `total` ends as the sum of all 256
    // counts.
    for (int v = 0; v < 256; ++v) total += counts[v] = GetParam().count_of(v);
    const double h = entropy_bits(counts, total);
    const double expected = entropy_term_by_term(counts, total);
    // Comparing the bits is stricter than ==, which would let 0.0 pass for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(h), std::bit_cast<std::uint64_t>(expected))
        << std::hexfloat << h << " against " << expected;
}

// "apart_by_256" gives 1, 257, 513 and 769, which share their low byte; "apart_by_2_to_32" gives
// 3, 2^32 + 3 and 2^33 + 3, which share their low 32 bits. A reuse that compared only those bits
// would take the wrong term. "small_file_like" stays within 0 to 8, so it also has counts of zero
// and many repeats.
INSTANTIATE_TEST_SUITE_P(
    Core, TermReuse,
    testing::Values(
        count_pattern{"all_equal", [](int) { return std::uint64_t{7}; }},
        count_pattern{"all_different", [](int v) { return std::uint64_t(v) + 1; }},
        count_pattern{"apart_by_256", [](int v) { return std::uint64_t(1 + 256 * (v % 4)); }},
        count_pattern{"apart_by_2_to_32", [](int v) { return std::uint64_t(3) + (std::uint64_t(v % 3) << 32); }},
        count_pattern{"small_file_like", [](int v) { return std::uint64_t((v * 37 + 11) % 9); }},
        count_pattern{"large_and_spread", [](int v) { return std::uint64_t(4'000'000) + std::uint64_t(v) * v * 13; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
