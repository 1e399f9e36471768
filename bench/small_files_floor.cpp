// small_files_floor: the least the system takes to hand over the bytes of
// many small files, the floor under measuring them.
//   small_files_floor plain|batched THREADS FILE...
// Reads every FILE to its end, as a whole program run like `cat FILE...`:
// THREADS threads (at most the CPUs) take names 8 at a time from a shared
// counter. `plain`
// opens, reads and closes each with system calls of its own; `batched`
// submits each name's open, read, read and close as one linked chain of
// io_uring requests with direct descriptors, a ring per thread, 8 names a
// submission. Counts nothing, prints nothing, and asks nothing of a file
// first (entropy asks statx whether it is a small regular file). Reads at
// most 16 KiB of a file in `batched` mode. Exits 1 if any file did not
// read.
#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/schedule/sizes.h"

namespace {

// The program's own batches: as many names a submission, each read into a
// slice of the same size.
constexpr unsigned batch = schedule::batch_files;
constexpr std::size_t slice = schedule::batch_slice;

std::atomic<std::size_t> next_name{0};
std::atomic<bool> failed{false};

void read_plain(char** names, std::size_t count) {
    static thread_local unsigned char buffer[128 * 1024];
    for (;;) {
        const std::size_t first = next_name.fetch_add(batch);
        if (first >= count) return;
        for (std::size_t i = first; i < std::min(first + batch, count); ++i) {
            const int fd = ::open(names[i], O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                failed = true;
                continue;
            }
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {}
            if (n < 0) failed = true;
            ::close(fd);
        }
    }
}

void read_batched(char** names, std::size_t count) {
    static thread_local unsigned char buffer[batch][slice];
    static thread_local unsigned char scratch[batch][16];
    io_uring ring;
    if (io_uring_queue_init(64, &ring, 0) != 0 || io_uring_register_files_sparse(&ring, batch) != 0) {
        failed = true;
        return;
    }
    for (;;) {
        const std::size_t first = next_name.fetch_add(batch);
        if (first >= count) break;
        const auto n = static_cast<unsigned>(std::min<std::size_t>(batch, count - first));
        for (unsigned k = 0; k < n; ++k) {
            io_uring_sqe* open = io_uring_get_sqe(&ring);
            io_uring_prep_openat_direct(open, AT_FDCWD, names[first + k], O_RDONLY, 0, k);
            io_uring_sqe* read = io_uring_get_sqe(&ring);
            io_uring_prep_read(read, static_cast<int>(k), buffer[k], slice, static_cast<std::uint64_t>(-1));
            io_uring_sqe* end = io_uring_get_sqe(&ring);
            io_uring_prep_read(end, static_cast<int>(k), scratch[k], sizeof scratch[k], static_cast<std::uint64_t>(-1));
            io_uring_sqe* close = io_uring_get_sqe(&ring);
            io_uring_prep_close_direct(close, k);
            open->flags |= IOSQE_IO_HARDLINK;
            read->flags |= IOSQE_IO_HARDLINK | IOSQE_FIXED_FILE;
            end->flags |= IOSQE_IO_HARDLINK | IOSQE_FIXED_FILE;
        }
        // Only what the kernel took completes; waiting for more would hang.
        const int taken = io_uring_submit_and_wait(&ring, n * 4);
        if (taken != static_cast<int>(n * 4)) failed = true;
        for (int r = 0; r < taken; ++r) {
            io_uring_cqe* cqe;
            if (io_uring_wait_cqe(&ring, &cqe) != 0) {
                failed = true;
                break;
            }
            if (cqe->res < 0) failed = true;
            io_uring_cqe_seen(&ring, cqe);
        }
    }
    io_uring_queue_exit(&ring);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "batched") != 0)) {
        (void)std::fprintf(stderr, "usage: %s plain|batched THREADS FILE...\n", argv[0]);
        return 2;
    }
    const bool batched = std::strcmp(argv[1], "batched") == 0;
    char** names = argv + 3;
    const auto count = static_cast<std::size_t>(argc - 3);
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const unsigned threads =
        static_cast<unsigned>(std::clamp(std::strtol(argv[2], nullptr, 10), 1L, static_cast<long>(std::max(cpus, 1))));
    {
        std::vector<std::jthread> team;
        for (unsigned t = 0; t < threads; ++t) {
            team.emplace_back([&] { batched ? read_batched(names, count) : read_plain(names, count); });
        }
    }
    return failed ? 1 : 0;
}
