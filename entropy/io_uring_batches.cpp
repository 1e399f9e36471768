// The Linux program's batches of small files through io_uring: the rings
// (one lane per thread that reads batches), the linked chains of open, read,
// read and close on direct descriptors, the reaping of their completions, and
// the fallback when a ring fails. Everything that knows about rings is here;
// os_linux.cpp calls it through linux_file_system. Built only with liburing.
//
// Invariants: lane_table[0 .. lane_count) are set up and each is used by one
// thread at a time (the scheduler's descriptor gate hands it to its own
// thread for each batch, or to the one thread that ends it), so the lanes
// need no lock of their own; a lane whose ring
// failed part way, or was ended, is never used again; every request the kernel took is
// reaped before read_io_uring_batch() returns, so none writes into the
// caller's buffer later.
#include "entropy/io_uring_batches.h"

#include "core/schedule/sizes.h"
#include "entropy/look_up.h"

#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// A lane for each thread that takes names, at most.
constexpr unsigned max_lanes = schedule::name_workers;
constexpr unsigned max_batch = schedule::batch_files;
// Four requests for each file of a batch, and room to spare.
constexpr unsigned ring_entries = 2 * 4 * max_batch;

struct lane {
    io_uring ring;
    // Cleared for good when a call on the ring failed part way: requests it
    // did not take may still wait in it, and must never be taken later.
    bool usable;
    // Set when the ring was closed, to give its descriptor back.
    bool ended;
    // Where each file's second read goes: it must find the end at once.
    unsigned char scratch[max_batch][16];
};

lane lane_table[max_lanes];
unsigned lane_count = 0;

// Registers a table of `slots` empty direct descriptors with the ring of
// `l`, through the system call itself: liburing's
// io_uring_register_files_sparse() raises the process's limit on open files
// when the kernel refuses a table larger than it, and the program never
// changes its limits. Refused so, the lane is not set up and its files take
// the plain calls.
bool register_empty_table(lane& l, unsigned slots) {
    io_uring_rsrc_register table{};
    table.nr = slots;
    table.flags = IORING_RSRC_REGISTER_SPARSE;
    long r;
    do {
        r = ::syscall(__NR_io_uring_register, l.ring.ring_fd, IORING_REGISTER_FILES2, &table, sizeof table);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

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

unsigned prepare_io_uring_batches(unsigned lanes) {
    const unsigned want = std::min(lanes, max_lanes);
    while (lane_count < want) {
        lane& l = lane_table[lane_count];
        if (io_uring_queue_init(ring_entries, &l.ring, 0) != 0) break;
        if (!register_empty_table(l, max_batch)) {
            io_uring_queue_exit(&l.ring);
            break;
        }
        l.usable = true;
        l.ended = false;
        ++lane_count;
    }
    return lane_count;
}

void end_io_uring_batches(unsigned lane_index) {
    if (lane_index >= lane_count) return;
    lane& l = lane_table[lane_index];
    // Every request it took has been reaped; one that waits in a ring that
    // failed part way goes with the ring.
    if (l.ended) return;
    l.ended = true;
    l.usable = false;
    io_uring_queue_exit(&l.ring);
}

void read_io_uring_batch(unsigned lane_index, std::span<small_file> files, unsigned char* buffer, std::size_t slice) {
    for (auto& f : files) {
        f.whole = false;
        f.kind = name_kind::unknown;
    }
    if (lane_index >= lane_count || files.size() > max_batch) return;
    lane& l = lane_table[lane_index];
    if (!l.usable) return;

    // Which files to read: regular and small, as statx says of the name.
    // Only those are opened, so a stream is never read out of its turn.
    // What it says of every name goes back with it, so that none is looked
    // up twice.
    bool chained[max_batch] = {};
    unsigned requests = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const looked_up found = look_up_name(files[k].name);
        files[k].kind = found.kind;
        if (found.kind != name_kind::regular || found.size > slice) continue;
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
