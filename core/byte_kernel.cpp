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
// are counted with one addition. What was measured on one core of a loaded
// AMD Zen 5 (bench/kernel_bench; see the README for the table):
//   - binning a round of input, then counting it, ran at half the speed of
//     either alone; binning one round while counting the one before, a
//     vector of each in turn, overlaps the two (about 1.3 times faster);
//   - VPCOMPRESSB with zero-masking waits for the old value of its
//     destination register (about 2 times slower binning): it merges into
//     the vector itself instead;
//   - the bins' masks from one comparison each of the top two bits, not two
//     bit tests combined in mask registers: about 5% faster;
//   - not kept: a run check over 4 vectors at once (faster on one value only,
//     slower on random and text), two carry-save chains per bin in turn
//     (no faster with the binning interleaved), skipping the compression of
//     empty bins (slower on random bytes);
//   - a masked load or store of stack not yet written (the bins of a piece
//     of one value stay empty) took a slow assist on every call, 10 times
//     slower: only plain loads and stores are used;
//   - each vector to bin loaded one turn ahead, before the stores of the one
//     before it (whose addresses wait for the bins' fills), and the run
//     check's first byte broadcast within the register instead of from a
//     general register: 4-9% faster on random, text and skewed bytes, as
//     fast on one value (taking the counter's index from the register too
//     made one value about 10% slower);
//   - where the time goes (the machine loaded, at 3 GHz): counting alone
//     takes about 10 cycles a vector, binning alone about 12, and run
//     together they add up, not overlap:
//     both are bound by the vector pipes (VPTERNLOGQ, VPROLVQ, VPSRLQ,
//     VPERMB run two a cycle, about three a cycle mixed; VPCOMPRESSB about
//     one in 1.3 cycles; 64-byte stores about one in 1.7 cycles here), not
//     by a chain of latencies;
//   - not kept, none faster by more than the noise (about 4%) or slower: a
//     deeper carry-save tree (16 one-hot vectors a step, only the carries of
//     weight 16 counted per value: half the VPERMB/GF2P8AFFINEQB/VPOPCNTB
//     work); a tree that adds a step's own one-hot vectors first, so each
//     level waits for one adder a step (the adders' 2-cycle latency is not
//     what bounds it); one-hot words from 8 overlapping loads instead of 7
//     shifts (about 5% slower: the loads cross lines); adders written so
//     that no register copy is needed; loading the next bin vector ahead
//     too; a run check over two vectors at once; the fourth bin's fill from
//     the other three (about 7% slower: a longer chain to the stores'
//     addresses); prefetching the input; tuning for Zen 3 (slower).
//   - each turn of counting and binning with no branch but the run check
//     (the turns counted before the loop, the last vector of the round
//     loaded ahead again in place of the one after it, which may lie past
//     the piece), unrolled by two: 5-10% faster on random bytes, 8-13% on
//     text, 0-9% on skewed bytes, 8-15% on runs, 4% slower on one value
//     (timed side by side in one scratch program, medians of 21-41 turns
//     of each, the machine loaded; the kernel benchmark's ratios to the
//     portable kernel are in the README);
//   - not kept, timed the same way against the kernel of the time: a level
//     of weight 8 kept in registers as well, only carries of weight 16
//     counted per value (0.96-0.99 of its speed; the adds it saves are not
//     what bounds the kernel); rounds of 62, 93 or 124 vectors, flushed
//     inside a bin's loop (0.98-1.04); the run check after the stores, only
//     when a bin took all 64 bytes (0.85-0.92); a first run check on 8
//     bytes in general registers (0.98-1.00); the fills from the masks of
//     bits 7 and 6 in general registers (0.84 with the bins' compares kept,
//     0.97 with the bins' masks from mask logic, 0.94 moved back from
//     general registers); binning before counting in each turn (0.98); two
//     vectors of each a turn written out (0.90-1.00); loading two turns
//     ahead (1.00); unrolling the loops that only bin or only count (0.98-
//     1.02);
//   - where the time goes now: with the bins' compressions and stores taken
//     out (wrong counts, for timing only) the kernel ran 1.3 times faster,
//     with the stores alone taken out 1.07-1.13 times, with 4 of the 15
//     one-hot instructions a vector taken out no faster. VPCOMPRESSB (a ZMM
//     or a YMM alike) and a 64-byte store each take about a cycle, and
//     VPCOMPRESSB does not overlap VPTERNLOGQ (4 of each in a loop take as
//     long as both alone added), while VPTERNLOGQ mixed with VPROLVQ,
//     VPSRLQ, VPADDB, VPOPCNTB, GF2P8AFFINEQB or KMOVQ runs three to four
//     a cycle; VPCOMPRESSB to memory is 3.4 times slower than to a register.
//     The 4 compressions and 4 stores of each vector binned are what the
//     kernel would have to lose to reach 4 times the portable kernel.
//   - not kept, timed the same way against this kernel (medians of 21 turns,
//     the machine idle): counting 8 or 16 bytes from the end of the piece
//     the portable way in each turn, so that the scalar units work beside
//     the vector ones (1.05-1.10 and 1.23-1.35 times the time per byte: the
//     increments did not overlap the vector work); the carry-save adders
//     written as AND, OR and XOR, all of them or those of the upper levels
//     (1.15-1.25 and 1.04-1.07 times); no adders, each one-hot vector
//     counted per value at once (1.16-1.25 times); prefetching the input 512
//     to 4096 bytes ahead (3-4% faster on bytes just read from the page
//     cache, 2% slower on bytes in the cache).
//   - bytes just copied by a read from a page-cache page in memory (a file
//     larger than the caches) are counted 1.15-1.25 times slower than the
//     same buffer counted again (13.2 against 11.0 TSC ticks per 64 bytes,
//     128 KiB reads); copied from a page in the cache, or by memcpy, they
//     are counted as fast as in the cache. One core on a large cached file
//     pays that on top of the copy and the kernel's own speed.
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
using sub_tables = std::uint32_t[byte_tally::lanes][256];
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
    t.used = byte_tally::lanes;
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
    for (std::size_t lane = 0; lane < used; ++lane) {
        for (int v = 0; v < 256; ++v) sum[v] += t.count[lane][v];
    }
    std::memset(t.count, 0, used * sizeof t.count[0]);
    t.pending = 0;
    t.used = 0;
}
