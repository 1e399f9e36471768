#include "core/histogram.h"

#include <cmath>
#include <numbers>

double entropy_bits(const std::uint64_t (&counts)[256], std::uint64_t total) {
    constexpr double ln2 = std::numbers::ln2;
    // Equal counts give equal terms, and in a small file the counts are small
    // and repeat: a 1 KiB file has about a dozen different ones. Each term is
    // kept, at full width, in a slot chosen by its count, so most of the 256
    // logarithms are not taken again; the sum is the same value either way.
    constexpr int slots = 256;
    std::uint64_t slot_count[slots] = {};  // 0: empty, as no term has count 0
    long double slot_term[slots];
    double h = 0.0;
    for (const std::uint64_t c : counts) {
        if (c == 0) continue;
        const std::size_t slot = c % slots;
        if (slot_count[slot] != c) {
            const double p = static_cast<double>(c) / static_cast<double>(total);
            // Each term is formed in extended precision and the sum rounded to
            // a double after every term.
            slot_term[slot] = static_cast<long double>(std::log(p)) * p / ln2;
            slot_count[slot] = c;
        }
        h = static_cast<double>(h - slot_term[slot]);
    }
    return h;
}
