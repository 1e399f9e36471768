// Fuzzes the counting kernels: every kernel this processor runs must give the
// plain loop's counts for any bytes. The first two bytes of the input say how
// often the rest is repeated (1 to 64 times, so that a long piece of any
// content arises from a short input) and in what pieces it is added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/byte_kernel.h"
#include "kernel_cases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t repeats = 1 + data[0] % 64;
    // Pieces: all at once, or a size from 31 bytes to about 8 KiB.
    const std::size_t piece = data[1] == 0 ? 0 : std::size_t{data[1]} * 32 - data[1] % 31;
    std::vector<unsigned char> bytes;
    bytes.reserve((size - 2) * repeats);
    for (std::size_t r = 0; r < repeats; ++r) bytes.insert(bytes.end(), data + 2, data + size);
    const auto expected = kernel_cases::plain_count(bytes.data(), bytes.size());
    for (const count_kernel k : every_kernel) {
        if (!kernel_runs(k, cpu_bits_here())) continue;
        if (kernel_cases::count_with(k, bytes.data(), bytes.size(), piece) != expected) std::abort();
    }
    return 0;
}
