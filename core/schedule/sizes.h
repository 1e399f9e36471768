// The sizes and counts the parts of the scheduler share: reads, blocks,
// threads, the window of results and the batches. Constants only; no part
// owns them and none needs a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/measure_files.h"

namespace schedule {

// One read, sequential or positioned: few enough system calls that their
// cost is small, small enough to stay in the second-level cache while it is
// counted.
inline constexpr std::size_t read_size = std::size_t{128} * 1024;

// The unit in which a large file's bytes are handed out to the workers.
inline constexpr std::uint64_t block_size = std::uint64_t{1024} * 1024;

// Workers that take names, and that read a file from the disk: more read it
// much slower (their reads no longer in order) and contended on small files.
inline constexpr unsigned max_file_workers = name_workers;

// All workers: those beyond the first max_file_workers only help with the
// blocks of files whose bytes are in memory, where more CPUs count faster.
// The cap keeps their buffers within the memory the program may take.
inline constexpr unsigned max_workers = max_worker_threads;

// How many results may wait, done, ahead of the line being printed.
inline constexpr std::size_t window = 1024;

// Small files go to the system in batches where it takes them (io_uring):
// up to batch_files names at once, each read whole into its slice of the
// thread's buffer. Only with batch_min_names names or more: setting up the
// batches costs more than a few files save.
inline constexpr std::size_t batch_files = 8;
inline constexpr std::size_t batch_slice = read_size / batch_files;
inline constexpr std::size_t batch_min_names = 64;

// When the next line is not ready, the printing thread first waits up to
// measure_options::batch_wait (1 ms) for the line `batch` further on: waking
// it for every line of a small file costs more than measuring the file. Then
// it waits for the next line alone, and makes the lines so far visible once
// it has waited flush_after.
inline constexpr std::size_t batch = 64;
inline constexpr std::chrono::milliseconds flush_after{20};

// A call that found no descriptor, handle or memory (an open or a read)
// tries again after this long, even when none of the program's files was
// closed meanwhile: the system's table can free up from outside. Long
// against an open, short against a person. (Reads had a tick of 10 ms of
// their own; no measurement favoured either, so both take the open's.)
inline constexpr std::chrono::milliseconds wait_tick{20};

// When all that could give a descriptor back is an open still in the system
// (it may be a FIFO's, waiting for a writer who waits for the caller's line),
// the call gives up after this many ticks: 10 s, the patience reads had
// before, long enough for a writer that comes.
inline constexpr unsigned wait_patience_ticks = 500;

}  // namespace schedule
