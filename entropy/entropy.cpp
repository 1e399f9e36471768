// entropy: prints the Shannon entropy, in bits per byte, of each named file.
#include <cerrno>
#include <cstdio>

#include "core/histogram.h"
#include "core/stream_tuning.h"

namespace {

// One read chunk, reused for every file.
unsigned char buffer[4096];

void measure(const char* name) {
    std::FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr) {
        std::printf("Can not open %s\n", name);
        return;
    }
    tune_stream(stream);
    const auto total = count_bytes(stream, buffer);
    // A directory opens on Linux, but its first read fails with EISDIR: it
    // is reported as a file that does not open. Telling it apart this way
    // costs no system call for the files that read.
    const bool directory = !total && errno == EISDIR;
    std::fclose(stream);
    if (directory) {
        std::printf("Can not open %s\n", name);
    } else if (!total) {
        std::printf("Can not read %s\n", name);
    } else if (*total == 0) {
        std::printf("%s: empty file\n", name);
    } else {
        std::printf("%s: entropy = %g bits\n", name, entropy_bits(freq, *total));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) {
        std::printf("%s <filename> [...]\n", argc == 1 ? argv[0] : "entropy");
        return 1;
    }
    for (int i = 1; i < argc; ++i) measure(argv[i]);
    // Every argument has been handled; a status other than 0 says only that
    // the results could not all be written.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
