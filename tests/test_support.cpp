/*
 * Builds scratch files, test inputs and reference entropy values. A temp_dir owns one fresh folder
 * from construction to destruction, and its write methods return the full path of the file they
 * made. The entropy helpers form a chain: bytes become a histogram, which is then summed term by
 * term in byte order.
 */
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

temp_dir::temp_dir() {
    // mkdtemp overwrites the X's in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "entropy-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path temp_dir::write(const std::string& name, const std::string& bytes) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::filesystem::path temp_dir::write_sparse(const std::string& name, std::uint64_t zeros,
                                             const std::string& tail) const {
    auto file = path_ / name;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    // Writing past the end of the empty file leaves a hole that reads as zeros.
    const bool written =
        pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(zeros)) == static_cast<ssize_t>(tail.size());
    close(fd);
    if (!written) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::vector<unsigned char> pseudo_random(std::size_t n, std::uint32_t seed) {
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) {
        // The product wraps modulo 2^32, and the top byte is used because the low bits repeat
        // after short periods. Seed 1 gives 0x41 first.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    return bytes;
}

std::string bytes_with_counts(const std::vector<std::pair<unsigned char, std::size_t>>& counts) {
    std::string bytes;
    for (const auto& [value, count] : counts) bytes.append(count, static_cast<char>(value));
    return bytes;
}

std::string all_byte_values() {
    std::string bytes;
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<char>(v));
    return bytes;
}

std::string exact_2_1328125() {
    // The counts sum to 256, so each p is a power of two: 128/256 contributes 0.5 * 1 bit, 8/256
    // contributes 5/32.
    return bytes_with_counts({{'A', 128},
                              {'B', 64},
                              {'C', 16},
                              {'D', 16},
                              {'E', 16},
                              {'F', 8},
                              {'G', 2},
                              {'H', 2},
                              {'I', 2},
                              {0x00, 1},
                              {0xFF, 1}});
}

std::string million_a_one_b() { return std::string(1000000, 'a') + "b"; }

double entropy_term_by_term(const std::uint64_t (&counts)[256], std::uint64_t total) {
    double h = 0.0;
    for (const std::uint64_t c : counts) {
        // log(0) times 0 would be NaN. An empty input skips every value and returns 0 without
        // dividing by its zero total.
        if (c == 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(total);
        // The logarithm is never positive here, so subtracting t raises h.
        const long double t = static_cast<long double>(std::log(p)) * p / std::log(2.0);
        h = static_cast<double>(h - t);
    }
    return h;
}

void count_plainly(const std::string& bytes, std::uint64_t (&counts)[256]) {
    std::fill(std::begin(counts), std::end(counts), 0);
    // Where char is signed, byte 0xFF would otherwise index -1.
    for (const char b : bytes) ++counts[static_cast<unsigned char>(b)];
}

double entropy_of_bytes(const std::string& bytes) {
    std::uint64_t counts[256];
    count_plainly(bytes, counts);
    return entropy_term_by_term(counts, bytes.size());
}
