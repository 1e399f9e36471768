// whole_files_floor: the floor under measuring many medium files (a
// directory of photographs, documents or packages): THREADS threads (at most
// the CPUs) each take the next name from a shared counter, one at a time,
// and read that file whole, in reads of the program's read size, counting
// its bytes with the program's own kernel; no file is split, nothing is
// looked up first, nothing is printed.
//   whole_files_floor THREADS FILE...
// Run as a whole program, like `entropy FILE...`, so that the two are timed
// the same way. Exits 1 if any file did not open or read.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/byte_kernel.h"
#include "core/histogram.h"
#include "core/schedule/sizes.h"

namespace {

std::atomic<std::size_t> next_name{0};
std::atomic<bool> failed{false};
// The sum of every value, so that the counting cannot be left out.
std::atomic<double> bits{0};

void measure_files(char** names, std::size_t count) {
    static thread_local unsigned char buffer[schedule::read_size];
    static thread_local byte_tally tally;
    std::uint64_t freq[256];
    for (;;) {
        const std::size_t i = next_name.fetch_add(1);
        if (i >= count) return;
        const int fd = ::open(names[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failed = true;
            continue;
        }
        std::fill(freq, freq + 256, 0);
        std::uint64_t total = 0;
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            tally_add(tally, buffer, static_cast<std::size_t>(n), freq);
            total += static_cast<std::uint64_t>(n);
        }
        if (n < 0) failed = true;
        ::close(fd);
        tally_merge(tally, freq);
        bits.fetch_add(entropy_bits(freq, total));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: %s THREADS FILE...\n", argv[0]);
        return 2;
    }
    char** names = argv + 2;
    const auto count = static_cast<std::size_t>(argc - 2);
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const auto threads =
        static_cast<unsigned>(std::clamp(std::strtol(argv[1], nullptr, 10), 1L, static_cast<long>(std::max(cpus, 1))));
    {
        std::vector<std::jthread> team;
        for (unsigned t = 0; t < threads; ++t) team.emplace_back([&] { measure_files(names, count); });
    }
    return failed || bits.load() < 0 ? 1 : 0;
}
