// The Linux program's only calls into the system, outside the C library's
// standard output.
#include "entropy/os_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>

#if ENTROPY_IO_URING
#include <liburing.h>
#endif

namespace {

int fd_of(file_id file) { return static_cast<int>(file); }

// The outcome of a read(2) or pread(2) that did not return -1 with EINTR.
read_result result_of(ssize_t n) {
    if (n >= 0) return {read_status::ok, static_cast<std::size_t>(n)};
    // A directory opens, but reads nothing: it is not a file to measure.
    return {errno == EISDIR ? read_status::not_a_file : read_status::failed, 0};
}

}  // namespace

open_result linux_file_system::open(const char* name) {
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return {errno == EMFILE || errno == ENFILE ? open_status::no_descriptor : open_status::failed, -1, false, 0};
    }
    struct stat st;
    // A file that does not say what it is is read as a stream: in its turn,
    // from its start to its end.
    if (::fstat(fd, &st) != 0) return {open_status::opened, fd, true, 0};
    const bool stream = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
    return {open_status::opened, fd, stream, sized ? static_cast<std::uint64_t>(st.st_size) : 0};
}

read_result linux_file_system::read(file_id file, unsigned char* buffer, std::size_t n) {
    ssize_t got;
    do {
        got = ::read(fd_of(file), buffer, n);
    } while (got < 0 && errno == EINTR);
    return result_of(got);
}

read_result linux_file_system::read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) {
    ssize_t got;
    do {
        got = ::pread(fd_of(file), buffer, n, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return result_of(got);
}

void linux_file_system::close(file_id file) { ::close(fd_of(file)); }

bool linux_file_system::in_memory(file_id file, std::uint64_t size) {
    // One byte from each sixteenth: a read that would wait for the disk
    // fails with EAGAIN instead, and one that cannot be asked so fails too.
    constexpr int places = 16;
    for (int k = 0; k < places; ++k) {
        unsigned char byte;
        iovec to{&byte, 1};
        const auto at = static_cast<off_t>(size / places * k + size / places / 2);
        ssize_t got;
        do {
            got = ::preadv2(fd_of(file), &to, 1, at, RWF_NOWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return false;
    }
    return true;
}

unsigned linux_file_system::free_descriptors(unsigned at_most) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX) {
        return at_most;
    }
    // Every number below the limit that is not an open descriptor is a free
    // one. Open descriptors are mostly the low numbers, so counting down
    // from the limit finds `at_most` free ones within a few calls.
    unsigned found = 0;
    for (auto fd = static_cast<int>(limit.rlim_cur) - 1; fd >= 0 && found < at_most; --fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++found;
    }
    return found;
}

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

#if ENTROPY_IO_URING

namespace {

constexpr unsigned max_lanes = 8;
constexpr unsigned max_batch = 8;
// Four requests for each file of a batch, and room to spare.
constexpr unsigned ring_entries = 64;

struct lane {
    io_uring ring;
    // Cleared for good when a call on the ring failed part way: requests it
    // did not take may still wait in it, and must never be taken later.
    bool usable;
    // Where each file's second read goes: it must find the end at once.
    unsigned char scratch[max_batch][16];
};

lane lane_table[max_lanes];
unsigned lane_count = 0;

// Takes the `n` completions of requests the kernel has taken, into
// `results` by their user data. If waiting fails (not for a signal), they
// are still awaited: the requests may still write into the caller's buffer.
void reap(lane& l, unsigned n, int (&results)[max_batch][4]) {
    bool waits_fail = false;
    while (n > 0) {
        io_uring_cqe* cqe = nullptr;
        if (!waits_fail) {
            const int e = io_uring_wait_cqe(&l.ring, &cqe);
            if (e == -EINTR) continue;
            if (e < 0) {
                waits_fail = true;
                l.usable = false;
                continue;
            }
        } else if (io_uring_peek_cqe(&l.ring, &cqe) != 0) {
            // A system call lets the kernel post what has completed.
            (void)::sched_yield();
            continue;
        }
        const auto data = io_uring_cqe_get_data64(cqe);
        results[data / 4][data % 4] = cqe->res;
        io_uring_cqe_seen(&l.ring, cqe);
        --n;
    }
}

}  // namespace

unsigned linux_file_system::prepare_batches(unsigned lanes) {
    const unsigned want = std::min(lanes, max_lanes);
    while (lane_count < want) {
        lane& l = lane_table[lane_count];
        if (io_uring_queue_init(ring_entries, &l.ring, 0) != 0) break;
        if (io_uring_register_files_sparse(&l.ring, max_batch) != 0) {
            io_uring_queue_exit(&l.ring);
            break;
        }
        l.usable = true;
        ++lane_count;
    }
    return lane_count;
}

void linux_file_system::read_small_files(unsigned lane_index, std::span<small_file> files, unsigned char* buffer,
                                         std::size_t slice) {
    for (auto& f : files) f.whole = false;
    if (lane_index >= lane_count || files.size() > max_batch) return;
    lane& l = lane_table[lane_index];
    if (!l.usable) return;

    // Which files to read: regular and small, as statx says of the name.
    // Only those are opened, so a stream is never read out of its turn.
    bool chained[max_batch] = {};
    unsigned requests = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
        struct statx st;
        if (::statx(AT_FDCWD, files[k].name, 0, STATX_TYPE | STATX_SIZE, &st) != 0 || !S_ISREG(st.stx_mode) ||
            st.stx_size > slice) {
            continue;
        }
        // Open into slot k, read from the start, read again to find the end,
        // close. Hard links run each request whatever became of the one
        // before, so the slot is always closed again; a request on a slot
        // that did not open fails with EBADF.
        const auto slot = static_cast<unsigned>(k);
        const std::uint64_t data = k * 4;
        io_uring_sqe* open = io_uring_get_sqe(&l.ring);
        io_uring_prep_openat_direct(open, AT_FDCWD, files[k].name, O_RDONLY, 0, slot);
        io_uring_sqe* first = io_uring_get_sqe(&l.ring);
        io_uring_prep_read(first, static_cast<int>(slot), buffer + k * slice, static_cast<unsigned>(slice),
                           static_cast<std::uint64_t>(-1));
        io_uring_sqe* second = io_uring_get_sqe(&l.ring);
        io_uring_prep_read(second, static_cast<int>(slot), l.scratch[k], sizeof l.scratch[k],
                           static_cast<std::uint64_t>(-1));
        io_uring_sqe* close = io_uring_get_sqe(&l.ring);
        io_uring_prep_close_direct(close, slot);
        io_uring_sqe* chain[4] = {open, first, second, close};
        for (unsigned r = 0; r < 4; ++r) {
            io_uring_sqe_set_data64(chain[r], data + r);
            if (r < 3) chain[r]->flags |= IOSQE_IO_HARDLINK;
            if (r > 0 && r < 3) chain[r]->flags |= IOSQE_FIXED_FILE;
        }
        chained[k] = true;
        requests += 4;
    }
    if (requests == 0) return;

    int submitted;
    do {
        submitted = io_uring_submit_and_wait(&l.ring, requests);
    } while (submitted == -EINTR);
    if (submitted < 0) {
        // Nothing was taken; what waits in the ring stays there unused.
        l.usable = false;
        return;
    }
    int results[max_batch][4] = {};
    reap(l, static_cast<unsigned>(submitted), results);
    if (static_cast<unsigned>(submitted) != requests) {
        l.usable = false;
        return;
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
        const int(&r)[4] = results[k];
        if (!chained[k] || r[0] != 0 || r[1] < 0 || r[2] != 0) continue;
        files[k].whole = true;
        files[k].bytes = static_cast<std::size_t>(r[1]);
    }
}

#else

unsigned linux_file_system::prepare_batches(unsigned) { return 0; }

void linux_file_system::read_small_files(unsigned, std::span<small_file> files, unsigned char*, std::size_t) {
    for (auto& f : files) f.whole = false;
}

#endif
