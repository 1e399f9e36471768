// Every number that sets the programs' policy, each once, with the
// measurement that chose it: the sizes of reads, blocks and batches, the
// counts of threads, lanes and results, and the times of the waits. The
// scheduler, the programs' system files and the benchmarks take them from
// here. Constants only; no part owns them and none needs a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace schedule {

// --- Reads and blocks ---------------------------------------------------------

// One read, sequential or positioned: few enough system calls that their
// cost is small, small enough to stay in the second-level cache while it is
// counted.
inline constexpr std::size_t read_size = std::size_t{128} * 1024;

// The unit in which a large file's bytes are handed out to the workers.
inline constexpr std::uint64_t block_size = std::uint64_t{1024} * 1024;

// Regular files from this size on are counted in blocks by several threads;
// below it, waking helpers costs more than they save (a file of 4 MiB broke
// even, one of 8 MiB took 0.6 of the time). measure_options::split_from
// defaults to it.
inline constexpr std::uint64_t split_from = std::uint64_t{8} * 1024 * 1024;

// Once a regular file from a widen_share of the split size on (1 MiB) is
// found with its bytes in memory (memory_probe_places), every worker takes
// names, as files in memory are counted faster on more CPUs: 1,000 files of
// 1 MiB in memory then took 0.99 of the time of a thread on each CPU
// measuring whole files (bench/whole_files_floor), against 1.22 on
// name_workers threads; 200 of 5 MiB 0.99 against 1.33.
inline constexpr std::uint64_t widen_share = 8;

// At the end of a run, once every name is claimed, files from a
// late_split_share of the split size on (1 MiB) are counted in blocks too,
// late_blocks of them (at least late_block_min bytes each), by the workers
// that would be idle: every file under /usr through xargs took 0.89 of the
// time (1.85 against 1.64 s); from 256 KiB on measured no better.
inline constexpr std::uint64_t late_split_share = 8;
inline constexpr std::uint64_t late_blocks = 16;
inline constexpr std::uint64_t late_block_min = 64 * 1024;

// Whether the bytes of a file seem to be in memory: one byte read without
// waiting (RWF_NOWAIT) at this many places of it. The Windows program, which
// has no such read, times each read instead: in memory when every one took
// less than memory_read_limit. Under Wine on this machine one such read of a
// 1 GiB file took 1.4-5.2 us from the page cache and 55-114 us from its
// virtio disk; a read that loses its CPU meanwhile only makes the file seem
// to be on the disk.
inline constexpr int memory_probe_places = 16;
inline constexpr std::chrono::microseconds memory_read_limit{20};

// --- Threads ------------------------------------------------------------------

// The most workers that take names while no file was found in memory: more
// than 8 measured slower on 10,000 small files (42 against 25 ms).
inline constexpr unsigned name_workers = 8;

// The most threads that read one file from the disk: 16 read it up to twice
// as slowly (8 went as fast as cat).
inline constexpr unsigned disk_readers = 8;

// The most worker threads one run starts besides the calling thread: those
// beyond name_workers only help with the blocks of files whose bytes are in
// memory, where more CPUs count faster. The cap keeps their buffers within
// the memory the program may take (16 of them: 2.9 MiB peak for 1 GiB).
inline constexpr unsigned max_workers = 16;

// The stack of each thread of the Linux program: room for a worker's
// frames, generous against the sanitizers' larger ones; only the pages a
// thread touches take memory.
inline constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;

// --- Results and lines --------------------------------------------------------

// How many results may wait, done, ahead of the line being printed: the
// room of the result window.
inline constexpr std::size_t results_ahead = 1024;

// When the next line is not ready, the printing thread first waits up to
// line_group_wait for the line `line_group` further on, the lines it takes
// at once: waking it for every line of a small file costs more than
// measuring the file. Then it waits for the next line alone, and makes the
// lines so far visible once it has waited flush_after.
// measure_options::line_group_wait defaults to line_group_wait.
inline constexpr std::size_t line_group = 64;
inline constexpr std::chrono::milliseconds line_group_wait{1};
inline constexpr std::chrono::milliseconds flush_after{20};

// The Windows program's buffer of standard output, which it flushes where
// the run flushes its lines: a group of lines to a console or NUL goes out
// in one write, where the C runtime's own way there wrote each character
// apart, each after a request to the Wine server under Wine (1.3-1.6 ms a
// line). A page: 64 lines of 60 characters.
inline constexpr std::size_t output_buffer = 4096;

// --- Batches of small files -----------------------------------------------------

// Small files go to the system in batches where it takes them (io_uring):
// up to batch_files names at once, each read whole into its slice of the
// thread's buffer, on a lane (a ring) for each thread that takes names.
// Only with batch_min_names names or more: setting up the batches costs
// more than a few files save. Not on one CPU, where they measured slower
// than plain calls.
inline constexpr std::size_t batch_files = 8;
inline constexpr std::size_t batch_slice = read_size / batch_files;
inline constexpr std::size_t batch_min_names = 64;

// --- Descriptors ------------------------------------------------------------------

// A call that found no descriptor, handle or memory (an open or a read),
// made again by the printing thread in the name's turn, is tried again after
// this long, even when none of the program's files was closed meanwhile:
// the system's table can free up from outside. Long against an open, short
// against a person.
inline constexpr std::chrono::milliseconds wait_tick{20};

// The calling thread, measuring one name alone, leaves the blocks of a large
// file to the helpers it started and sleeps; when none has joined after this
// long (a thread started may never run: Wine ends one it has no descriptor
// for, and the join sees that within a tick of 20 ms), it counts them
// itself. A helper starts and joins in well under a millisecond.
inline constexpr std::chrono::milliseconds helper_join_wait{20};

// When all that could give a descriptor back is an open still in the system
// (it may be a FIFO's, waiting for a writer who waits for the caller's line),
// or, under Wine, what the system holds for the program outside its files,
// the call gives up after this many ticks: 10 s, long enough for a writer
// that comes.
inline constexpr unsigned wait_patience_ticks = 500;

// A stream found only at its open (its look-up said nothing, or named a
// regular file) is handed, open, to the printing thread, which reads it in
// its turn, while its worker goes on with the next name. Up to this many
// such streams wait at once, each holding its descriptor, and only where the
// descriptors counted at the start leave room for them beside one file for
// each thread, the printing thread's and the rings (run_plan.h); a worker
// whose stream finds no room waits for its turn before it opens another
// name, as one that holds its file would. Counting them at the start takes
// this many more free descriptors to find: 8 more fcntl() calls on Linux,
// 8 more handles probed under Wine.
inline constexpr unsigned handed_streams = 8;

// Under Wine, what each thread holds of the process's Unix descriptors (its
// requests to the Wine server, their replies and its waits), and what
// standard output takes at its first write; the Windows program probes at
// most handle_probe_max handles, enough for any run.
inline constexpr unsigned wine_thread_descriptors = 4;
inline constexpr unsigned output_descriptors = 1;
inline constexpr unsigned handle_probe_max = 64;

// Where each thread holds `thread_descriptors` of the process's descriptors
// (under Wine), the most workers one name starts: the Linux kernel grows a
// process's table of descriptors past its first first_descriptor_table only
// after an RCU grace period (15-40 ms here) once the process has more than
// one thread, and meanwhile no thread gets a new descriptor, so no thread
// starts. The process holds wine_start_descriptors at the start, the
// helpers' one handle 1, and each thread its own: 12 workers fit beside the
// calling thread. The 13th start waited for the kernel while 12 counted 1
// GiB, and the run's end waited for it (3-22 ms more); 12 workers took 0.88
// of the time of 15 on 15 CPUs (medians of the ratios in 40 turns). A run of
// several names counts its free handles first (handle_probe_max of them),
// which grows the table while the process has one thread, and starts as
// many workers as it has CPUs.
inline constexpr unsigned first_descriptor_table = 64;
inline constexpr unsigned wine_start_descriptors = 14;
constexpr unsigned first_table_workers(unsigned thread_descriptors) {
    return (first_descriptor_table - wine_start_descriptors - 1) / thread_descriptors;
}

}  // namespace schedule
