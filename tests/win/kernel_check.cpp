// kernel_check: every counting kernel that this processor runs, as built for
// Windows, against the plain loop on the native test's inputs
// (tests/kernel_cases.h). Prints which kernels ran and which the program
// uses, and each mismatch; exits with the number of mismatches.
#include <cstdio>

#include "core/byte_kernel.h"
#include "kernel_cases.h"

namespace {

// Counts the cases of kernel `k` that differ from the plain loop, printing
// the first few.
int mismatches_of(count_kernel k) {
    int mismatches = 0;
    const auto report = [&](kernel_cases::pattern p, std::size_t offset, std::size_t n, std::size_t piece) {
        if (++mismatches <= 10) {
            std::printf("%s, %s: offset %zu, length %zu, pieces of %zu: counts differ from the plain loop\n",
                        kernel_name(k), kernel_cases::pattern_name(p), offset, n, piece);
        }
    };
    for (const kernel_cases::pattern p : kernel_cases::every_pattern) {
        const auto bytes = kernel_cases::bytes_of(p, kernel_cases::sweep_lengths + 64, 1);
        for (const std::size_t offset : kernel_cases::sweep_offsets) {
            for (std::size_t n = 0; n <= kernel_cases::sweep_lengths; ++n) {
                const unsigned char* at = bytes.data() + offset;
                if (kernel_cases::count_with(k, at, n) != kernel_cases::plain_count(at, n)) report(p, offset, n, 0);
            }
        }
        for (const std::size_t n : kernel_cases::long_lengths) {
            const auto long_bytes = kernel_cases::bytes_of(p, n, static_cast<std::uint32_t>(n));
            const auto expected = kernel_cases::plain_count(long_bytes.data(), n);
            for (const std::size_t piece : kernel_cases::long_pieces) {
                if (kernel_cases::count_with(k, long_bytes.data(), n, piece) != expected) report(p, 0, n, piece);
            }
        }
    }
    return mismatches;
}

}  // namespace

int main() {
    int mismatches = 0;
    for (const count_kernel k : every_kernel) {
        if (!kernel_runs(k, cpu_bits_here())) {
            std::printf("kernel %s skipped: this processor or operating system cannot run it\n", kernel_name(k));
            continue;
        }
        const int found = mismatches_of(k);
        std::printf("kernel %s ran: %d mismatches\n", kernel_name(k), found);
        mismatches += found;
    }
    std::printf("the program uses kernel %s\n", kernel_name(chosen_kernel()));
    return mismatches;
}
