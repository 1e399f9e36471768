// The scheduler: one run of measure_files(). It starts the workers as the
// run's plan says (run_plan.h), hands them names through the result window,
// opens every file through the descriptor gate, splits a large file into a
// block job for idle workers, reads small files in batches where the file
// system has them, and prints the lines in order on the calling thread. It
// owns the threads, their static buffers (states, one per thread) and block
// jobs (jobs, one per thread that takes names), and the three parts it
// drives.
//
// Invariants:
// - Each worker is started at most once a run, none again after a start
//   failed, and all are joined before run() returns.
// - A thread measures one file at a time: it opens, reads and closes it
//   before it claims the next name (a batch's files are all closed by the
//   file system before their results are recorded), but for a stream it
//   hands over open: that one the printing thread reads and closes.
// - A stream is read only once every earlier name's line is taken, by the
//   printing thread, where its line is printed: opened there when its
//   look-up tells it is one; else (found only at the open) handed over,
//   open, by the worker that opened it, which goes on with the next name
//   (or, where the descriptor gate has no room for it, first waits until
//   the printing thread has taken it over).
//
// Locks: the run's one lock (run_lock.h), which the window, the gate and
// the thread starts share, and each block job's own. The scheduler holds
// the run's lock only to read or write the starts (a start itself is made
// with it let go);
// no part calls another but the window a job (join()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/byte_kernel.h"
#include "core/checked_mutex.h"
#include "core/file_system.h"
#include "core/measure_files.h"
#include "core/schedule/block_job.h"
#include "core/schedule/descriptor_gate.h"
#include "core/schedule/result_window.h"
#include "core/schedule/run_lock.h"
#include "core/schedule/run_plan.h"
#include "core/schedule/sizes.h"
#include "core/thread_starter.h"

namespace schedule {

// What one thread counts with, set up once.
struct worker_state {
    byte_tally tally;
    std::uint64_t freq[256];
    alignas(64) unsigned char buffer[read_size];
};

class scheduler {
public:
    scheduler(std::span<const char* const> names, file_system& fs, const measure_options& options)
        : names_(names),
          fs_(fs),
          cpus_(options.cpus),
          split_from_(std::max<std::uint64_t>(options.split_from, 1)),
          late_split_from_(std::max<std::uint64_t>(split_from_ / late_split_share, 1)),
          widen_from_(std::max<std::uint64_t>(split_from_ / widen_share, 1)),
          block_(std::clamp<std::uint64_t>(split_from_ / 8, 1, block_size)),
          first_read_(static_cast<std::size_t>(std::clamp<std::uint64_t>(split_from_ / 4, 1, read_size))),
          thread_descriptors_(options.thread_descriptors),
          threads_(options.threads != nullptr ? *options.threads : own_threads_),
          window_(lock_, names.size(), options.line_group_wait, options.thread_descriptors > 0),
          gate_(lock_, options.wait_tick.count() > 0 ? options.wait_tick : wait_tick, options.thread_descriptors > 0) {}

    // Measures and prints every file; see measure_files().
    void run(line_writer& out);

private:
    // The calling thread measures every file itself, in order: each name
    // is claimed, finished and taken at once.
    void run_alone(line_writer& out);

    // The calling thread prints each line once its file is done.
    void print_in_order(line_writer& out) { print_lines(0, names_.size(), out); }

    // Prints the lines of names `from` to `to` - 1, in order, each once its
    // file is done, with the lines after it that are done too.
    void print_lines(std::size_t from, std::size_t to, line_writer& out);

    unsigned started() EXCLUDES(lock_.m);

    // Starts workers, in the order of their numbers, until `count` have
    // started (at most the plan's most), unless a start has failed before
    // in this run: then, and when one fails now, the workers that did start
    // carry on alone. While another thread starts workers, it leaves them
    // to that one. So each worker is started at most once a run, and no
    // start is tried again after one failed. Called by the calling thread,
    // and by a worker that splits or widens, while its name runs: every
    // start is over before stop_workers().
    void start_workers(unsigned count) EXCLUDES(lock_.m);

    // Every file is done by now, so every worker has left or is leaving,
    // and none can be started any more: starts happen only while a name
    // runs. Only the calling thread joins them.
    void stop_workers() EXCLUDES(lock_.m);

    // A file of the run was found in memory: every worker takes names from
    // now on, and those not yet started start. Called by a measuring thread
    // while its name runs, as start_workers() must be.
    void widen() EXCLUDES(lock_.m);

    // May the current thread count a file in blocks with helpers?
    bool may_split() EXCLUDES(lock_.m);

    // How many threads read a file split into blocks: every worker for one
    // in memory, else as many as the disk serves well. The calling thread,
    // when it measures alone, leaves the blocks to them (count_large()).
    static unsigned readers_of(bool in_memory) { return in_memory ? max_workers : disk_readers; }

    // A worker: measures the next name the window allows, else helps with
    // the blocks of a large file, else sleeps. Names come first: while there
    // are enough of them every worker has its own, and blocks are shared
    // only by the workers that would otherwise be idle.
    void work(unsigned worker);

    // Measures the `count` names from `first` on, claimed together, on the
    // thread that owns states[worker] with batch lane `lane`: the small
    // regular files in one batch, every other one by open_and_read(). Calls
    // done(from, results) for runs of names in name order, each run before
    // the name after it is opened, so that a stream among them is read only
    // after the names before it are done. Returns how many were read whole
    // in the batch, or needed no open on this thread (missing, or a stream
    // left to the printing thread).
    template <class Done>
    std::size_t measure_batch(std::size_t first, std::size_t count, unsigned worker, unsigned lane, Done done);

    // Measures name `i`, which its look-up said is a `kind`, on the thread
    // that owns states[worker]: no open for a missing name. No value for a
    // stream on a worker: that one is left to the printing thread
    // (result_window::to_printer()), unopened or open.
    std::optional<file_result> after_look_up(std::size_t i, unsigned worker, name_kind kind);

    // Opens name `i` and measures it on the thread that owns states[worker]
    // (0: the calling thread, in the name's turn). No value on a worker for
    // a stream, handed over open to the printing thread, or for a name whose
    // open found no descriptor, left to it (go_short()).
    std::optional<file_result> open_and_read(std::size_t i, unsigned worker);

    // Reads name `i`'s `file`, opened by open(), to its end on the thread
    // that owns states[worker], counts it and closes it. No value on a
    // worker whose read found no descriptor or memory: left to the printing
    // thread.
    std::optional<file_result> read_opened(std::size_t i, unsigned worker, const open_result& file);

    // A call found no descriptor or memory: the run is short, as
    // descriptor_gate.h says (a worker leaves its name to the printing
    // thread).
    void go_short() EXCLUDES(lock_.m);

    // Counts the bytes of the large regular file `file` from the first read
    // up to `size` in blocks, with every idle worker, then reads on from
    // `size` with positioned reads until the end of a file that grew. Adds
    // them to states[worker].freq and `total`. The bytes a helper gave back it
    // reads itself once the helpers have left; alone, it leaves the blocks
    // to its helpers and reads only those. Returns the status of the
    // last read, as read() would: at the end, ok with no bytes.
    // Blocks of `block` bytes.
    read_result count_large(std::size_t i, file_id file, std::uint64_t size, std::uint64_t block, unsigned worker,
                            std::uint64_t& total);

    // A worker's share of `job`, which it has joined: counts blocks into its
    // own table, through a handle of its own (when it can have none, it
    // takes no block), then leaves the job with them.
    void help(block_job& job, unsigned worker);

    // On the thread that owns states[worker]: takes blocks of `job` until
    // none is left or a read failed, reads them through `file` (the job's,
    // or a handle shared from it) and counts them into its tally (merging
    // into `sum` when it must). Returns the number of bytes counted. A file
    // that shrank ends a block early. The `owner`'s reads are made as
    // read_waiting() makes them, and a read that stopped them sets
    // `stopped`; a helper whose read has no descriptor gives the rest of its
    // block back to the owner instead, and takes no more.
    std::uint64_t count_blocks(block_job& job, file_id file, unsigned worker, bool owner, std::uint64_t (&sum)[256],
                               read_status& stopped);

    // Reads the bytes of `file` from `at` up to `to` (fewer when the file
    // ends first) on that thread, counting them as count_blocks() does,
    // into `counted` too, and moves `at` past them. Returns the status of
    // the read that stopped it, ok when none did.
    read_status count_range(file_id file, std::uint64_t& at, std::uint64_t to, unsigned worker, bool owner,
                            std::uint64_t (&sum)[256], std::uint64_t& counted);

    // Calls `read`, on the thread that owns states[worker], until it
    // returns other than out_of_resources: on the calling thread, waiting
    // in between as the gate allows (descriptor_gate::wait()); on a
    // worker, once, giving up the rings. Returns its last result.
    template <class Read>
    read_result read_waiting(unsigned worker, Read read);

    // The state of the thread `worker` (scheduler.cpp).
    static worker_state& state_of(unsigned worker);

    const std::span<const char* const> names_;
    file_system& fs_;
    const unsigned cpus_;
    const std::uint64_t split_from_;
    // At the end of a run, when every name is claimed, regular files from
    // this size on (a late_split_share of split_from_: 1 MiB) are counted
    // in blocks too, as the workers would otherwise be idle while one
    // counts it.
    const std::uint64_t late_split_from_;
    // Once a regular file from this size on (a widen_share of split_from_:
    // 1 MiB) is found in memory, every worker takes names.
    const std::uint64_t widen_from_;
    const std::uint64_t block_;
    const std::size_t first_read_;
    const unsigned thread_descriptors_;
    thread_starter& threads_;
    // Set when the calling thread measures alone, before it measures and
    // before any worker starts; then only read.
    line_writer* alone_out_ = nullptr;
    // The plan's widen: set before any worker starts, then only read. Only
    // where it is set does widen() run.
    bool may_widen_ = false;
    // The plan's owner_counts, set and read as may_widen_.
    bool owner_counts_ = true;

    run_lock lock_;
    result_window window_;
    descriptor_gate gate_;

    // Which workers have started: the slots 0 .. started_ of threads_ run
    // work(1 .. ), each given its slot's entry of starts_. Under the run's
    // lock: written by start_workers() (start_failed_ by go_short() too),
    // read by the measuring threads and by stop_workers(). started_ <=
    // wanted_ <= most_ while starting_, else started_ == wanted_ or
    // start_failed_; once set, start_failed_ stays and no start begins
    // (one already in the system may still count).
    unsigned started_ GUARDED_BY(lock_.m) = 0;       // workers started
    unsigned wanted_ GUARDED_BY(lock_.m) = 0;        // the most asked for
    unsigned most_ GUARDED_BY(lock_.m) = 0;          // the plan's most workers
    bool starting_ GUARDED_BY(lock_.m) = false;      // a thread is starting them
    bool start_failed_ GUARDED_BY(lock_.m) = false;  // no start any more
    // What start_worker() gets: written before its thread starts, then only
    // read by that thread.
    struct worker_start {
        scheduler* owner;
        unsigned worker;
    };
    worker_start starts_[max_workers] = {};
    static void start_worker(void* start);

    // The starter where none was given. Last, so that a thread it still ran
    // would be joined before the parts it uses go.
    standard_threads own_threads_;
};

template <class Read>
read_result scheduler::read_waiting(unsigned worker, Read read) {
    descriptor_gate::wait_state w{.read = true};
    for (;;) {
        const read_result r = read();
        if (r.status != read_status::out_of_resources) {
            gate_.done(w);
            return r;
        }
        go_short();
        // A worker makes no call again: its name goes to the printing thread.
        if (worker != 0) {
            (void)gate_.give_up_rings(fs_);
            return r;
        }
        if (!gate_.wait(fs_, 1, w)) return r;
    }
}

}  // namespace schedule
