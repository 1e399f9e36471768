/*
 * Helpers that give tests their inputs and reference answers. One group makes a scratch directory,
 * removed with its object, and fills it with ordinary or sparse files. Another reads the process's
 * CPU affinity mask and turns its first entries into a command prefix. The rest build byte strings
 * with known counts and work out entropy the plain way: count each byte value, then sum one term
 * per value.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "entropy-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds the
    // real path only after the call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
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
    // Writing past the end leaves a gap that reads as zeros, so the length is zeros + tail.size()
    // without writing the zeros. An empty tail does not extend the file.
    const bool written =
        pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(zeros)) == static_cast<ssize_t>(tail.size());
    close(fd);
    if (!written) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::vector<unsigned> usable_cpus() {
    // A set large enough for the machine's CPU numbers: the call fails with
    // EINVAL while the set is smaller than the kernel's.
    for (int size = 1024;; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) throw std::runtime_error("CPU_ALLOC failed");
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) {
            std::vector<unsigned> cpus;
            for (int cpu = 0; cpu < size; ++cpu) {
                if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(static_cast<unsigned>(cpu));
            }
            CPU_FREE(set);
            return cpus;
        }
        CPU_FREE(set);
        // Only EINVAL is retried, with sizes doubling from 1,024 up to 1,048,576.
        if (errno != EINVAL || size >= (1 << 20)) throw std::runtime_error("sched_getaffinity failed");
    }
}

// With CPUs 2, 3 and 5 usable, k = 2 gives taskset -c 2,3.
std::vector<std::string> on_first_cpus(std::size_t k) {
    const std::vector<unsigned> cpus = usable_cpus();
    if (k == 0 || k > cpus.size()) {
        throw std::invalid_argument("the affinity mask holds " + std::to_string(cpus.size()) + " CPUs, not " +
                                    std::to_string(k));
    }
    std::string list;
    for (std::size_t i = 0; i < k; ++i) {
        if (i != 0) list += ',';
        list += std::to_string(cpus[i]);
    }
    return {"taskset", "-c", list};
}

std::vector<unsigned char> pseudo_random(std::size_t n, std::uint32_t seed) {
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes everywhere; seed 1
        // starts with 65. The top byte is taken because the low bits of such a generator repeat
        // soonest.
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

// 256 bytes, so every share is a power of two: 0.5 + 0.5 + 3 x 0.25 + 0.15625 + 3 x 0.0546875 + 2
// x 0.03125 = 2.1328125 bits.
std::string exact_2_1328125() {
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
        // log(0) times 0 would be NaN. With no bytes every count is skipped, so nothing is divided
        // by a zero total and the result is 0.
        if (c == 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(total);
        const long double t = static_cast<long double>(std::log(p)) * p / std::log(2.0);
        // The sum is rounded to double after each term, so the order of the counts can affect the
        // last bits.
        h = static_cast<double>(h - t);
    }
    return h;
}

void count_plainly(const std::string& bytes, std::uint64_t (&counts)[256]) {
    std::fill(std::begin(counts), std::end(counts), 0);
    // Where char is signed, 0xFF would index -1 without the cast.
    for (const char b : bytes) ++counts[static_cast<unsigned char>(b)];
}

double entropy_of_bytes(const std::string& bytes) {
    std::uint64_t counts[256];
    count_plainly(bytes, counts);
    return entropy_term_by_term(counts, bytes.size());
}
