// Fixtures shared by the tests: scratch folders and files of known entropy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file `name` inside the folder; returns its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    // Writes a sparse file `name`: `zeros` zero bytes that take no disk space,
    // then `tail`. Returns its path.
    std::filesystem::path write_sparse(const std::string& name, std::uint64_t zeros, const std::string& tail) const;

private:
    std::filesystem::path path_;
};

// usable_cpus():
//   The CPUs of this process's affinity mask (sched_getaffinity), in
//   ascending order: the CPUs the programs count and use, and the only ones
//   a test may give a child. A cpuset (a container's) may leave out CPU 0,
//   and a taskset outside the mask then fails; under a plain taskset it
//   would widen the mask the tests were given.
std::vector<unsigned> usable_cpus();

// on_first_cpus():
//   The words that start a program on the first `k` CPUs of usable_cpus()
//   (`taskset -c 13,14` for k = 2 under a mask of 13-14), for a test that
//   compares runs on 1, 2 or 3 CPUs. `k` must not exceed the CPUs of the
//   mask: a test that needs more skips and says so.
std::vector<std::string> on_first_cpus(std::size_t k);

// `n` pseudo-random bytes from a fixed linear congruential generator: the
// same bytes for the same seed on every run.
std::vector<unsigned char> pseudo_random(std::size_t n, std::uint32_t seed = 12345);

// The bytes for a table of byte values and how often each occurs, in order.
std::string bytes_with_counts(const std::vector<std::pair<unsigned char, std::size_t>>& counts);

// Every byte value 0 to 255 once, in ascending order.
std::string all_byte_values();

// 256 bytes in which eleven values occur 128, 64, 16, 16, 16, 8, 2, 2, 2, 1
// and 1 times: every term of the entropy is exact and the sum is 2.1328125.
std::string exact_2_1328125();

// 1,000,000 times 'a' followed by one 'b': entropy 2.137424295738942e-05.
std::string million_a_one_b();

// count_plainly():
//   Sets `counts` to the histogram of `bytes`, one byte at a time.
void count_plainly(const std::string& bytes, std::uint64_t (&counts)[256]);

// entropy_term_by_term():
//   The entropy of `counts` (sum `total`) written out as the programs define
//   it, with no shortcut: each term ln(p) * p / ln 2 formed in long double
//   from the double p, the sum rounded to a double after every term, in
//   ascending byte order.
double entropy_term_by_term(const std::uint64_t (&counts)[256], std::uint64_t total);

// entropy_of_bytes():
//   entropy_term_by_term() of the histogram of `bytes`.
double entropy_of_bytes(const std::string& bytes);
