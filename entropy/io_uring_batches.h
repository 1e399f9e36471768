// Batches of small files through io_uring, for linux_file_system: what
// prepare_batches() and read_small_files() of file_system do on Linux. A
// build without liburing (ENTROPY_IO_URING=0) leaves io_uring_batches.cpp
// out and has no batches: every file then takes the plain calls.
#pragma once

#include <cstddef>
#include <span>

#include "core/file_system.h"

#if ENTROPY_IO_URING

// prepare_io_uring_batches():
//   Sets up rings for up to `lanes` lanes (at most 8, kept for the rest of
//   the process unless ended); returns how many are ready.
unsigned prepare_io_uring_batches(unsigned lanes);

// read_io_uring_batch():
//   On lane `lane` alone: statx(2) on each name (its kind set from it, as
//   look_up_name() says), then for each small regular
//   file one linked chain of open, read, read and close on a direct
//   descriptor, reading it into its `slice` of `buffer`; marks the files
//   read whole. The others, and all of them when the lane is not ready or
//   its ring failed, are left to the plain calls.
void read_io_uring_batch(unsigned lane, std::span<small_file> files, unsigned char* buffer, std::size_t slice);

// end_io_uring_batches():
//   On lane `lane`, while no batch runs on it (from any thread): closes its
//   ring, giving its descriptor back; the lane is never used again.
void end_io_uring_batches(unsigned lane);

#else

inline unsigned prepare_io_uring_batches(unsigned) { return 0; }

inline void end_io_uring_batches(unsigned) {}

inline void read_io_uring_batch(unsigned, std::span<small_file> files, unsigned char*, std::size_t) {
    for (auto& f : files) {
        f.whole = false;
        f.kind = name_kind::unknown;
    }
}

#endif
