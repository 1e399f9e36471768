// make_data: writes a benchmark test file.
//   make_data KIND SIZE FILE   KIND is random, same or text; SIZE in bytes.
// The same KIND and SIZE always give the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/content.h"

namespace {

unsigned char block[1 << 20];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        (void)std::fprintf(stderr, "usage: %s random|same|text SIZE FILE\n", argv[0]);
        return 2;
    }
    content kind;
    if (std::strcmp(argv[1], "random") == 0) {
        kind = content::random;
    } else if (std::strcmp(argv[1], "same") == 0) {
        kind = content::same;
    } else if (std::strcmp(argv[1], "text") == 0) {
        kind = content::text;
    } else {
        (void)std::fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[1]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long long size = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0') {
        (void)std::fprintf(stderr, "%s: bad size %s\n", argv[0], argv[2]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    content_source source(kind);
    for (unsigned long long left = size; left > 0;) {
        const std::size_t n = left < sizeof block ? static_cast<std::size_t>(left) : sizeof block;
        source.fill(block, n);
        if (std::fwrite(block, 1, n, out) != n) {
            std::perror(argv[3]);
            return 1;
        }
        left -= n;
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
