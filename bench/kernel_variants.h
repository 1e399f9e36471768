// Shapes of the counting kernel that the benchmark weighs against each other:
// the plain one-table loop, how many sub-tables of 32-bit counters, and how
// many bytes per load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// count_tables<L, W>():
//   Adds the `n` bytes at `p` to the `L` sub-tables `c`, byte i of every
//   16-byte round into sub-table i % L. W is how many bytes are read per
//   load: 1 reads each byte on its own, 4 and 8 read a word and take it
//   apart with shifts. The tail of fewer than 16 bytes is counted singly.
//   Counters wrap silently: only speed is measured with these.
template <int L, int W>
void count_tables(std::uint32_t (&c)[L][256], const unsigned char* p, std::size_t n) {
    static_assert(W == 1 || W == 4 || W == 8);
    using word = std::conditional_t<W == 8, std::uint64_t, std::conditional_t<W == 4, std::uint32_t, std::uint8_t>>;
    for (; n >= 16; p += 16, n -= 16) {
        word w[16 / W];
        std::memcpy(w, p, 16);
        for (int k = 0; k < 16 / W; ++k)
            for (int b = 0; b < W; ++b) ++c[(k * W + b) % L][(w[k] >> (8 * b)) & 0xff];
    }
    for (std::size_t i = 0; i < n; ++i) ++c[i % L][p[i]];
}

// Counts the 8 bytes of `w` into sub-tables first % L, (first + 1) % L, ...
template <int L>
inline void count_word(std::uint32_t (&c)[L][256], std::uint64_t w, int first) {
    for (int b = 0; b < 8; ++b) ++c[(first + b) % L][(w >> (8 * b)) & 0xff];
}

inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// count_runs<L>():
//   As count_tables<L, 8>, in 32-byte rounds, and a round whose 32 bytes all
//   have one value is counted with a single addition.
template <int L>
void count_runs(std::uint32_t (&c)[L][256], const unsigned char* p, std::size_t n) {
    for (; n >= 32; p += 32, n -= 32) {
        const std::uint64_t a = load8(p), b = load8(p + 8), d = load8(p + 16), e = load8(p + 24);
        if (a == b && a == d && a == e && a == ((a << 8) | (a >> 56))) {
            c[0][a & 0xff] += 32;
            continue;
        }
        count_word<L>(c, a, 0);
        count_word<L>(c, b, 8);
        count_word<L>(c, d, 16);
        count_word<L>(c, e, 24);
    }
    for (std::size_t i = 0; i < n; ++i) ++c[i % L][p[i]];
}

// count_plain():
//   The plain loop: adds 1 to sum[b] for each of the `n` bytes b at `bytes`,
//   one byte at a time in one table of 64-bit counters. The baseline program
//   and the benchmark's reference shape.
inline void count_plain(const unsigned char* bytes, std::size_t n, std::uint64_t (&sum)[256]) {
    for (std::size_t i = 0; i < n; ++i) ++sum[bytes[i]];
}

// count_plain32():
//   One table of 32-bit counters, one byte at a time: the plain loop with
//   narrower counters, to tell their effect apart from that of the sub-tables.
inline void count_plain32(std::uint32_t (&c)[256], const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ++c[p[i]];
}
