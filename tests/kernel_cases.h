// The inputs on which every counting kernel must give the same counts as the
// plain one-byte-at-a-time loop, shared by the native test (kernel_test) and
// the Windows helper run under Wine (tests/win/kernel_check.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/byte_kernel.h"

namespace kernel_cases {

using histogram = std::array<std::uint64_t, 256>;

// The kinds of content, each built to reach a different path of a kernel.
enum class pattern {
    random,       // every value, no order
    all_values,   // 0, 1, ... 255, 0, 1, ...: every value equally often
    one_value,    // one value throughout: whole vectors of one value
    alternating,  // two values of different top bits, byte by byte
    text,         // a few letters and spaces, the common case of a file
    skewed,       // a few values most of the time, the rest rarely
    one_bin,      // two neighbouring values, one every 61 bytes: all of one
                  // top-bit bin and never a whole vector of one value, so
                  // per-value intermediate counts grow as fast as they can
    runs,         // random bytes broken by runs of one value, 1 to 300 long
    thin_bin,     // one value every 32nd byte, the rest of the other top-bit
                  // bins: that value's bin gains a vector a round or less, so
                  // its intermediate counts must be flushed by the vectors
                  // counted, not by the rounds
};

inline constexpr pattern every_pattern[] = {pattern::random,      pattern::all_values, pattern::one_value,
                                            pattern::alternating, pattern::text,       pattern::skewed,
                                            pattern::one_bin,     pattern::runs,       pattern::thin_bin};

inline const char* pattern_name(pattern p) {
    switch (p) {
        case pattern::random: return "random";
        case pattern::all_values: return "all_values";
        case pattern::one_value: return "one_value";
        case pattern::alternating: return "alternating";
        case pattern::text: return "text";
        case pattern::skewed: return "skewed";
        case pattern::one_bin: return "one_bin";
        case pattern::runs: return "runs";
        case pattern::thin_bin: return "thin_bin";
    }
    return "?";
}

// A fixed linear congruential generator: the same bytes on every machine.
class lcg {
public:
    explicit lcg(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ = state_ * 1103515245u + 12345u;
        return state_ >> 8;
    }

private:
    std::uint32_t state_;
};

// bytes_of(): `n` bytes of pattern `p`; `seed` varies the values chosen.
inline std::vector<unsigned char> bytes_of(pattern p, std::size_t n, std::uint32_t seed) {
    std::vector<unsigned char> bytes(n);
    lcg random(seed);
    const auto value = static_cast<unsigned char>(seed * 37u);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t r = random.next();
        unsigned v = r & 0xff;
        switch (p) {
            case pattern::random: break;
            case pattern::all_values: v = (i + seed) & 0xff; break;
            case pattern::one_value: v = value; break;
            case pattern::alternating: v = i % 2 ? 0x41 : 0xc2; break;
            case pattern::text: v = static_cast<unsigned char>(" etaoinshrd\nETAO"[r % 16]); break;
            case pattern::skewed: v = r % 8 != 0 ? 'a' + r % 3 : (r >> 8) & 0xff; break;
            case pattern::one_bin: v = (seed % 4) * 64 + 5 + (i % 61 == 0 ? 1 : 0); break;
            case pattern::runs: break;
            case pattern::thin_bin: v = i % 32 == 0 ? value : (v & 0xc0) == (value & 0xc0) ? v ^ 0x80 : v; break;
        }
        bytes[i] = static_cast<unsigned char>(v);
    }
    if (p == pattern::runs) {
        for (std::size_t at = random.next() % 200; at < n;) {
            const std::size_t length = 1 + random.next() % 300;
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::min(length, n - at),
                        static_cast<unsigned char>(random.next()));
            at += length + random.next() % 200;
        }
    }
    return bytes;
}

// plain_count(): the histogram of the `n` bytes at `p`, one byte at a time.
inline histogram plain_count(const unsigned char* p, std::size_t n) {
    histogram h{};
    for (std::size_t i = 0; i < n; ++i) ++h[p[i]];
    return h;
}

// count_with():
//   The histogram of the `n` bytes at `p` counted with kernel `k`, added in
//   pieces of `piece` bytes (all at once when 0), from cleared tables to the
//   merged 64-bit counts. Uses one static tally: not for use by two threads.
inline histogram count_with(count_kernel k, const unsigned char* p, std::size_t n, std::size_t piece = 0) {
    static byte_tally tally;
    std::uint64_t sum[256] = {};
    tally_clear(tally);
    if (piece == 0) piece = n == 0 ? 1 : n;
    for (std::size_t at = 0; at < n; at += piece) tally_add_with(k, tally, p + at, std::min(piece, n - at), sum);
    tally_merge(tally, sum);
    histogram h;
    std::copy(std::begin(sum), std::end(sum), h.begin());
    return h;
}

// Every length up to this many bytes is counted at each start offset: past
// the shortest piece a long-piece kernel sees (2048), a vector kernel's
// round of binning (1984) and two of them, and every tail length of a vector.
inline constexpr std::size_t sweep_lengths = 4400;

// The start offsets of the sweep: aligned, and off a vector by 1, 7, 33, 63.
inline constexpr std::size_t sweep_offsets[] = {0, 1, 7, 33, 63};

// Long inputs, in one piece and in the pieces below: far more of one value
// than an 8-bit or 16-bit intermediate counter holds.
inline constexpr std::size_t long_lengths[] = {65535, 65536 + 17, (std::size_t{1} << 20) + 5};
inline constexpr std::size_t long_pieces[] = {0, 2048, 2049, 1984 * 3 + 5, 4096, 131072};

}  // namespace kernel_cases
