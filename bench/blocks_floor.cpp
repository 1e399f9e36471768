// blocks_floor: the floor under measuring one large file on a given number
// of CPUs: THREADS threads (at most the CPUs), all started at once, each
// take the next block of the program's block size from a shared counter and
// read it with positioned reads of the program's read size, counting its
// bytes with the program's own kernel into a table of their own, added up
// at the end; nothing is looked up or printed.
//   blocks_floor THREADS FILE
// Run as a whole program, like `entropy FILE`, so that the two are timed the
// same way. Exits 1 if the file did not open or a read failed.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/byte_kernel.h"
#include "core/histogram.h"
#include "core/schedule/sizes.h"

namespace {

std::atomic<std::uint64_t> next_block{0};
std::atomic<bool> failed{false};
std::mutex sum_m;
std::uint64_t sum[256];

void count_blocks(int fd, std::uint64_t size) {
    static thread_local unsigned char buffer[schedule::read_size];
    static thread_local byte_tally tally;
    std::uint64_t freq[256] = {};
    for (;;) {
        const std::uint64_t from = next_block.fetch_add(schedule::block_size);
        if (from >= size) break;
        const std::uint64_t to = std::min(from + schedule::block_size, size);
        for (std::uint64_t at = from; at < to;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, to - at));
            const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(at));
            if (n <= 0) {
                failed = true;
                return;
            }
            tally_add(tally, buffer, static_cast<std::size_t>(n), freq);
            at += static_cast<std::uint64_t>(n);
        }
    }
    tally_merge(tally, freq);
    const std::lock_guard lock(sum_m);
    for (int v = 0; v < 256; ++v) sum[v] += freq[v];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s THREADS FILE\n", argv[0]);
        return 2;
    }
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const auto threads =
        static_cast<unsigned>(std::clamp(std::strtol(argv[1], nullptr, 10), 1L, static_cast<long>(std::max(cpus, 1))));
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    {
        std::vector<std::jthread> team;
        for (unsigned t = 0; t < threads; ++t) team.emplace_back([&] { count_blocks(fd, size); });
    }
    ::close(fd);
    std::uint64_t total = 0;
    for (const std::uint64_t n : sum) total += n;
    return failed || total != size || entropy_bits(sum, total) < 0 ? 1 : 0;
}
