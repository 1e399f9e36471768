// The fast counting kernel against the plain one-byte-at-a-time loop.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_kernel.h"
#include "test_support.h"

namespace {

using histogram = std::array<std::uint64_t, 256>;

// The plain one-table loop: the reference the fast kernel must agree with.
histogram plain_of(const unsigned char* p, std::size_t n) {
    histogram h{};
    for (std::size_t i = 0; i < n; ++i) ++h[p[i]];
    return h;
}

byte_tally tally;

// The fast kernel over `n` bytes at `p`, added in pieces of `piece` bytes
// (all at once when 0), from cleared tables to the merged 64-bit counts.
histogram fast_of(const unsigned char* p, std::size_t n, std::size_t piece = 0) {
    std::uint64_t sum[256] = {};
    tally_clear(tally);
    if (piece == 0) piece = n == 0 ? 1 : n;
    for (std::size_t at = 0; at < n; at += piece) tally_add(tally, p + at, std::min(piece, n - at), sum);
    tally_merge(tally, sum);
    histogram h;
    std::copy(std::begin(sum), std::end(sum), h.begin());
    return h;
}

// Every length from 0 to 64 bytes, alone and after 2048 bytes (the shortest
// piece that goes through the sub-tables), at every start offset from 0 to
// 15, so that each tail length and each misalignment of the loads occurs.
TEST(FastKernel, EveryTailLengthAtEveryAlignment) {
    const auto bytes = pseudo_random(2048 + 64 + 16);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t head : {0, 2048}) {
            for (std::size_t n = head; n <= head + 64; ++n) {
                EXPECT_EQ(fast_of(bytes.data() + offset, n), plain_of(bytes.data() + offset, n))
                    << "offset " << offset << ", length " << n;
            }
        }
    }
}

// Lengths around the chunk sizes of both programs, and a long one.
class FastKernelLength : public testing::TestWithParam<std::size_t> {};

TEST_P(FastKernelLength, RandomBytesCountAsInThePlainLoop) {
    const auto bytes = pseudo_random(GetParam() + 3);
    for (std::size_t offset : {0, 1, 3}) {
        EXPECT_EQ(fast_of(bytes.data() + offset, GetParam()), plain_of(bytes.data() + offset, GetParam()))
            << "offset " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, FastKernelLength,
                         testing::Values(2047, 2048, 2049, 4093, 4094, 4095, 4096, 4097, 4098, 4099, 8189, 8190, 8191,
                                         8192, 8193, 8194, 8195, 1000003));

// Each of the 256 values alone, over lengths that end inside, at and just
// past a 32-byte round: the count is the length, in that value's counter
// only, whether the data come in one piece or in chunks.
TEST(FastKernel, EverySingleValueRepeated) {
    std::vector<unsigned char> bytes(8192 + 70);
    for (int v = 0; v < 256; ++v) {
        std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(v));
        for (std::size_t n : {1, 31, 32, 33, 2048, 2049, 2055, 2056, 2079, 2080, 2081, 4096, 8192 + 67}) {
            histogram expected{};
            expected[v] = n;
            EXPECT_EQ(fast_of(bytes.data(), n), expected) << "value " << v << ", length " << n;
            EXPECT_EQ(fast_of(bytes.data() + 3, n, 2053), expected)
                << "value " << v << ", length " << n << ", unaligned, in pieces";
        }
    }
}

// Runs of one value of 31, 32 and 33 bytes and longer, starting at every
// offset among random bytes, so runs begin and end inside a 32-byte round;
// a run broken by one byte; two alternating values, and equal 8-byte words
// of different bytes, which are not runs of one value. Each both in a short
// piece, counted in one table, and after 2048 bytes, in the sub-tables.
TEST(FastKernel, RunsAmongOtherBytes) {
    for (std::size_t head : {0, 2048}) {
        for (std::size_t run : {31, 32, 33, 64, 95, 200}) {
            for (std::size_t start = 0; start < 40; ++start) {
                auto bytes = pseudo_random(head + start + run + 50, static_cast<std::uint32_t>(run * 100 + start));
                std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(head + start), run, 0x5a);
                EXPECT_EQ(fast_of(bytes.data(), bytes.size()), plain_of(bytes.data(), bytes.size()))
                    << "run " << run << " at " << head + start;
            }
        }
        // One different byte in a run of one value, at each place in a round.
        for (std::size_t at = 0; at < 64; ++at) {
            std::vector<unsigned char> run(head + 1024, 0x33);
            run[head + at] = 0x34;
            EXPECT_EQ(fast_of(run.data(), run.size()), plain_of(run.data(), run.size())) << "odd byte at " << head + at;
        }
        std::vector<unsigned char> alternating(head + 1024);
        for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 0x00 : 0xff;
        EXPECT_EQ(fast_of(alternating.data(), alternating.size()), plain_of(alternating.data(), alternating.size()));
        std::vector<unsigned char> words(head + 1024);
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<unsigned char>(i % 8);
        EXPECT_EQ(fast_of(words.data(), words.size()), plain_of(words.data(), words.size()));
    }
}

// The same bytes added in pieces of any size give the same counts.
class FastKernelPieces : public testing::TestWithParam<std::size_t> {};

TEST_P(FastKernelPieces, PiecesAddUpToTheWhole) {
    auto bytes = pseudo_random(20000);
    std::fill_n(bytes.begin() + 5000, 3000, 0x00);
    EXPECT_EQ(fast_of(bytes.data(), bytes.size(), GetParam()), plain_of(bytes.data(), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Kernel, FastKernelPieces,
                         testing::Values(1, 7, 8, 9, 31, 32, 33, 2047, 2048, 2049, 3000, 4095, 4096, 8192));

// A file's counts do not leak into the next: merging leaves the tables clear.
TEST(FastKernel, MergeClearsTheTables) {
    const auto first = pseudo_random(10000, 1);
    const auto second = pseudo_random(3000, 2);
    std::uint64_t sum[256] = {};
    tally_clear(tally);
    tally_add(tally, first.data(), first.size(), sum);
    tally_merge(tally, sum);
    std::uint64_t next[256] = {};
    tally_add(tally, second.data(), second.size(), next);
    tally_merge(tally, next);
    EXPECT_EQ(std::to_array(next), plain_of(second.data(), second.size()));
}

// More than 2^32 bytes of one value: a 32-bit counter alone would wrap, so
// the kernel must have merged into the 64-bit counts on the way.
TEST(FastKernelLarge, MoreThanFourGibibytesOfOneValue) {
    std::vector<unsigned char> block(1 << 20, 0xee);
    block.back() = 0x01;
    std::uint64_t sum[256] = {};
    tally_clear(tally);
    const std::uint64_t blocks = (std::uint64_t{1} << 32) / block.size() + 2;
    for (std::uint64_t i = 0; i < blocks; ++i) tally_add(tally, block.data(), block.size(), sum);
    tally_merge(tally, sum);
    histogram expected{};
    expected[0xee] = blocks * (block.size() - 1);
    expected[0x01] = blocks;
    EXPECT_EQ(std::to_array(sum), expected);
}

}  // namespace
