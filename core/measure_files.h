// Measuring every file of a command line on all the CPUs the process may
// use, with the lines printed in command-line order. All of the programs'
// concurrency is behind this entry, in the parts of core/schedule/.
//
// What runs where:
// - The calling thread (the program's main) prints every line, in order,
//   and measures the streams itself, each in its turn.
// - Worker threads, each started at most once per run, up to one per CPU.
//   Up to 8 take names from a shared counter and measure one file at a
//   time, or a batch of small files at once where the file system has
//   batches; they start with the run. Once a file of 1 MiB or more is found
//   with its bytes in memory, every worker takes names, those not yet
//   running start, and so files in memory are measured on every CPU; while
//   none is, files come from the disk, which 8 readers read best. A regular
//   file large enough to pay for it (8 MiB, or 1 MiB at the end of a run,
//   once every name is claimed and the workers would otherwise be idle) is
//   split into blocks that idle workers help count: up to 7 of them for a
//   file read from the disk, every worker for one whose bytes are in memory.
// - With one CPU, one name, or no thread that would start, the calling
//   thread measures the files itself, one after the other. It then starts
//   workers only to help with the blocks of a large file.
//
// What is shared, and who merges: each thread counts into its own buffer and
// tables. A helper adds its counts of a file's blocks into that file's shared
// table under the file's own lock; the thread that opened the file adds them
// to its own counts once every helper is done. Counts are integers, so the
// sum, the entropy and every printed byte are the same whatever the timing.
//
// What one name after the other would do, and still does: regular files run
// ahead of the printed line, but a stream (a pipe, FIFO, terminal, device or
// socket) is read only once every earlier name's line is done, so bytes that
// several names lead to go where they would go one name at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/file_system.h"
#include "core/schedule/sizes.h"
#include "core/thread_starter.h"

// The outcome of one file, which each program words as its own line.
struct file_result {
    enum class kind : unsigned char {
        measured,     // every byte to the end of the file was counted
        cannot_open,  // did not open, or is a directory
        cannot_read,  // opened, but a read failed: no value from part of a file
    };
    kind what;
    std::uint64_t total;  // bytes counted, when measured
    double bits;          // entropy_bits() of the counts, when measured
};

// Where the lines go. Both functions are called only on the thread that
// called measure_files().
class line_writer {
public:
    // line():
    //   Writes the line for the file `name`, whose outcome is `result`.
    virtual void line(const char* name, const file_result& result) = 0;

    // flush():
    //   Makes the lines written so far visible; called before a wait for a
    //   file that takes long, so output streams even when it is a pipe.
    virtual void flush() = 0;

protected:
    ~line_writer() = default;
};

struct measure_options {
    // The CPUs the process may run on; 1 or less: the calling thread alone.
    unsigned cpus = 1;
    // How the worker threads start; none given: standard_threads.
    thread_starter* threads = nullptr;
    // What each worker thread holds of the process's descriptors on this
    // system, beside the file it reads: 0 on Linux, 4 under Wine. The run
    // starts no more workers than the descriptors free at the start hold.
    unsigned thread_descriptors = 0;
    // For tests: the size from which a regular file is counted in blocks,
    // so that small files take that path. Its blocks are an eighth of it
    // (at most 1 MiB, at least 1 byte), after a first read of a quarter of
    // it (at most 128 KiB).
    std::uint64_t split_from = schedule::split_from;
    // For tests: how long the printing thread waits for a group of lines
    // when the next one is not ready, before it waits for that one alone.
    std::chrono::milliseconds line_group_wait = schedule::line_group_wait;
    // For tests: the tick of a wait for a descriptor or memory; 0: the
    // program's own (schedule::wait_tick).
    std::chrono::milliseconds wait_tick{0};
};

// measure_files():
//   Measures each file in `names` through `fs` and calls out.line() once per
//   name, in the order of `names`, each as soon as its file and every file
//   before it are done; the lines so far are flushed when the next one keeps
//   the caller waiting. Files are opened, read and closed through `fs`
//   only, at most one per thread at a time beside the streams handed to the
//   printing thread.
//   Each name is looked up once (file_system::look_up(), or the batch's
//   own look-up): a missing one is cannot_open with no open. A stream
//   (open_result::stream) is read only once the lines of every earlier
//   name are done, and then at once, whatever wait for a group of lines the
//   printing thread is in: one the look-up tells is opened and read by the
//   calling thread, after it flushed the lines before it (so also when it
//   measures alone; not before a regular file); one a worker finds only at
//   its open it hands, open, to the calling thread, which reads it there in
//   its turn, after the same flush, while the worker goes on with the next
//   name (where the descriptors counted at the start leave room for it
//   beside a file for each thread, else once its turn has come). The run
//   starts no more workers that open files than the descriptors free at the
//   start hold beside the printing thread's file. When the system runs out
//   of descriptors (or memory) anyway, the run goes on as one file after
//   another, by the rule of core/schedule/descriptor_gate.h: the rings go,
//   the worker that met it leaves the name to the calling thread, which
//   tries it again in its turn once nothing else the run holds could be
//   given back before its line, and fails it (cannot_open, cannot_read) as
//   one file after another would. A failed open counts as a descriptor
//   given back (the system may have held one for it a moment).
//   Memory: a fixed window of results ahead of the printed line, and static
//   buffers per thread; nothing is allocated per file or per name. The
//   threads are each started at most once per call, none again after a
//   start failed, and all have ended on return.
//   Not reentrant: one call at a time per process.
void measure_files(std::span<const char* const> names, file_system& fs, const measure_options& options,
                   line_writer& out);
