#include "core/histogram.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "core/byte_kernel.h"

std::uint64_t freq[256];

namespace {

// The fast kernel's sub-tables. Zero between files: tally_merge() clears
// them when it folds a file's counts into `freq`.
byte_tally tally;

}  // namespace

std::optional<std::uint64_t> count_bytes(std::FILE* stream, std::span<unsigned char> buffer) {
    std::memset(freq, 0, sizeof freq);
    std::uint64_t total = 0;
    while (!std::feof(stream)) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stream);
        tally_add(tally, buffer.data(), n, freq);
        total += n;
        // fread() comes back short only at the end of the file or on an error.
        if (n < buffer.size()) break;
    }
    tally_merge(tally, freq);
    if (std::ferror(stream)) return std::nullopt;
    return total;
}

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
