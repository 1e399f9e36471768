// entropy: prints the Shannon entropy, in bits per byte, of each named file.
#include <sys/stat.h>

#include <cstdio>

#include "core/histogram.h"
#include "core/stream_tuning.h"

namespace {

// One read chunk, reused for every file.
unsigned char buffer[4096];

// A directory opens on Linux but cannot be read as a file.
bool is_directory(std::FILE* stream) {
    struct stat st;
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

void measure(const char* name) {
    std::FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr || is_directory(stream)) {
        if (stream != nullptr) std::fclose(stream);
        std::printf("Can not open %s\n", name);
        return;
    }
    tune_stream(stream);
    const auto total = count_bytes(stream, buffer);
    std::fclose(stream);
    if (!total) {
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
