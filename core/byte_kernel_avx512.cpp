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
#include <utility>

namespace {

// The bytes of one vector.
constexpr std::size_t vec = 64;

// The input is binned in rounds of this many bytes; each bin's whole vectors
// are counted while the next round is binned. A bin then holds at most 31 vectors when counted (63 left over from the
// round before, plus at most 1984 bytes), which keeps its byte counters of
// weight 8 below 256 (see bin_state).
constexpr std::size_t round_bytes = 31 * vec;

// Room of a bin: what is left over from the round before (under 64 bytes),
// a round of bytes, and the 64 bytes the last store may write past them.
constexpr std::size_t bin_room = round_bytes + 2 * vec;

// The counting state of one bin between rounds, kept as bytes: the three
// carry-save levels of weight 1, 2 and 4 (one bit per value and qword),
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
// the 8 qwords gathered into qword j.
constexpr unsigned char gather_qwords[vec] = {
    0,  8,  16, 24, 32, 40, 48, 56, 1,  9,  17, 25, 33, 41, 49, 57, 2,  10, 18, 26, 34, 42,
    50, 58, 3,  11, 19, 27, 35, 43, 51, 59, 4,  12, 20, 28, 36, 44, 52, 60, 5,  13, 21, 29,
    37, 45, 53, 61, 6,  14, 22, 30, 38, 46, 54, 62, 7,  15, 23, 31, 39, 47, 55, 63,
};

// position_counts():
//   Byte p of the result is how many of the 8 qwords of `x` have bit p
//   set (0 to 8). The qwords' byte j (bits 8j to 8j + 7) are gathered into
//   qword j; GF2P8AFFINEQB with the data as its matrix and the bytes 1, 2,
//   4, ... 128 as its operand transposes each qword as an 8 x 8 bit matrix,
//   so byte 8j + k holds bit 8j + k of every qword; VPOPCNTB counts them.
KERNEL_TARGET inline __m512i position_counts(__m512i x) {
    const __m512i gathered = _mm512_permutexvar_epi8(load(gather_qwords), x);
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

// The counting state of one bin while it is counted, in registers.
struct bin_registers {
    __m512i ones;
    __m512i twos;
    __m512i fours;
    __m512i eights;  // the byte counts of bin_state::eights
};

KERNEL_TARGET inline bin_registers load_bin(const bin_state& s) {
    return {load(s.ones), load(s.twos), load(s.fours), load(s.eights)};
}

KERNEL_TARGET inline void store_bin(bin_state& s, const bin_registers& r) {
    store(s.ones, r.ones);
    store(s.twos, r.twos);
    store(s.fours, r.fours);
    store(s.eights, r.eights);
}

// count_vector():
//   Counts the 64 bytes of one bin at `p` into `r`. Each byte becomes a
//   one-hot qword, 1 rotated left by the byte: VPROLVQ rotates by the low 6
//   bits of each qword, which are the low 6 bits of the qword's lowest byte,
//   so shifting the vector right by 8 bits between rotations takes each of a
//   qword's 8 bytes in turn. The 8 one-hot vectors go through a carry-save
//   tree (Harley-Seal) into the levels of weight 1, 2 and 4; each carry of
//   weight 8 is counted per value at once.
KERNEL_TARGET inline void count_vector(bin_registers& r, const unsigned char* p) {
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i w = load(p);
    __m512i twos_a;
    __m512i twos_b;
    __m512i fours_a;
    __m512i fours_b;
    __m512i eights;
    csa(twos_a, r.ones, r.ones, _mm512_rolv_epi64(one, w), _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 8)));
    csa(twos_b, r.ones, r.ones, _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 16)),
        _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 24)));
    csa(fours_a, r.twos, r.twos, twos_a, twos_b);
    csa(twos_a, r.ones, r.ones, _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 32)),
        _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 40)));
    csa(twos_b, r.ones, r.ones, _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 48)),
        _mm512_rolv_epi64(one, _mm512_srli_epi64(w, 56)));
    csa(fours_b, r.twos, r.twos, twos_a, twos_b);
    csa(eights, r.fours, r.fours, fours_a, fours_b);
    r.eights = _mm512_add_epi8(r.eights, position_counts(eights));
}

// Where the vectors of a round go: four bins of bin_room bytes from `to`,
// filled so far to fill0 ... fill3.
struct bin_fill {
    unsigned char* to;
    std::size_t fill0;
    std::size_t fill1;
    std::size_t fill2;
    std::size_t fill3;
};

// bin_loaded():
//   Appends each byte of the vector `v`, loaded from `p`, to its bin in `f`:
//   VPCOMPRESSB
//   packs the bytes of one bin to the front of a register (merged into the
//   vector itself, which spares the wait for the register's old value), and
//   a plain 64-byte store appends them; the bytes it stores past them are
//   overwritten by the next store or never read. A vector of one value is
//   added to its counter in `c` instead: it is compared with its first byte
//   broadcast within the register, and that byte is read from `p` only to
//   find the counter.
KERNEL_TARGET inline void bin_loaded(bin_fill& f, __m512i v, const unsigned char* p, std::uint32_t* c) {
    if (_mm512_cmpneq_epi8_mask(v, _mm512_broadcastb_epi8(_mm512_castsi512_si128(v))) == 0) {
        c[p[0]] += vec;
        return;
    }
    // Each bin's mask by one comparison of the top two bits: quicker than
    // two bit tests combined with mask-register logic.
    const __m512i top = _mm512_and_si512(v, _mm512_set1_epi8(static_cast<char>(0xc0)));
    const __mmask64 in0 = _mm512_cmpeq_epi8_mask(top, _mm512_setzero_si512());
    const __mmask64 in1 = _mm512_cmpeq_epi8_mask(top, _mm512_set1_epi8(0x40));
    const __mmask64 in2 = _mm512_cmpeq_epi8_mask(top, _mm512_set1_epi8(static_cast<char>(0x80)));
    const __mmask64 in3 = _mm512_cmpeq_epi8_mask(top, _mm512_set1_epi8(static_cast<char>(0xc0)));
    store(f.to + f.fill0, _mm512_mask_compress_epi8(v, in0, v));
    store(f.to + bin_room + f.fill1, _mm512_mask_compress_epi8(v, in1, v));
    store(f.to + 2 * bin_room + f.fill2, _mm512_mask_compress_epi8(v, in2, v));
    store(f.to + 3 * bin_room + f.fill3, _mm512_mask_compress_epi8(v, in3, v));
    f.fill0 += static_cast<std::size_t>(__builtin_popcountll(in0));
    f.fill1 += static_cast<std::size_t>(__builtin_popcountll(in1));
    f.fill2 += static_cast<std::size_t>(__builtin_popcountll(in2));
    f.fill3 += static_cast<std::size_t>(__builtin_popcountll(in3));
}

// Where the bins of `f` are filled to.
inline void take_fills(std::size_t (&fill)[4], const bin_fill& f) {
    fill[0] = f.fill0;
    fill[1] = f.fill1;
    fill[2] = f.fill2;
    fill[3] = f.fill3;
}

// bin_vector(): bin_loaded() of the vector at `p`.
KERNEL_TARGET inline void bin_vector(bin_fill& f, const unsigned char* p, std::uint32_t* c) {
    bin_loaded(f, load(p), p, c);
}

// The bytes of the next round: a whole number of vectors, at most a round.
inline std::size_t round_of(std::size_t n) { return (n < round_bytes ? n : round_bytes) / vec * vec; }

}  // namespace

// The bytes are binned in rounds into one of two sets of bins, while the
// whole vectors of the round before, in the other set, are counted: one
// vector counted, one vector binned, so that the compressions and stores of
// the one overlap the arithmetic of the other. What is left of each bin
// after its whole vectors (under 64 bytes) goes first into the next round's
// bin. Each vector to bin is loaded one turn ahead, before the stores of the
// vector binned before it, whose addresses wait for the bins' fills: about
// 4% faster than loading it after them. A turn has no branch but the run
// check: the number of turns is known before the loop, and after the round's
// last vector the one loaded ahead is that last one again, so no load
// passes the piece. At the end the last round is counted alone, then the
// few bytes left in each bin and the tail of the piece one at a time.
KERNEL_TARGET void count_avx512(std::uint32_t (&c)[256], const unsigned char* p, std::size_t n) {
    unsigned char space[2][4 * bin_room];
    bin_state state[4];
    std::memset(state, 0, sizeof state);
    unsigned char* counting = space[0];
    unsigned char* binning = space[1];
    std::size_t fill[4] = {};
    bin_fill first{counting, 0, 0, 0, 0};
    const std::size_t first_take = round_of(n);
    for (std::size_t i = 0; i < first_take; i += vec) bin_vector(first, p + i, c);
    p += first_take;
    n -= first_take;
    take_fills(fill, first);
    while (n >= vec) {
        const std::size_t take = round_of(n);
        std::size_t whole[4];
        std::size_t rest[4];
        for (std::size_t b = 0; b < 4; ++b) {
            whole[b] = fill[b] / vec;
            rest[b] = fill[b] % vec;
            // A plain 64-byte copy, bytes past the rest and all: a masked
            // load or store of stack the kernel has not written yet can take
            // a slow assist on every call (measured: 10 times slower on a
            // run of one value, whose bins stay empty).
            if (rest[b] != 0) store(binning + b * bin_room, load(counting + b * bin_room + whole[b] * vec));
        }
        bin_fill next{binning, rest[0], rest[1], rest[2], rest[3]};
        std::size_t i = 0;
        __m512i ahead = load(p);
        for (std::size_t b = 0; b < 4; ++b) {
            if (whole[b] == 0) continue;
            if (state[b].since + whole[b] > 31) flush_eights(state[b], c + 64 * b);
            bin_registers r = load_bin(state[b]);
            const unsigned char* bin = counting + b * bin_room;
            // A vector of this bin counted and one of the input binned in
            // each turn, as long as both last; then the bin's other vectors.
            // The turn has no branch but the run check: the vector loaded
            // ahead after the round's last is that last one again.
            const std::size_t left = (take - i) / vec;
            const std::size_t turns = whole[b] < left ? whole[b] : left;
            std::size_t j = 0;
#pragma GCC unroll 2
            for (; j < turns; ++j) {
                count_vector(r, bin + j * vec);
                const __m512i v = ahead;
                const unsigned char* at = p + i;
                i += vec;
                ahead = load(p + (i < take ? i : i - vec));
                bin_loaded(next, v, at, c);
            }
            for (; j < whole[b]; ++j) count_vector(r, bin + j * vec);
            store_bin(state[b], r);
            state[b].since += whole[b];
        }
        for (; i < take; i += vec) bin_vector(next, p + i, c);
        p += take;
        n -= take;
        take_fills(fill, next);
        std::swap(counting, binning);
    }
    for (std::size_t b = 0; b < 4; ++b) {
        const unsigned char* bin = counting + b * bin_room;
        const std::size_t whole = fill[b] / vec;
        if (whole != 0) {
            if (state[b].since + whole > 31) flush_eights(state[b], c + 64 * b);
            bin_registers r = load_bin(state[b]);
            for (std::size_t j = 0; j < whole; ++j) count_vector(r, bin + j * vec);
            store_bin(state[b], r);
            state[b].since += whole;
        }
        for (std::size_t i = whole * vec; i < fill[b]; ++i) ++c[bin[i]];
        flush_bin(state[b], c + 64 * b);
    }
    for (std::size_t i = 0; i < n; ++i) ++c[p[i]];
}

#endif
