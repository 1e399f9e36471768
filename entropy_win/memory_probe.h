// Whether a file's bytes seem to be in memory, told by how long reads of
// them take: the Windows program's guess behind file_system::in_memory(). The
// system has no read that refuses to wait for the disk (the Linux program's
// RWF_NOWAIT), and under Wine every read of a file completes at once, cached
// or not; but one that finds its byte in memory returns within microseconds,
// and one that waits for the disk takes the disk's time. No system calls:
// the reads are the caller's.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/schedule/sizes.h"

// What one read of one byte did.
struct probe_read {
    bool ok;  // the byte was read
    std::chrono::nanoseconds took;
};

// probe_place():
//   The offset of the `k`-th of schedule::memory_probe_places places probed
//   in a file of `size` bytes: the middle of its k-th equal part, the places
//   the Linux program probes.
constexpr std::uint64_t probe_place(std::uint64_t size, int k) {
    constexpr int places = schedule::memory_probe_places;
    return size / places * static_cast<std::uint64_t>(k) + size / places / 2;
}

// bytes_seem_in_memory():
//   Reads one byte at each probe_place() of a file of `size` bytes, in
//   order, through `read_one(offset)`, which returns a probe_read; true when
//   every read succeeded in less than schedule::memory_read_limit. Stops at
//   the first that did not: from the disk that costs one read's wait, and the
//   places after it are not brought into memory, where a later guess about
//   the same file would find them.
template <class ReadOne>
bool bytes_seem_in_memory(std::uint64_t size, ReadOne&& read_one) {
    for (int k = 0; k < schedule::memory_probe_places; ++k) {
        const probe_read r = read_one(probe_place(size, k));
        if (!r.ok || r.took >= schedule::memory_read_limit) return false;
    }
    return true;
}
