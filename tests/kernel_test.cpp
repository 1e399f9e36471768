// The fast counting kernel against the plain one-byte-at-a-time loop; every
// kernel this processor runs against it; and the choice of kernel from what
// the processor and the operating system report.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/byte_kernel.h"
#include "kernel_cases.h"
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
// the kernel must have merged into the 64-bit counts on the way. Each kernel
// this machine runs.
class FastKernelLarge : public testing::TestWithParam<count_kernel> {};

TEST_P(FastKernelLarge, MoreThanFourGibibytesOfOneValue) {
    if (!kernel_runs(GetParam(), cpu_bits_here()))
        GTEST_SKIP() << "kernel " << kernel_name(GetParam()) << " cannot run here";
    std::vector<unsigned char> block(1 << 20, 0xee);
    block.back() = 0x01;
    std::uint64_t sum[256] = {};
    tally_clear(tally);
    const std::uint64_t blocks = (std::uint64_t{1} << 32) / block.size() + 2;
    for (std::uint64_t i = 0; i < blocks; ++i) tally_add_with(GetParam(), tally, block.data(), block.size(), sum);
    tally_merge(tally, sum);
    histogram expected{};
    expected[0xee] = blocks * (block.size() - 1);
    expected[0x01] = blocks;
    EXPECT_EQ(std::to_array(sum), expected);
}

INSTANTIATE_TEST_SUITE_P(Kernel, FastKernelLarge, testing::ValuesIn(every_kernel),
                         [](const testing::TestParamInfo<count_kernel>& info) { return kernel_name(info.param); });

// Why kernel `k` cannot run on this machine.
std::string why_not_here(count_kernel k) {
    cpu_bits everything{};
    everything.max_leaf = everything.leaf1_ecx = everything.leaf7_ebx = everything.leaf7_ecx = ~std::uint32_t{0};
    everything.xcr0 = ~std::uint64_t{0};
    if (!kernel_runs(k, everything))
        return std::string("kernel ") + kernel_name(k) + " is not built for this architecture";
    return std::string("kernel ") + kernel_name(k) +
           " skipped: this processor lacks its instructions, or the operating system does not save its registers";
}

// Every kernel, for the parameterised tests below.
class EveryKernel : public testing::TestWithParam<count_kernel> {
protected:
    // A kernel this machine cannot run is skipped, with the reason.
    void SetUp() override {
        if (!kernel_runs(GetParam(), cpu_bits_here())) {
            GTEST_SKIP() << why_not_here(GetParam());
        }
    }
};

std::string kernel_param_name(const testing::TestParamInfo<count_kernel>& info) { return kernel_name(info.param); }

// Every length from 0 to 4400 bytes of each pattern, at each start offset
// within a vector: every kernel gives the plain loop's counts.
class EveryKernelPattern : public testing::TestWithParam<std::tuple<count_kernel, kernel_cases::pattern>> {
protected:
    void SetUp() override {
        if (!kernel_runs(std::get<0>(GetParam()), cpu_bits_here())) {
            GTEST_SKIP() << why_not_here(std::get<0>(GetParam()));
        }
    }
};

TEST_P(EveryKernelPattern, EveryLengthAtEveryOffset) {
    const auto [kernel, pattern] = GetParam();
    for (std::uint32_t seed : {1u, 2u}) {
        const auto bytes = kernel_cases::bytes_of(pattern, kernel_cases::sweep_lengths + 64, seed);
        for (const std::size_t offset : kernel_cases::sweep_offsets) {
            for (std::size_t n = 0; n <= kernel_cases::sweep_lengths; ++n) {
                const unsigned char* p = bytes.data() + offset;
                ASSERT_EQ(kernel_cases::count_with(kernel, p, n), kernel_cases::plain_count(p, n))
                    << "seed " << seed << ", offset " << offset << ", length " << n;
            }
        }
    }
}

// Inputs far longer than an 8-bit or 16-bit intermediate counter holds, in
// one piece and in pieces of the sizes the programs and the rounds use.
TEST_P(EveryKernelPattern, LongInputsInPieces) {
    const auto [kernel, pattern] = GetParam();
    for (const std::size_t n : kernel_cases::long_lengths) {
        const auto bytes = kernel_cases::bytes_of(pattern, n + 3, static_cast<std::uint32_t>(n));
        const auto expected = kernel_cases::plain_count(bytes.data() + 3, n);
        for (const std::size_t piece : kernel_cases::long_pieces) {
            ASSERT_EQ(kernel_cases::count_with(kernel, bytes.data() + 3, n, piece), expected)
                << "length " << n << ", pieces of " << piece;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, EveryKernelPattern,
                         testing::Combine(testing::ValuesIn(every_kernel),
                                          testing::ValuesIn(kernel_cases::every_pattern)),
                         [](const auto& info) {
                             return std::string(kernel_name(std::get<0>(info.param))) + "_" +
                                    kernel_cases::pattern_name(std::get<1>(info.param));
                         });

// Each of the 256 values alone, and next to each other value's bin: a run of
// one value, then the same with one byte of every other value in it.
TEST_P(EveryKernel, EachValueAloneAndAmongOthers) {
    std::vector<unsigned char> bytes(3000);
    for (int v = 0; v < 256; ++v) {
        std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(v));
        ASSERT_EQ(kernel_cases::count_with(GetParam(), bytes.data() + 1, 2990),
                  kernel_cases::plain_count(bytes.data() + 1, 2990))
            << "value " << v;
        for (int w = 0; w < 256; ++w) bytes[11 * static_cast<std::size_t>(w)] = static_cast<unsigned char>(w);
        ASSERT_EQ(kernel_cases::count_with(GetParam(), bytes.data() + 1, 2990),
                  kernel_cases::plain_count(bytes.data() + 1, 2990))
            << "value " << v << " among the others";
    }
}

// Pages mapped with one page that cannot be read or written on each side.
class guarded_pages {
public:
    explicit guarded_pages(std::size_t n)
        : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), inner_((n + page_ - 1) / page_ * page_) {
        void* area = mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) return;
        area_ = static_cast<unsigned char*>(area);
        if (mprotect(area_, page_, PROT_NONE) != 0 || mprotect(area_ + page_ + inner_, page_, PROT_NONE) != 0) {
            munmap(area_, inner_ + 2 * page_);
            area_ = nullptr;
        }
    }
    guarded_pages(const guarded_pages&) = delete;
    guarded_pages& operator=(const guarded_pages&) = delete;
    ~guarded_pages() {
        if (area_ != nullptr) munmap(area_, inner_ + 2 * page_);
    }

    bool mapped() const { return area_ != nullptr; }
    // The first byte after the guard page in front.
    unsigned char* first() const { return area_ + page_; }
    // The byte just before the guard page behind.
    unsigned char* end() const { return area_ + page_ + inner_; }

private:
    std::size_t page_;
    std::size_t inner_;
    unsigned char* area_ = nullptr;
};

// A piece that begins right after a page that cannot be read, and one that
// ends right before one: a kernel that loads a single byte outside the piece
// faults. The lengths end the last round of vectors at each point of its
// interleaved counting and binning: a vector into a round, a round and a
// vector, a byte short of a vector, and a whole chunk.
TEST_P(EveryKernel, ReadsNothingOutsideThePiece) {
    for (const std::size_t n : {2048, 2049, 2111, 4095, 1984 * 2 + 64 * 3 + 7, 65536 + 63, 131072, 131072 + 17}) {
        const guarded_pages pages(n);
        ASSERT_TRUE(pages.mapped()) << "length " << n;
        for (const kernel_cases::pattern pattern : kernel_cases::every_pattern) {
            const auto bytes = kernel_cases::bytes_of(pattern, n, static_cast<std::uint32_t>(n));
            const auto expected = kernel_cases::plain_count(bytes.data(), n);
            for (unsigned char* at : {pages.first(), pages.end() - n}) {
                std::memcpy(at, bytes.data(), n);
                ASSERT_EQ(kernel_cases::count_with(GetParam(), at, n), expected)
                    << kernel_cases::pattern_name(pattern) << ", length " << n
                    << (at == pages.first() ? ", after a guard page" : ", before a guard page");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, EveryKernel, testing::ValuesIn(every_kernel), kernel_param_name);

// What a machine reports, built up from a Zen 5 with AVX-512 and its state
// saved, less one feature at a time.
cpu_bits full_avx512() {
    cpu_bits bits{};
    bits.max_leaf = 0x10;
    bits.leaf1_ecx = (1u << 23) | (1u << 27);
    bits.leaf7_ebx = (1u << 16) | (1u << 30);
    bits.leaf7_ecx = (1u << 1) | (1u << 6) | (1u << 8) | (1u << 12);
    bits.xcr0 = 0xe7;
    return bits;
}

// The kernel a machine with full AVX-512 gets from this build.
#if defined(__x86_64__)
constexpr count_kernel best_here = count_kernel::avx512;
#else
constexpr count_kernel best_here = count_kernel::portable;
#endif

struct choice_case {
    const char* what;
    cpu_bits bits;
    count_kernel expected;
};

cpu_bits without(cpu_bits bits, std::uint32_t cpu_bits::*reg, int bit) {
    bits.*reg &= ~(std::uint32_t{1} << bit);
    return bits;
}

cpu_bits with_xcr0(std::uint64_t xcr0) {
    cpu_bits bits = full_avx512();
    bits.xcr0 = xcr0;
    return bits;
}

cpu_bits with_max_leaf(std::uint32_t leaf) {
    cpu_bits bits = full_avx512();
    bits.max_leaf = leaf;
    return bits;
}

const choice_case choice_cases[] = {
    {"every feature, and the OS saves the ZMM and opmask state", full_avx512(), best_here},
    {"nothing reported (not x86, or a very old processor)", cpu_bits{}, count_kernel::portable},
    {"no cpuid leaf 7", with_max_leaf(6), count_kernel::portable},
    {"no POPCNT", without(full_avx512(), &cpu_bits::leaf1_ecx, 23), count_kernel::portable},
    {"xgetbv not enabled by the OS (OSXSAVE)", without(full_avx512(), &cpu_bits::leaf1_ecx, 27),
     count_kernel::portable},
    {"no AVX512F", without(full_avx512(), &cpu_bits::leaf7_ebx, 16), count_kernel::portable},
    {"no AVX512BW", without(full_avx512(), &cpu_bits::leaf7_ebx, 30), count_kernel::portable},
    {"no AVX512VBMI", without(full_avx512(), &cpu_bits::leaf7_ecx, 1), count_kernel::portable},
    {"no AVX512VBMI2", without(full_avx512(), &cpu_bits::leaf7_ecx, 6), count_kernel::portable},
    {"no GFNI", without(full_avx512(), &cpu_bits::leaf7_ecx, 8), count_kernel::portable},
    {"no AVX512BITALG", without(full_avx512(), &cpu_bits::leaf7_ecx, 12), count_kernel::portable},
    {"OS saves SSE and AVX state only (XCR0 = 7)", with_xcr0(0x07), count_kernel::portable},
    {"OS does not save SSE state", with_xcr0(0xe5), count_kernel::portable},
    {"OS does not save AVX state", with_xcr0(0xe3), count_kernel::portable},
    {"OS does not save the opmask registers", with_xcr0(0xc7), count_kernel::portable},
    {"OS does not save the upper halves of ZMM0-15", with_xcr0(0xa7), count_kernel::portable},
    {"OS does not save ZMM16-31", with_xcr0(0x67), count_kernel::portable},
    {"OS saves more state than needed too", with_xcr0(0x2ff), best_here},
};

class KernelChoice : public testing::TestWithParam<choice_case> {};

TEST_P(KernelChoice, FromWhatTheMachineReports) {
    EXPECT_EQ(kernel_name(choose_kernel(GetParam().bits)), std::string(kernel_name(GetParam().expected)))
        << GetParam().what;
    EXPECT_TRUE(kernel_runs(count_kernel::portable, GetParam().bits));
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelChoice, testing::ValuesIn(choice_cases));

// The kernel the programs count with is the choice for this machine, and the
// test says which kernels it ran here.
TEST(KernelChoiceHere, TheProgramsUseTheChoiceForThisMachine) {
    EXPECT_EQ(chosen_kernel(), choose_kernel(cpu_bits_here()));
    std::string ran;
    std::string skipped;
    for (const count_kernel k : every_kernel) {
        std::string& list = kernel_runs(k, cpu_bits_here()) ? ran : skipped;
        list += list.empty() ? "" : ", ";
        list += kernel_name(k);
    }
    std::cout << "kernels run here: " << ran << "; skipped: " << (skipped.empty() ? "none" : skipped)
              << "; the programs use: " << kernel_name(chosen_kernel()) << '\n';
}

}  // namespace
