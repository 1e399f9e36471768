// The shared measurement: counting through real streams and the entropy sum.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/histogram.h"
#include "test_support.h"

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// An anonymous temporary file holding `bytes`, positioned at its start.
file_ptr stream_of(const std::string& bytes) {
    file_ptr f(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    std::rewind(f.get());
    return f;
}

std::optional<std::uint64_t> count_with_chunk(const std::string& bytes, std::size_t chunk) {
    std::vector<unsigned char> buffer(chunk);
    return count_bytes(stream_of(bytes).get(), buffer);
}

// Pseudo-random bytes as a string, for the stream helpers above.
std::string pseudo_random_text(std::size_t n) {
    const auto bytes = pseudo_random(n);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint64_t> histogram_of(const std::string& bytes) {
    std::vector<std::uint64_t> counts(256);
    for (const char b : bytes) ++counts[static_cast<unsigned char>(b)];
    return counts;
}

std::vector<std::uint64_t> current_freq() { return {std::begin(freq), std::end(freq)}; }

struct reference_case {
    const char* name;
    std::string bytes;
    double entropy;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const reference_case& c, std::ostream* os) { *os << c.name; }


class ReferenceValues : public testing::TestWithParam<reference_case> {};

TEST_P(ReferenceValues, CountsEveryByteAndGivesTheKnownEntropy) {
    const auto& c = GetParam();
    const auto total = count_with_chunk(c.bytes, 4096);
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total, c.bytes.size());
    EXPECT_EQ(current_freq(), histogram_of(c.bytes));
    EXPECT_DOUBLE_EQ(entropy_bits(freq, *total), c.entropy);
}

INSTANTIATE_TEST_SUITE_P(
    Core, ReferenceValues,
    testing::Values(
        reference_case{"one_value", std::string(1000, 'x'), 0.0},
        reference_case{"two_values", bytes_with_counts({{'a', 300}, {'b', 300}}), 1.0},
        reference_case{"four_values", bytes_with_counts({{0, 5}, {1, 5}, {2, 5}, {255, 5}}), 2.0},
        reference_case{"all_256_once", all_byte_values(), 8.0},
        reference_case{"all_256_equally", all_byte_values() + all_byte_values(), 8.0},
        reference_case{"aab", "aab", 0.9182958340544896},
        reference_case{"hello", "hello", 1.9219280948873623},
        reference_case{"million_a_one_b", million_a_one_b(), 2.137424295738942e-05},
        reference_case{"exact_2_1328125", exact_2_1328125(), 2.1328125}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EntropyBits, ExactValuesAreExact) {
    const auto exact = exact_2_1328125();
    ASSERT_EQ(count_with_chunk(exact, 4096), 256u);
    EXPECT_EQ(entropy_bits(freq, 256), 2.1328125);
    ASSERT_EQ(count_with_chunk(all_byte_values(), 4096), 256u);
    EXPECT_EQ(entropy_bits(freq, 256), 8.0);
}

TEST(EntropyBits, SingleValueIsPositiveZero) {
    ASSERT_EQ(count_with_chunk(std::string(5000, '\xff'), 4096), 5000u);
    const double h = entropy_bits(freq, 5000);
    EXPECT_EQ(h, 0.0);
    EXPECT_FALSE(std::signbit(h));
}

TEST(EntropyBits, NoBytesGiveZero) {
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
    const long double expected = std::log2(n) - (32.0L * counts[0]) / n;
    EXPECT_NEAR(entropy_bits(counts, total), static_cast<double>(expected), 1e-15);
    EXPECT_GT(entropy_bits(counts, total), 0.0);
}

// The defined sum written out term by term, with no reuse of terms: each
// term ln(p) * p / ln 2 formed in long double from the double p, the sum
// rounded to a double after every term, in ascending byte order.
double entropy_term_by_term(const std::uint64_t (&counts)[256], std::uint64_t total) {
    double h = 0.0;
    for (const std::uint64_t c : counts) {
        if (c == 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(total);
        const long double t = static_cast<long double>(std::log(p)) * p / std::log(2.0);
        h = static_cast<double>(h - t);
    }
    return h;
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
    for (int v = 0; v < 256; ++v) total += counts[v] = GetParam().count_of(v);
    const double h = entropy_bits(counts, total);
    const double expected = entropy_term_by_term(counts, total);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(h), std::bit_cast<std::uint64_t>(expected))
        << std::hexfloat << h << " against " << expected;
}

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

class ChunkBoundaries : public testing::TestWithParam<std::size_t> {};

TEST_P(ChunkBoundaries, BothChunkSizesCountTheSame) {
    const auto bytes = pseudo_random_text(GetParam());
    const auto expected = histogram_of(bytes);

    const auto total4096 = count_with_chunk(bytes, 4096);
    ASSERT_TRUE(total4096.has_value());
    const auto freq4096 = current_freq();
    const double h4096 = entropy_bits(freq, *total4096);

    const auto total8192 = count_with_chunk(bytes, 8192);
    ASSERT_TRUE(total8192.has_value());

    EXPECT_EQ(*total4096, bytes.size());
    EXPECT_EQ(*total8192, bytes.size());
    EXPECT_EQ(freq4096, expected);
    EXPECT_EQ(current_freq(), expected);
    EXPECT_EQ(entropy_bits(freq, *total8192), h4096);
}

INSTANTIATE_TEST_SUITE_P(Core, ChunkBoundaries,
                         testing::Values(0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 12288, 100000));

TEST(CountBytes, SecondFileStartsFromZero) {
    ASSERT_EQ(count_with_chunk(pseudo_random_text(50000), 4096), 50000u);
    ASSERT_EQ(count_with_chunk("hello", 4096), 5u);
    EXPECT_EQ(current_freq(), histogram_of("hello"));
    EXPECT_DOUBLE_EQ(entropy_bits(freq, 5), 1.9219280948873623);
}

// A stream that delivers `good` bytes and then fails every read.
struct failing_source {
    std::size_t good;
    std::size_t delivered = 0;
};

ssize_t failing_read(void* cookie, char* out, std::size_t size) {
    auto* source = static_cast<failing_source*>(cookie);
    if (source->delivered >= source->good) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min(size, source->good - source->delivered);
    std::memset(out, 'q', n);
    source->delivered += n;
    return static_cast<ssize_t>(n);
}

class FailingStream : public testing::TestWithParam<std::size_t> {};

TEST_P(FailingStream, IsReportedAsAFailureNotAValue) {
    failing_source source{GetParam()};
    file_ptr stream(fopencookie(&source, "rb", {failing_read, nullptr, nullptr, nullptr}));
    ASSERT_NE(stream, nullptr);
    unsigned char buffer[4096];
    EXPECT_EQ(count_bytes(stream.get(), buffer), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Core, FailingStream, testing::Values(0, 1, 100, 4096, 4097, 20000));

}  // namespace
