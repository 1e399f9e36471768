// The Linux program's plain calls into the system, outside the C library's
// standard output; its batches of small files are in io_uring_batches.cpp.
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

#include "core/schedule/sizes.h"
#include "entropy/io_uring_batches.h"
#include "entropy/look_up.h"

namespace {

int fd_of(file_id file) { return static_cast<int>(file); }

// The outcome of a read(2) or pread(2) that did not return -1 with EINTR.
read_result result_of(ssize_t n) {
    if (n >= 0) return {read_status::ok, static_cast<std::size_t>(n)};
    switch (errno) {
        // A directory opens, but reads nothing: it is not a file to measure.
        case EISDIR: return {read_status::not_a_file, 0};
        // The kernel had no memory or buffers for the read now (some file
        // systems, such as FUSE and NFS, say so), or no descriptor for what
        // it needed: another file closed may free them.
        case ENOMEM:
        case ENOBUFS:
        case ENFILE:
        case EMFILE: return {read_status::out_of_resources, 0};
        default: return {read_status::failed, 0};
    }
}

}  // namespace

name_kind linux_file_system::look_up(const char* name) { return look_up_name(name).kind; }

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
    // One byte from each of as many parts: a read that would wait for the
    // disk fails with EAGAIN instead, and one that cannot be asked so fails
    // too.
    constexpr int places = schedule::memory_probe_places;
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

unsigned linux_file_system::prepare_batches(unsigned lanes) { return prepare_io_uring_batches(lanes); }

void linux_file_system::end_batches(unsigned lane) { end_io_uring_batches(lane); }

void linux_file_system::read_small_files(unsigned lane, std::span<small_file> files, unsigned char* buffer,
                                         std::size_t slice) {
    read_io_uring_batch(lane, files, buffer, slice);
}
