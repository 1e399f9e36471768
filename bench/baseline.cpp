// baseline: the plain program the benchmark measures entropy against. One
// table, one increment per byte, 4096-byte fread chunks and the stream's
// default buffering; prints the same line as entropy for a readable file.
#include <cstdio>
#include <cstring>

#include "bench/kernel_variants.h"
#include "core/histogram.h"

namespace {

unsigned char buffer[4096];
std::uint64_t freq[256];

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::FILE* stream = std::fopen(argv[i], "rb");
        if (stream == nullptr) {
            std::printf("Can not open %s\n", argv[i]);
            continue;
        }
        std::memset(freq, 0, sizeof freq);
        std::uint64_t total = 0;
        while (!std::feof(stream)) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, stream);
            if (n == 0) break;
            count_plain(buffer, n, freq);
            total += n;
        }
        (void)std::fclose(stream);  // read only: a failed close loses nothing
        if (total == 0) {
            std::printf("%s: empty file\n", argv[i]);
        } else {
            std::printf("%s: entropy = %g bits\n", argv[i], entropy_bits(freq, total));
        }
    }
    return 0;
}
