// The fast byte counting kernel that every thread of the measurement counts with.
#pragma once

#include <cstddef>
#include <cstdint>

// Counts in progress for one file: `tables` sub-tables of 32-bit counters.
// The fast kernel spreads neighbouring bytes over the sub-tables, so that a
// run of one byte value does not make every increment wait for the one
// before it. Their sum is folded into a 64-bit table by tally_merge().
// 8 KiB; static in the programs, never on the heap per file.
struct byte_tally {
    static constexpr int tables = 8;
    alignas(64) std::uint32_t count[tables][256];
    // Bytes counted since the last merge. No 32-bit counter can exceed it,
    // and tally_add() merges before it would pass 2^32 - 1.
    std::uint64_t pending;
    // How many sub-tables, from the first, may be non-zero: the portable
    // kernel counts into all of them, a vector kernel into the first alone,
    // and merging and clearing look at no more.
    int used;
};

// tally_clear():
//   Sets every counter of `t` and its pending count to zero.
void tally_clear(byte_tally& t);

// tally_add():
//   Counts the `n` bytes at `bytes` (any alignment, n may be 0) into `t`,
//   or, when n is small, straight into `sum`: once tally_merge(t, sum) has
//   run, `sum` holds them either way. When the pending count would pass
//   2^32 - 1, the counts so far are first added to `sum` with tally_merge(),
//   so no 32-bit counter ever wraps and inputs of any length stay exact.
//   Nothing is allocated.
void tally_add(byte_tally& t, const unsigned char* bytes, std::size_t n, std::uint64_t (&sum)[256]);

// tally_merge():
//   Adds the counters of `t` into `sum` (sum[v] gains every byte of value v
//   counted since the last merge) and clears `t`, ready for the next file.
void tally_merge(byte_tally& t, std::uint64_t (&sum)[256]);

// The kernels that count a piece of 2 KiB or more. One is chosen once, at
// start, from what the processor and the operating system report; shorter
// pieces are counted the portable way by every kernel.
// The programs take no say in it; the tests and benchmarks reach each kernel
// through tally_add_with().
enum class count_kernel : unsigned char {
    portable,  // plain C++: every machine, and the reference of the others
    avx512,    // AVX-512 F, BW, VBMI, VBMI2, BITALG and GFNI (x86-64 only)
};

// Every kernel, the portable one first; then in the order of preference.
inline constexpr count_kernel every_kernel[] = {count_kernel::portable, count_kernel::avx512};

// kernel_name(): "portable" or "avx512".
const char* kernel_name(count_kernel k);

// What the processor and the operating system report, as the raw registers
// of the `cpuid` leaves and `xgetbv` (all zero off x86).
struct cpu_bits {
    std::uint32_t max_leaf;   // cpuid leaf 0, eax: the highest leaf there is
    std::uint32_t leaf1_ecx;  // cpuid leaf 1, ecx: POPCNT (bit 23), OSXSAVE (bit 27)
    std::uint32_t leaf7_ebx;  // cpuid leaf 7 subleaf 0, ebx: AVX512F (16), AVX512BW (30)
    std::uint32_t leaf7_ecx;  // ... ecx: AVX512VBMI (1), AVX512VBMI2 (6), GFNI (8), AVX512BITALG (12)
    std::uint64_t xcr0;       // xgetbv(0), read only with OSXSAVE: the register state the OS saves
};

// cpu_bits_here(): what this processor and operating system report.
cpu_bits cpu_bits_here();

// kernel_runs():
//   True when kernel `k` is built into this program and can run on a
//   machine that reports `bits`: the instructions are there and the
//   operating system saves the registers they use (for AVX-512: the SSE,
//   AVX, opmask and both halves of the ZMM state, XCR0 bits 1, 2, 5, 6, 7).
//   A pure function of its arguments.
bool kernel_runs(count_kernel k, const cpu_bits& bits);

// choose_kernel(): the most preferred kernel that runs with `bits`.
count_kernel choose_kernel(const cpu_bits& bits);

// chosen_kernel(): the kernel tally_add() uses, chosen once from
// cpu_bits_here().
count_kernel chosen_kernel();

// tally_add_with():
//   tally_add() with kernel `k` for the long pieces. `k` must run here
//   (kernel_runs(k, cpu_bits_here())).
void tally_add_with(count_kernel k, byte_tally& t, const unsigned char* bytes, std::size_t n,
                    std::uint64_t (&sum)[256]);
