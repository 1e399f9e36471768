// The AVX-512 counting kernel: the bytes of a piece binned by their top two
// bits, each bin counted by a positional population count. Why it is shaped
// so is said at the top of core/byte_kernel.cpp.
//
// Every function here carries the target attribute of the instructions it
// uses, so this file builds for the baseline x86-64 like the rest, and no
// AVX-512 instruction can leak into code shared with the other kernels.
// Nothing here keeps a vector in memory of its own: vectors go through
// unaligned loads and stores of byte arrays, so no code depends on the
// alignment of the stack (which MinGW-w64's GCC does not give 64-byte
// vectors).
#include "core/byte_kernel_avx512.h"

#if BYTE_KERNEL_HAS_AVX512

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused source
// of their unmasked forms, which its -Wmaybe-uninitialized mistakes for a
// read of an uninitialised variable once they are inlined (fixed in GCC 13);
// the kernel has no uninitialised variable of its own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

namespace {

// The bytes of one vector.
constexpr std::size_t vec = 64;

// The input is binned in rounds of this many bytes, then each bin counted.
// A bin then holds at most 31 vectors when counted (63 left over from the
// round before, plus at most 1984 bytes), which keeps its byte counters of
// weight 8 below 256 (see bin_state).
constexpr std::size_t round_bytes = 31 * vec;

// Room of a bin: what is left over from the round before (under 64 bytes),
// a round of bytes, and the 64 bytes the last store may write past them.
constexpr std::size_t bin_room = round_bytes + 2 * vec;

// The counting state of one bin between rounds, kept as bytes: the three
// carry-save levels of weight 1, 2 and 4 (one bit per value and qword lane),
// and per value the number of carries of weight 8 taken out of them since
// the last flush (at most 8 per vector counted: below 256 for 31 vectors).
struct bin_state {
    unsigned char ones[vec];
    unsigned char twos[vec];
    unsigned char fours[vec];
    unsigned char eights[vec];
    // Vectors counted into `eights` since its last flush.
    std::size_t since;
};

#define KERNEL_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx512bitalg,gfni,popcnt")))

KERNEL_TARGET inline __m512i load(const unsigned char* p) { return _mm512_loadu_si512(p); }
KERNEL_TARGET inline void store(unsigned char* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Carry-save adder: `low` gets the sum bit and `high` the carry of a + b + c,
// bit by bit.
KERNEL_TARGET inline void csa(__m512i& high, __m512i& low, __m512i a, __m512i b, __m512i c) {
    low = _mm512_ternarylogic_epi64(a, b, c, 0x96);   // a ^ b ^ c
    high = _mm512_ternarylogic_epi64(a, b, c, 0xe8);  // majority of a, b, c
}

// Byte 8j + L of the result is byte 8L + j of the input: byte j of each of
// the 8 qword lanes gathered into qword j.
constexpr unsigned char gather_lanes[vec] = {
    0,  8,  16, 24, 32, 40, 48, 56, 1,  9,  17, 25, 33, 41, 49, 57, 2,  10, 18, 26, 34, 42,
    50, 58, 3,  11, 19, 27, 35, 43, 51, 59, 4,  12, 20, 28, 36, 44, 52, 60, 5,  13, 21, 29,
    37, 45, 53, 61, 6,  14, 22, 30, 38, 46, 54, 62, 7,  15, 23, 31, 39, 47, 55, 63,
};

// position_counts():
//   Byte p of the result is how many of the 8 qword lanes of `x` have bit p
//   set (0 to 8). The lanes' byte j (bits 8j to 8j + 7) are gathered into
//   qword j; GF2P8AFFINEQB with the data as its matrix and the bytes 1, 2,
//   4, ... 128 as its operand transposes each qword as an 8 x 8 bit matrix,
//   so byte 8j + k holds bit 8j + k of every lane; VPOPCNTB counts them.
KERNEL_TARGET inline __m512i position_counts(__m512i x) {
    const __m512i gathered = _mm512_permutexvar_epi8(load(gather_lanes), x);
    const __m512i transposed =
        _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(static_cast<long long>(0x8040201008040201)), gathered, 0);
    return _mm512_popcnt_epi8(transposed);
}

// Adds byte p of `bytes`, shifted left by `shift`, to counter c[p], for p
// from 0 to 63. The bytes go through memory 16 at a time, as the widening
// loads take them.
KERNEL_TARGET inline void add_counts(std::uint32_t* c, __m512i bytes, unsigned shift) {
    unsigned char each[vec];
    store(each, bytes);
    for (std::size_t q = 0; q < vec; q += 16) {
        const __m128i part = _mm_loadu_si128(reinterpret_cast<const __m128i*>(each + q));
        const __m512i wide = _mm512_slli_epi32(_mm512_cvtepu8_epi32(part), shift);
        _mm512_storeu_si512(c + q, _mm512_add_epi32(_mm512_loadu_si512(c + q), wide));
    }
}

// Adds the carries of weight 8 of `s` to its bin's 64 counters `c`.
KERNEL_TARGET void flush_eights(bin_state& s, std::uint32_t* c) {
    add_counts(c, load(s.eights), 3);
    store(s.eights, _mm512_setzero_si512());
    s.since = 0;
}

// Adds everything `s` holds to its bin's 64 counters `c`.
KERNEL_TARGET void flush_bin(bin_state& s, std::uint32_t* c) {
    flush_eights(s, c);
    add_counts(c, position_counts(load(s.fours)), 2);
    add_counts(c, position_counts(load(s.twos)), 1);
    add_counts(c, position_counts(load(s.ones)), 0);
}

// count_bin():
//   Counts the `vectors` (at most 31) vectors of one bin's bytes at `p` into
//   `s`, flushing into the bin's 64 counters `c` first if `s` could overflow.
//   Each byte becomes a one-hot qword, 1 rotated left by the byte: VPROLVQ
//   rotates by the low 6 bits of each qword, which are the low 6 bits of the
//   qword's lowest byte, so shifting the vector right by 8 bits between
//   rotations takes each of a qword's 8 bytes in turn. The 8 one-hot vectors
//   go through a carry-save tree (Harley-Seal) into the levels of weight 1,
//   2 and 4; each carry of weight 8 is counted per value at once.
KERNEL_TARGET void count_bin(bin_state& s, const unsigned char* p, std::size_t vectors, std::uint32_t* c) {
    if (s.since + vectors > 31) flush_eights(s, c);
    const __m512i one = _mm512_set1_epi64(1);
    __m512i ones = load(s.ones);
    __m512i twos = load(s.twos);
    __m512i fours = load(s.fours);
    __m512i eights_count = load(s.eights);
    for (std::size_t i = 0; i < vectors; ++i, p += vec) {
        const __m512i w = load(p);
        __m512i twos_a;
        __m512i twos_b;
        __m512i fours_a;
        __m512i fours_b;
        __m512i eights;
        csa(twos_a, ones, ones, _mm512_rolv_epi64(one, w), _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 8)));
        csa(twos_b, ones, ones, _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 16)),
            _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 24)));
        csa(fours_a, twos, twos, twos_a, twos_b);
        csa(twos_a, ones, ones, _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 32)),
            _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 40)));
        csa(twos_b, ones, ones, _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 48)),
            _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 56)));
        csa(fours_b, twos, twos, twos_a, twos_b);
        csa(eights, fours, fours, fours_a, fours_b);
        eights_count = _mm512_add_epi8(eights_count, position_counts(eights));
    }
    store(s.ones, ones);
    store(s.twos, twos);
    store(s.fours, fours);
    store(s.eights, eights_count);
    s.since += vectors;
}

}  // namespace

// The bytes are binned in rounds: for each vector, VPCOMPRESSB packs the
// bytes of each bin (values 0-63, 64-127, 128-191, 192-255) to the front of
// a register, which a plain 64-byte store appends to the bin. A vector of one
// value is counted with one addition instead. After each round, every whole
// vector of each bin is counted; the rest stays for the next round.
KERNEL_TARGET void count_avx512(std::uint32_t (&c)[256], const unsigned char* p, std::size_t n) {
    unsigned char bins[4][bin_room];
    std::size_t fill[4] = {};
    bin_state state[4];
    std::memset(state, 0, sizeof state);
    const __m512i bit6 = _mm512_set1_epi8(0x40);
    while (n >= vec) {
        const std::size_t take = (n < round_bytes ? n : round_bytes) / vec * vec;
        // The fill of each bin in a register of its own through the round.
        std::size_t fill0 = fill[0];
        std::size_t fill1 = fill[1];
        std::size_t fill2 = fill[2];
        std::size_t fill3 = fill[3];
        for (std::size_t i = 0; i < take; i += vec) {
            const __m512i v = load(p + i);
            if (_mm512_cmpneq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(p[i]))) == 0) {
                c[p[i]] += vec;
                continue;
            }
            const __mmask64 high = _mm512_movepi8_mask(v);
            const __mmask64 second = _mm512_test_epi8_mask(v, bit6);
            const __mmask64 in0 = ~(high | second);
            const __mmask64 in1 = ~high & second;
            const __mmask64 in2 = high & ~second;
            const __mmask64 in3 = high & second;
            store(bins[0] + fill0, _mm512_mask_compress_epi8(v, in0, v));
            store(bins[1] + fill1, _mm512_mask_compress_epi8(v, in1, v));
            store(bins[2] + fill2, _mm512_mask_compress_epi8(v, in2, v));
            store(bins[3] + fill3, _mm512_mask_compress_epi8(v, in3, v));
            fill0 += static_cast<std::size_t>(__builtin_popcountll(in0));
            fill1 += static_cast<std::size_t>(__builtin_popcountll(in1));
            fill2 += static_cast<std::size_t>(__builtin_popcountll(in2));
            fill3 += static_cast<std::size_t>(__builtin_popcountll(in3));
        }
        fill[0] = fill0;
        fill[1] = fill1;
        fill[2] = fill2;
        fill[3] = fill3;
        p += take;
        n -= take;
        for (int b = 0; b < 4; ++b) {
            const std::size_t whole = fill[b] / vec;
            if (whole == 0) continue;
            count_bin(state[b], bins[b], whole, c + 64 * b);
            // The rest, under 64 bytes, moves to the front of the bin; it
            // lies at least 64 bytes on, so the two do not overlap.
            const std::size_t rest = fill[b] - whole * vec;
            const __mmask64 keep = (std::uint64_t{1} << rest) - 1;
            _mm512_mask_storeu_epi8(bins[b], keep, _mm512_maskz_loadu_epi8(keep, bins[b] + whole * vec));
            fill[b] = rest;
        }
    }
    for (std::size_t i = 0; i < n; ++i) ++c[p[i]];
    for (int b = 0; b < 4; ++b) {
        for (std::size_t i = 0; i < fill[b]; ++i) ++c[bins[b][i]];
        flush_bin(state[b], c + 64 * b);
    }
}

#endif
