// memory_floor: the time for THREADS threads to read MIB mebibytes of memory
// once, the floor under counting a file that is in the page cache.
//   memory_floor MIB THREADS RUNS
// Prints the median of RUNS runs in seconds. Each thread sums its own
// contiguous share of one buffer that was written before the first run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        (void)std::fprintf(stderr, "usage: %s MIB THREADS RUNS\n", argv[0]);
        return 2;
    }
    const auto words = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) * 1024 * 1024 / 8;
    const auto threads = static_cast<unsigned>(std::max(1UL, std::strtoul(argv[2], nullptr, 10)));
    const auto runs = static_cast<int>(std::max(1L, std::strtol(argv[3], nullptr, 10)));
    const auto memory = std::make_unique<std::uint64_t[]>(words);
    for (std::size_t i = 0; i < words; ++i) memory[i] = i * 0x9E3779B97F4A7C15u;

    std::vector<double> seconds;
    std::vector<std::uint64_t> sums(threads);
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> team;
            team.reserve(threads);
            for (unsigned t = 0; t < threads; ++t) {
                team.emplace_back([&, t] {
                    const std::size_t from = words * t / threads;
                    const std::size_t to = words * (t + 1) / threads;
                    sums[t] = sum_words(memory.get() + from, to - from);
                });
            }
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::uint64_t total = 0;
    for (const std::uint64_t s : sums) total += s;
    std::sort(seconds.begin(), seconds.end());
    // The sum is printed to stderr so that the reads cannot be left out.
    (void)std::fprintf(stderr, "sum %llu\n", static_cast<unsigned long long>(total));
    (void)std::printf("%.6f\n", seconds[seconds.size() / 2]);
    return 0;
}
