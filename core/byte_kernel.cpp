#include "core/byte_kernel.h"

#include <cstring>
#include <initializer_list>
#include <limits>

#include "core/byte_kernel_avx512.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

// Why the fast kernel is shaped as it is.
//
// A loop that does ++table[byte] for every byte is bound by the latency of
// the increment whenever the same value comes again soon: the load of a
// counter has to wait for the store of its previous increment, so a file of
// one repeated value, or text with its few frequent letters, runs at one byte
// per store-to-load round trip.
//
// Spreading consecutive bytes over 8 sub-tables breaks that chain: byte i
// goes to sub-table i % 8, so a repeated value updates 8 different counters
// in turn and 8 increments can be in flight at once. Reading 8 bytes per
// load and taking them apart with shifts saves a load per byte; the loads
// and stores of the increments themselves are then what bounds the speed,
// whatever the data (16 sub-tables or byte-wise loads measured no faster,
// see bench/kernel_bench.cpp). The counters are 32 bits wide so the 8
// sub-tables take 8 KiB and stay in the first-level cache next to the chunk;
// clearing and merging them costs well under a microsecond per file.
//
// Long runs of one value (zero-filled regions, padding, blank images) are
// common in real files and need no table work at all: a 32-byte round of
// one value is counted with one addition. In other data the first of its
// comparisons fails, so the test costs next to nothing.
//
// A piece under 2 KiB, which is all a small file has, is counted in the same
// rounds straight into the 64-bit totals: clearing and merging 8 KiB of
// sub-tables would cost more than they save on so few bytes.
//
// Plain C++ with no machine-specific instructions, so it builds and runs the
// same on every architecture: the increments in memory, not the arithmetic,
// bound its speed.
//
// The AVX-512 kernel (core/byte_kernel_avx512.cpp) does away with the
// increments. A byte value is a one-hot word: 1 rotated left by the value
// (VPROLVQ), a qword holding one of 64 values, so the bytes are first split
// into 4 bins by their top two bits (VPCOMPRESSB packs a bin's bytes to the
// front of a register, a plain 64-byte store appends them to the bin). The
// one-hot words of a bin are summed bit by bit with carry-save adders
// (VPTERNLOGQ, Harley-Seal), and each carry of weight 8 is turned into a
// count per value at once: VPERMB gathers the 8 qwords' bits of the same
// values, GF2P8AFFINEQB transposes each qword as an 8 x 8 bit matrix, VPOPCNTB
// counts. The counts stay exact: the carries' byte counters are flushed into
// the 32-bit counters before they could pass 255, and tally_add() merges the
// 32-bit ones as for the portable kernel. Vectors of 64 bytes of one value
// are counted with one addition.
//
// Its shape follows from what bounds it, the vector pipes, not a chain of
// latencies: binning and counting each keep them busy, so a vector is binned
// while the one before it is counted, in turns with no branch but the run
// check; each vector to bin is loaded a turn ahead, as the stores before it
// wait for the bins' fills; VPCOMPRESSB merges into its destination, as
// zero-masking waits for that register's old value; and only plain loads and
// stores touch the stack, as a masked one of stack not yet written takes a
// slow assist. What it costs now is the 4 compressions and 4 stores of each
// vector binned. The measurements behind each of these, and the variants
// timed and not kept, are in docs/performance.md (Counting kernels).
//
// The kernel is written with intrinsics under GCC's and Clang's target
// attributes, not with a SIMD library: Google Highway (Debian 12: 1.0.3) has
// run-time dispatch and compress and popcount operations, but no
// GF2P8AFFINEQB, and would be a new dependency of both programs for one file.
//
// The portable kernel stays the reference, and the kernel everywhere the
// AVX-512 one cannot run: machines without AVX-512 VBMI2, BITALG and GFNI
// (an AVX2 kernel would have to bin without VPCOMPRESSB and was not written),
// an operating system that does not save the ZMM and opmask registers, and
// every other architecture. The choice is made once, from cpuid and xgetbv,
// by a pure function of those bits (choose_kernel()), so the tests run each
// branch of it on any machine.

namespace {

// No counter can exceed the pending count, so merging before the pending
// count passes this keeps every 32-bit counter exact.
constexpr std::uint64_t pending_limit = std::numeric_limits<std::uint32_t>::max();

// Pieces shorter than this are counted in one table (see tally_add()), by
// every kernel: the AVX-512 kernel, with its bins to set up and finish, was
// measured quicker from here on on every content (bench/kernel_bench,
// small_file/), and from 1 KiB on text but 3-8% slower on random bytes of 1
// to 1.5 KiB.
constexpr std::size_t short_piece = 2048;

// Reads 8 bytes from `p`, which need not be aligned.
std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The two kinds of table the rounds below count into: the 8 sub-tables of a
// byte_tally, and one table of 64-bit totals for short pieces.
using sub_tables = std::uint32_t[byte_tally::tables][256];
using totals = std::uint64_t[256];

// Counts the 8 bytes of `w`, one into each sub-table. The order in which the
// bytes of a word are taken apart does not matter for a histogram, so the
// machine's byte order does not either.
inline void count_word(sub_tables& c, std::uint64_t w) {
    ++c[0][w & 0xff];
    ++c[1][(w >> 8) & 0xff];
    ++c[2][(w >> 16) & 0xff];
    ++c[3][(w >> 24) & 0xff];
    ++c[4][(w >> 32) & 0xff];
    ++c[5][(w >> 40) & 0xff];
    ++c[6][(w >> 48) & 0xff];
    ++c[7][w >> 56];
}

// Counts the 8 bytes of `w` into the one table.
inline void count_word(totals& sum, std::uint64_t w) {
    for (int shift = 0; shift < 64; shift += 8) ++sum[(w >> shift) & 0xff];
}

// Adds `k` bytes of value `v`.
inline void count_run(sub_tables& c, unsigned v, unsigned k) { c[0][v] += k; }
inline void count_run(totals& sum, unsigned v, unsigned k) { sum[v] += k; }

// Counts the `n` < 8 bytes at `p` one at a time.
inline void count_tail(sub_tables& c, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ++c[i][p[i]];
}
inline void count_tail(totals& sum, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ++sum[p[i]];
}

// True when the 8 bytes of `w` all have the same value.
inline bool one_value(std::uint64_t w) { return w == ((w << 8) | (w >> 56)); }

// Counts `n` bytes into `table`: 32 per round, then 8 per word, then the rest
// singly.
template <class Table>
void count_rounds(Table& table, const unsigned char* p, std::size_t n) {
    for (; n >= 32; p += 32, n -= 32) {
        const std::uint64_t a = load8(p);
        const std::uint64_t b = load8(p + 8);
        const std::uint64_t d = load8(p + 16);
        const std::uint64_t e = load8(p + 24);
        // 32 bytes of one value: a single addition. In other data the first
        // comparison fails and costs next to nothing.
        if (a == b && a == d && a == e && one_value(a)) {
            count_run(table, a & 0xff, 32);
            continue;
        }
        count_word(table, a);
        count_word(table, b);
        count_word(table, d);
        count_word(table, e);
    }
    for (; n >= 8; p += 8, n -= 8) count_word(table, load8(p));
    count_tail(table, p, n);
}

}  // namespace

void tally_clear(byte_tally& t) {
    std::memset(t.count, 0, sizeof t.count);
    t.pending = 0;
    t.used = 0;
}

namespace {

// Counts a long piece into one sub-table of 32-bit counters.
using long_piece_kernel = void (*)(byte_tally& t, const unsigned char* p, std::size_t n);

void count_portable(byte_tally& t, const unsigned char* p, std::size_t n) {
    count_rounds(t.count, p, n);
    t.used = byte_tally::tables;
}

#if BYTE_KERNEL_HAS_AVX512
void count_avx512_tally(byte_tally& t, const unsigned char* p, std::size_t n) {
    count_avx512(t.count[0], p, n);
    if (t.used == 0) t.used = 1;
}
#endif

long_piece_kernel kernel_function(count_kernel k) {
#if BYTE_KERNEL_HAS_AVX512
    if (k == count_kernel::avx512) return count_avx512_tally;
#endif
    static_cast<void>(k);
    return count_portable;
}

bool has(std::uint64_t word, std::initializer_list<int> bits) {
    for (const int bit : bits) {
        if ((word >> bit & 1) == 0) return false;
    }
    return true;
}

}  // namespace

const char* kernel_name(count_kernel k) {
    switch (k) {
        case count_kernel::portable: return "portable";
        case count_kernel::avx512: return "avx512";
    }
    return "?";
}

cpu_bits cpu_bits_here() {
    cpu_bits bits{};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    bits.max_leaf = __get_cpuid_max(0, nullptr);
    if (bits.max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d) != 0) bits.leaf1_ecx = c;
    if (bits.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        bits.leaf7_ebx = b;
        bits.leaf7_ecx = c;
    }
    // xgetbv exists only when the OS has turned it on (OSXSAVE).
    if (has(bits.leaf1_ecx, {27})) {
        unsigned low = 0;
        unsigned high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        bits.xcr0 = (std::uint64_t{high} << 32) | low;
    }
#endif
    return bits;
}

bool kernel_runs(count_kernel k, const cpu_bits& bits) {
    switch (k) {
        case count_kernel::portable: return true;
        case count_kernel::avx512:
            return BYTE_KERNEL_HAS_AVX512 != 0 && bits.max_leaf >= 7 && has(bits.leaf1_ecx, {23, 27}) &&
                   has(bits.leaf7_ebx, {16, 30}) && has(bits.leaf7_ecx, {1, 6, 8, 12}) &&
                   has(bits.xcr0, {1, 2, 5, 6, 7});
    }
    return false;
}

count_kernel choose_kernel(const cpu_bits& bits) {
    count_kernel best = count_kernel::portable;
    for (const count_kernel k : every_kernel) {
        if (kernel_runs(k, bits)) best = k;
    }
    return best;
}

count_kernel chosen_kernel() {
    static const count_kernel chosen = choose_kernel(cpu_bits_here());
    return chosen;
}

void tally_add_with(count_kernel k, byte_tally& t, const unsigned char* bytes, std::size_t n,
                    std::uint64_t (&sum)[256]) {
    // A short piece is counted straight into `sum`: one table is then
    // quicker than clearing and merging the sub-tables, which a file that
    // is only this short never touches.
    if (n < short_piece) {
        count_rounds(sum, bytes, n);
        return;
    }
    const long_piece_kernel count = kernel_function(k);
    while (n > 0) {
        if (t.pending == pending_limit) tally_merge(t, sum);
        const std::uint64_t room = pending_limit - t.pending;
        const std::size_t part = n < room ? n : static_cast<std::size_t>(room);
        count(t, bytes, part);
        t.pending += part;
        bytes += part;
        n -= part;
    }
}

void tally_add(byte_tally& t, const unsigned char* bytes, std::size_t n, std::uint64_t (&sum)[256]) {
    tally_add_with(chosen_kernel(), t, bytes, n, sum);
}

void tally_merge(byte_tally& t, std::uint64_t (&sum)[256]) {
    // Nothing counted since the last merge: every counter is still 0.
    if (t.pending == 0) return;
    // The sub-tables from t.used on are 0 already.
    const auto used = static_cast<std::size_t>(t.used);
    for (std::size_t table = 0; table < used; ++table) {
        for (int v = 0; v < 256; ++v) sum[v] += t.count[table][v];
    }
    std::memset(t.count, 0, used * sizeof t.count[0]);
    t.pending = 0;
    t.used = 0;
}
