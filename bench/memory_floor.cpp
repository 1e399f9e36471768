// memory_floor: the time for THREADS threads to read MIB mebibytes of memory
// once, the floor under counting a file that is in the page cache; or, given
// FILE, to read the first MIB mebibytes of FILE once with pread(2) into a
// 128 KiB buffer each, as the program reads (the copy out of the page cache,
// counting nothing).
//   memory_floor MIB THREADS RUNS [FILE]
// Prints the median of RUNS runs in seconds, the threads' start left out.
// Each thread reads its own contiguous share: of one buffer written before
// the first run, or of FILE.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/schedule/sizes.h"

namespace {

// Sums `n` words from `p`, four at a time so the loads need not wait for
// one another's additions.
std::uint64_t sum_words(const std::uint64_t* p, std::size_t n) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    std::uint64_t d = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a += p[i];
        b += p[i + 1];
        c += p[i + 2];
        d += p[i + 3];
    }
    for (; i < n; ++i) a += p[i];
    return a + b + c + d;
}

// Reads bytes `from` to `to` of `fd` into a buffer of the program's read size;
// returns the sum of each read's first byte, so the reads cannot be left out.
std::uint64_t read_share(int fd, std::uint64_t from, std::uint64_t to) {
    using schedule::read_size;
    static thread_local unsigned char buffer[read_size];
    std::uint64_t sum = 0;
    while (from < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_size, to - from));
        const ssize_t got = pread(fd, buffer, want, static_cast<off_t>(from));
        if (got <= 0) break;
        sum += buffer[0];
        from += static_cast<std::uint64_t>(got);
    }
    return sum;
}

// Runs share(t) on each of `threads` threads, `runs` times, and prints the
// median time in seconds. The threads are started first and then let go at
// once, so the time is that of the reads alone. The sums go to stderr, so
// that the reads cannot be left out.
template <class Share>
int time_threads(unsigned threads, int runs, Share share) {
    std::vector<double> seconds;
    std::vector<std::uint64_t> sums(threads);
    for (int run = 0; run < runs; ++run) {
        std::atomic<bool> go{false};
        std::chrono::steady_clock::time_point start;
        {
            std::vector<std::jthread> team;
            team.reserve(threads);
            for (unsigned t = 0; t < threads; ++t) {
                team.emplace_back([&, t] {
                    go.wait(false);
                    sums[t] = share(t);
                });
            }
            start = std::chrono::steady_clock::now();
            go.store(true);
            go.notify_all();
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::uint64_t total = 0;
    for (const std::uint64_t s : sums) total += s;
    std::sort(seconds.begin(), seconds.end());
    (void)std::fprintf(stderr, "sum %llu\n", static_cast<unsigned long long>(total));
    (void)std::printf("%.6f\n", seconds[seconds.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        (void)std::fprintf(stderr, "usage: %s MIB THREADS RUNS [FILE]\n", argv[0]);
        return 2;
    }
    const std::uint64_t bytes = std::strtoull(argv[1], nullptr, 10) * 1024 * 1024;
    const auto threads = static_cast<unsigned>(std::max(1UL, std::strtoul(argv[2], nullptr, 10)));
    const auto runs = static_cast<int>(std::max(1L, std::strtol(argv[3], nullptr, 10)));
    if (argc == 5) {
        const int fd = open(argv[4], O_RDONLY);
        if (fd < 0) {
            (void)std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[4]);
            return 1;
        }
        return time_threads(threads, runs,
                            [&](unsigned t) { return read_share(fd, bytes * t / threads, bytes * (t + 1) / threads); });
    }
    const auto words = static_cast<std::size_t>(bytes / 8);
    const auto memory = std::make_unique<std::uint64_t[]>(words);
    for (std::size_t i = 0; i < words; ++i) memory[i] = i * 0x9E3779B97F4A7C15u;
    return time_threads(threads, runs, [&](unsigned t) {
        const std::size_t from = words * t / threads;
        const std::size_t to = words * (t + 1) / threads;
        return sum_words(memory.get() + from, to - from);
    });
}
