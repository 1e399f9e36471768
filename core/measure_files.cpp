#include "core/measure_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "core/byte_kernel.h"
#include "core/checked_mutex.h"
#include "core/histogram.h"

namespace {

// One read, sequential or positioned: few enough system calls that their
// cost is small, small enough to stay in the second-level cache while it is
// counted.
constexpr std::size_t read_size = std::size_t{128} * 1024;

// The unit in which a large file's bytes are handed out to the workers.
constexpr std::uint64_t block_size = std::uint64_t{1024} * 1024;

// Workers that take names, and that read a file from the disk: more read it
// much slower (their reads no longer in order) and contended on small files.
constexpr unsigned max_file_workers = 8;

// All workers: those beyond the first max_file_workers only help with the
// blocks of files whose bytes are in memory, where more CPUs count faster.
// The cap keeps their buffers within the memory the program may take.
constexpr unsigned max_workers = 16;

// How many results may wait, done, ahead of the line being printed.
constexpr std::size_t window = 1024;

// Small files go to the system in batches where it takes them (io_uring):
// up to batch_files names at once, each read whole into its slice of the
// thread's buffer. Only with batch_min_names names or more: setting up the
// batches costs more than a few files save.
constexpr std::size_t batch_files = 8;
constexpr std::size_t batch_slice = read_size / batch_files;
constexpr std::size_t batch_min_names = 64;

// When the next line is not ready, the printing thread first waits up to
// measure_options::batch_wait (1 ms) for the line `batch` further on: waking
// it for every line of a small file costs more than measuring the file. Then
// it waits for the next line alone, and makes the lines so far visible once
// it has waited flush_after.
constexpr std::size_t batch = 64;
constexpr std::chrono::milliseconds flush_after{20};

// What one thread counts with, set up once: static, so nothing is allocated.
struct worker_state {
    byte_tally tally;
    std::uint64_t freq[256];
    alignas(64) unsigned char buffer[read_size];
};

// states[0] belongs to the calling thread, states[1 + k] to worker k.
worker_state states[max_workers + 1];

// Whether the thread that owns states[self] takes names, or only helps with
// blocks.
bool takes_names(unsigned self) { return self <= max_file_workers; }

file_result outcome_of(read_status status, std::uint64_t total, const std::uint64_t (&freq)[256]) {
    switch (status) {
        case read_status::ok: return {file_result::kind::measured, total, entropy_bits(freq, total)};
        case read_status::not_a_file: return {file_result::kind::cannot_open, 0, 0.0};
        case read_status::failed: break;
    }
    return {file_result::kind::cannot_read, 0, 0.0};
}

// Which names are being measured, their results until they are printed, and
// the waits around them: of the printing thread for the next line, of a
// stream for its turn, of idle workers for a name or a block job.
//
// Invariants, all under m_:
// - printed_ <= claimed_ <= min(printed_ + window, names_): the results of
//   names printed_ to claimed_ - 1 are the only ones held, so slot
//   i % window belongs to name i alone while it is held.
// - ready_[i % window] is true exactly for the names from printed_ on whose
//   result is recorded in results_[i % window].
// - running_ counts the names claimed and not yet finished.
//
// Who writes and who reads:
// - claimed_ and running_: written by the measuring threads in claim() and
//   finish(); read by every thread.
// - results_ and ready_: a slot is written by the thread that finished its
//   name, then read and cleared by the printing thread in take().
// - printed_ and waiting_for_: written by the printing thread in take();
//   read by claim() (the window bound), finish() and wait_turn().
// - idle_ (sleeping workers that take names) and wakes_: written by
//   sleep() and by wake_workers(); read by take() and sleep() to decide
//   whom to wake.
class result_window {
public:
    result_window(std::size_t names, std::chrono::milliseconds batch_wait) : names_(names), batch_wait_(batch_wait) {}

    struct claim_result {
        std::optional<std::size_t> name;  // the name to measure, if any
        std::uint64_t wakes;              // for sleep(), when there is none
    };

    // claim():
    //   The next name to measure, when the caller `takes_names` and the
    //   window has room for its result; else no name, and the count of
    //   wake_workers() calls so far.
    claim_result claim(bool takes_names) EXCLUDES(m_) {
        const checked_lock lock(m_);
        if (!takes_names || !claimable()) return {std::nullopt, wakes_};
        ++running_;
        return {claimed_++, wakes_};
    }

    // claim_batch():
    //   Up to `most` names in a row from the next one, as far as the window
    //   has room: the first, and how many (0: none).
    std::pair<std::size_t, std::size_t> claim_batch(std::size_t most) EXCLUDES(m_) {
        const checked_lock lock(m_);
        if (!claimable()) return {claimed_, 0};
        const std::size_t n = std::min({most, names_ - claimed_, printed_ + window - claimed_});
        running_ += n;
        claimed_ += n;
        return {claimed_ - n, n};
    }

    // finish():
    //   Records `results` for the claimed names from `first` on, one each,
    //   and wakes the printing thread if it waits for one of them.
    void finish(std::size_t first, std::span<const file_result> results) EXCLUDES(m_) {
        bool wake_printer;
        bool all_done;
        {
            const checked_lock lock(m_);
            for (std::size_t k = 0; k < results.size(); ++k) {
                results_[(first + k) % window] = results[k];
                ready_[(first + k) % window] = true;
            }
            running_ -= results.size();
            all_done = done();
            wake_printer = (waiting_for_ >= first && waiting_for_ - first < results.size()) || all_done;
        }
        if (wake_printer) line_cv_.notify_one();
        // Idle workers stay for the blocks of a large file until nothing
        // is left; this tells them that nothing is.
        if (all_done) {
            work_cv_.notify_all();
            block_cv_.notify_all();
        }
    }

    // take():
    //   On the printing thread: waits for the result of name `i`, the next
    //   to print, and takes it into got[0], with the results of the names
    //   after it that are ready too, as many as `got` holds; frees their
    //   slots and returns how many it took. Flushes `out` before a long
    //   wait.
    std::size_t take(std::size_t i, line_writer& out, std::span<file_result> got) EXCLUDES(m_) {
        const std::size_t slot = i % window;
        checked_lock lock(m_);
        if (!ready_[slot]) {
            waiting_for_ = std::min(i + batch, names_) - 1;
            const auto batch_deadline = std::chrono::steady_clock::now() + batch_wait_;
            // A stream waiting for its turn waits for this thread: then it
            // prints what is ready at once.
            while (!ready_[waiting_for_ % window] && turn_waiters_ == 0 && line_cv_.wait_until(lock, batch_deadline)) {}
            waiting_for_ = i;
            const auto flush_deadline = std::chrono::steady_clock::now() + flush_after;
            while (!ready_[slot] && line_cv_.wait_until(lock, flush_deadline)) {}
            if (!ready_[slot]) {
                lock.unlock();
                out.flush();
                lock.lock();
                while (!ready_[slot]) line_cv_.wait(lock);
            }
            waiting_for_ = no_line;
        }
        std::size_t n = 0;
        while (n < got.size() && i + n < names_ && ready_[(i + n) % window]) {
            got[n] = results_[(i + n) % window];
            ready_[(i + n) % window] = false;
            ++n;
        }
        printed_ = i + n;
        // Workers that found the window full wait until a batch of it is
        // free, so that they do not wake for one file at a time.
        const bool wake_workers = idle_ > 0 && claimed_ < names_ && claimed_ + batch <= printed_ + window;
        const bool wake_streams = turn_waiters_ > 0;
        lock.unlock();
        if (wake_workers) work_cv_.notify_all();
        if (wake_streams) turn_cv_.notify_all();
        return n;
    }

    // wait_turn():
    //   Waits until the line of every name before `i` is taken for printing.
    //   Returns at once on the printing thread's own turn, as every earlier
    //   line is then taken.
    void wait_turn(std::size_t i) EXCLUDES(m_) {
        checked_lock lock(m_);
        if (printed_ >= i) return;
        ++turn_waiters_;
        // The printing thread may be waiting for a batch of lines that
        // cannot come before this stream's.
        line_cv_.notify_one();
        while (printed_ < i) turn_cv_.wait(lock);
        --turn_waiters_;
    }

    // sleep():
    //   A worker that found no name to claim and no block to help with
    //   waits until a name can be claimed (if it `takes_names`),
    //   wake_workers() has been called since claim() returned `seen`, or
    //   every name is done. Returns false in the last case: the worker has
    //   nothing left to do.
    bool sleep(std::uint64_t seen, bool takes_names) EXCLUDES(m_) {
        checked_lock lock(m_);
        if (!takes_names) {
            // Woken only for block jobs, not for room in the window.
            while (!done() && wakes_ == seen) block_cv_.wait(lock);
            return !done();
        }
        ++idle_;
        while (!done() && !claimable() && wakes_ == seen) work_cv_.wait(lock);
        --idle_;
        return !done();
    }

    // wake_workers():
    //   Wakes every sleeping worker: a block job has been posted.
    void wake_workers() EXCLUDES(m_) {
        {
            const checked_lock lock(m_);
            ++wakes_;
        }
        work_cv_.notify_all();
        block_cv_.notify_all();
    }

private:
    bool claimable() const REQUIRES(m_) { return claimed_ < names_ && claimed_ < printed_ + window; }
    bool done() const REQUIRES(m_) { return claimed_ == names_ && running_ == 0; }

    static constexpr std::size_t no_line = static_cast<std::size_t>(-1);

    const std::size_t names_;
    const std::chrono::milliseconds batch_wait_;
    checked_mutex m_;
    checked_condition work_cv_;                         // idle workers: a name, a block job or the end
    checked_condition block_cv_;                        // idle block-only workers: a block job or the end
    checked_condition line_cv_;                         // the printing thread: the line it waits for
    checked_condition turn_cv_;                         // streams: a line taken for printing
    std::size_t claimed_ GUARDED_BY(m_) = 0;            // names claimed so far
    std::size_t printed_ GUARDED_BY(m_) = 0;            // lines taken for printing
    std::size_t running_ GUARDED_BY(m_) = 0;            // names claimed, not finished
    std::size_t waiting_for_ GUARDED_BY(m_) = no_line;  // the printer's wait
    unsigned idle_ GUARDED_BY(m_) = 0;                  // name workers in sleep()
    std::uint64_t wakes_ GUARDED_BY(m_) = 0;            // wake_workers() calls
    unsigned turn_waiters_ GUARDED_BY(m_) = 0;          // streams in wait_turn()
    file_result results_[window] GUARDED_BY(m_);
    bool ready_[window] GUARDED_BY(m_) = {};
};

// Hands out descriptors. Normally it only counts them; when fewer were free
// at the start than threads would hold, names take them in name order, so
// that no name waits for a descriptor held by a later one, whose file may be
// a stream that waits for this name's line (or a FIFO whose open waits for a
// writer that waits for it).
//
// Invariants, all under m_:
// - holding_ counts this run's files that are open or being opened.
// - releases_ counts closes and failed opens so far; it only grows.
// - In order (ordered_): free_ is how many of the descriptors free at the
//   start no file of this run holds, and next_ is the lowest name that has
//   not had its turn at them. Names are claimed in order and each claimed
//   name comes here once, first thing, so every earlier name has its turn
//   and next_ reaches every name.
// Written and read by every measuring thread, under m_ only.
class descriptor_gate {
public:
    // limit():
    //   Before any open: `free` descriptors are free, and up to `openers`
    //   threads open files at once. Returns whether names take them in
    //   order; then every name must come to open().
    bool limit(unsigned free, unsigned openers) EXCLUDES(m_) {
        const checked_lock lock(m_);
        ordered_ = free < openers;
        free_ = free;
        return ordered_;
    }

    // open():
    //   Opens the file of name `i` through `fs`; no value when it does not
    //   open. When the system has no descriptor left, waits until one of
    //   this run's is given back and tries again; when none is held and none
    //   was given back since the attempt began, the failure is final.
    std::optional<open_result> open(file_system& fs, std::size_t i, const char* name) EXCLUDES(m_) {
        checked_lock lock(m_);
        bool took_one = false;
        if (ordered_) {
            // With none free and none held, the count was off: the system
            // has the last word.
            while (next_ != i || (free_ == 0 && holding_ > 0)) cv_.wait(lock);
            ++next_;
            if (free_ > 0) {
                --free_;
                took_one = true;
            }
            cv_.notify_all();
        }
        for (;;) {
            // Counted before the attempt, so that a thread that runs out
            // meanwhile knows this one may hold a descriptor to give back.
            ++holding_;
            const std::uint64_t releases_seen = releases_;
            lock.unlock();
            const open_result r = fs.open(name);
            lock.lock();
            if (r.status == open_status::opened) return r;
            --holding_;
            // A failed open may have held a descriptor for a moment (the
            // system takes one before it looks the name up), so it counts as
            // giving one back.
            if (r.status == open_status::failed) ++releases_;
            cv_.notify_all();
            if (r.status == open_status::failed) break;
            while (releases_ == releases_seen && holding_ > 0) cv_.wait(lock);
            if (releases_ == releases_seen) break;
        }
        if (took_one) ++free_;
        return std::nullopt;
    }

    // close():
    //   Closes `file`, opened by open(), and gives its descriptor back.
    void close(file_system& fs, file_id file) EXCLUDES(m_) {
        fs.close(file);
        {
            const checked_lock lock(m_);
            ++releases_;
            --holding_;
            if (ordered_) ++free_;
        }
        cv_.notify_all();
    }

private:
    checked_mutex m_;
    checked_condition cv_;  // a descriptor given back, or a name's turn
    bool ordered_ GUARDED_BY(m_) = false;
    unsigned free_ GUARDED_BY(m_) = 0;
    std::size_t next_ GUARDED_BY(m_) = 0;
    unsigned holding_ GUARDED_BY(m_) = 0;
    std::uint64_t releases_ GUARDED_BY(m_) = 0;
};

// The blocks of one large file, shared by the thread that opened it (its
// owner) and the workers that help it. Its life: the owner start()s it and
// posts it on the job_board; helpers join() it there, count blocks and
// leave(); the owner withdraws it, then collect() waits for the helpers and
// takes their counts. Only then may the owner start() it again.
class block_job {
public:
    // Set by the owner in start(), before the job is posted, and read by
    // helpers only after they found it posted: the board's mutex orders the
    // two, so they need no lock of their own.
    std::size_t index = 0;  // position of the file among the names
    file_id file = 0;
    std::uint64_t end = 0;    // blocks cover the bytes up to here
    std::uint64_t block = 1;  // bytes per block
    // Taken by the owner and every helper without a lock: fetch_add hands
    // each block to one thread alone, and a failed read stops them all.
    std::atomic<std::uint64_t> next{0};  // offset of the next block to hand out
    std::atomic<bool> failed{false};
    // Set by the owner in start(), as index and the others.
    bool in_memory = false;  // the bytes were in memory when it started

    void start(std::size_t i, file_id f, std::uint64_t from, std::uint64_t to, std::uint64_t block_bytes,
               bool bytes_in_memory) EXCLUDES(m_) {
        index = i;
        file = f;
        end = to;
        block = block_bytes;
        in_memory = bytes_in_memory;
        next.store(from);
        failed.store(false);
        const checked_lock lock(m_);
        // Beside its owner, as many readers as the disk serves well; from
        // memory, every worker.
        max_helpers_ = bytes_in_memory ? max_workers : max_file_workers - 1;
        helpers_ = 0;
        helped_total_ = 0;
        std::memset(helped_, 0, sizeof helped_);
    }

    bool has_blocks_left() const { return !failed.load() && next.load() < end; }

    // join():
    //   Counts the caller as a helper, unless the job has as many as it
    //   takes; called only while the job is posted. True if it joined.
    bool join() EXCLUDES(m_) {
        const checked_lock lock(m_);
        if (helpers_ >= max_helpers_) return false;
        ++helpers_;
        return true;
    }

    // leave():
    //   A helper is done: adds its `counted` bytes and their counts `freq`.
    void leave(const std::uint64_t (&freq)[256], std::uint64_t counted) EXCLUDES(m_) {
        bool last;
        {
            const checked_lock lock(m_);
            for (int v = 0; v < 256; ++v) helped_[v] += freq[v];
            helped_total_ += counted;
            last = --helpers_ == 0;
        }
        if (last) done_.notify_all();
    }

    // collect():
    //   The owner, after the job is withdrawn: waits until every helper has
    //   left, then adds their counts to `freq` and `total`.
    void collect(std::uint64_t (&freq)[256], std::uint64_t& total) EXCLUDES(m_) {
        checked_lock lock(m_);
        while (helpers_ > 0) done_.wait(lock);
        for (int v = 0; v < 256; ++v) freq[v] += helped_[v];
        total += helped_total_;
    }

private:
    checked_mutex m_;
    checked_condition done_;  // the owner: the last helper left
    unsigned helpers_ GUARDED_BY(m_) = 0;
    unsigned max_helpers_ GUARDED_BY(m_) = 0;
    std::uint64_t helped_total_ GUARDED_BY(m_) = 0;
    std::uint64_t helped_[256] GUARDED_BY(m_) = {};
};

// Each thread that takes names may own one block job at a time: jobs[self].
block_job jobs[max_file_workers + 1];

// The block jobs posted now, for idle workers to help with.
//
// Invariant, under m_: active_[0 .. count_) are the posted jobs, each at
// most once. A job is joined only here, under m_, so once withdraw() has
// returned no new helper can join it. Lock order: the board's m_, then a
// job's own.
class job_board {
public:
    void post(block_job& job) EXCLUDES(m_) {
        const checked_lock lock(m_);
        active_[count_++] = &job;
    }

    void withdraw(block_job& job) EXCLUDES(m_) {
        const checked_lock lock(m_);
        block_job** at = std::find(active_, active_ + count_, &job);
        *at = active_[--count_];
    }

    // join_first():
    //   Of the posted jobs with blocks left and room for a helper (only
    //   those of files in memory unless `any_file`), the one whose file
    //   comes first among the names, joined by the caller; nullptr when
    //   there is none.
    block_job* join_first(bool any_file) EXCLUDES(m_) {
        const checked_lock lock(m_);
        std::uint64_t tried = 0;  // bit k: active_[k] is full or left out
        for (;;) {
            int best = -1;
            for (unsigned k = 0; k < count_; ++k) {
                const block_job* job = active_[k];
                if ((tried >> k & 1) != 0 || !job->has_blocks_left() || !(any_file || job->in_memory)) continue;
                if (best < 0 || job->index < active_[best]->index) best = static_cast<int>(k);
            }
            if (best < 0) return nullptr;
            if (active_[best]->join()) return active_[best];
            tried |= std::uint64_t{1} << best;
        }
    }

private:
    checked_mutex m_;
    block_job* active_[max_file_workers + 1] GUARDED_BY(m_) = {};
    unsigned count_ GUARDED_BY(m_) = 0;
};

class scheduler {
public:
    scheduler(std::span<const char* const> names, file_system& fs, const measure_options& options)
        : names_(names),
          fs_(fs),
          cpus_(options.cpus),
          split_from_(std::max<std::uint64_t>(options.split_from, 1)),
          block_(std::clamp<std::uint64_t>(split_from_ / 8, 1, block_size)),
          first_read_(static_cast<std::size_t>(std::clamp<std::uint64_t>(split_from_ / 4, 1, read_size))),
          start_attempts_(options.thread_start_attempts),
          window_(names.size(), options.batch_wait),
          thread_starts_(options.thread_starts) {}

    // Measures and prints every file; see measure_files().
    void run(line_writer& out) {
        const bool threaded = names_.size() >= 2 && cpus_ >= 2;
        const unsigned openers = threaded ? std::min(cpus_, max_file_workers) : 1;
        // A lane of batches for each thread that takes names, if the
        // descriptors suffice for their rings as well as for the files. Not
        // on one CPU: there the batches measured slower than plain calls.
        const unsigned lanes = threaded && names_.size() >= batch_min_names ? openers : 0;
        if (threaded || lanes > 0) {
            const unsigned free = fs_.free_descriptors(openers + lanes);
            if (lanes > 0 && free >= openers + lanes) lanes_ = fs_.prepare_batches(lanes);
            // Names that take descriptors in order must all come to the
            // gate, so none is read in a batch.
            if (threaded && gate_.limit(free - lanes_, openers)) lanes_ = 0;
        }
        // The workers that take names start now; the others only once a
        // file in memory is split, as they help with nothing else.
        if (threaded) start_workers(openers);
        if (started() == 0) {
            run_alone(out);
        } else {
            print_in_order(out);
        }
        stop_workers();
    }

private:
    // The calling thread measures every file itself, in order: each name
    // is claimed, finished and taken at once.
    void run_alone(line_writer& out) {
        alone_out_ = &out;
        // Lines are printed as soon as they are finished, before the next
        // name is opened.
        const auto print = [&](std::size_t first, std::span<const file_result> results) {
            window_.finish(first, results);
            print_lines(first, first + results.size(), out);
        };
        for (std::size_t i = 0; i < names_.size();) {
            const auto [first, count] = window_.claim_batch(lanes_ > 0 ? batch_files : 1);
            if (lanes_ > 0) {
                measure_batch(first, count, 0, 0, print);
            } else {
                const file_result result = measure(first, 0);
                print(first, {&result, 1});
            }
            i = first + count;
        }
    }

    // The calling thread prints each line once its file is done.
    void print_in_order(line_writer& out) { print_lines(0, names_.size(), out); }

    // Prints the lines of names `from` to `to` - 1, in order, each once its
    // file is done, with the lines after it that are done too.
    void print_lines(std::size_t from, std::size_t to, line_writer& out) {
        file_result got[batch];
        for (std::size_t i = from; i < to;) {
            const std::size_t n = window_.take(i, out, {got, std::min(batch, to - i)});
            for (std::size_t k = 0; k < n; ++k) out.line(names_[i + k], got[k]);
            i += n;
        }
    }

    unsigned started() EXCLUDES(start_m_) {
        const checked_lock lock(start_m_);
        return started_;
    }

    // Starts workers, in the order of their numbers, until `count` have
    // started, unless a start has failed before in this run: then, and
    // when one fails now, the workers that did start carry on alone. So
    // each worker is started at most once a run, and no start is tried
    // again after one failed. Called by the calling thread, and by a
    // worker that splits a file in memory; always while a name is still
    // running, so before stop_workers().
    void start_workers(unsigned count) EXCLUDES(start_m_) {
        const checked_lock lock(start_m_);
        while (started_ < count && !start_failed_) {
            if (start_attempts_ != nullptr) ++*start_attempts_;
            const unsigned k = started_;
            if (thread_starts_ == 0) {
                start_failed_ = true;
                return;
            }
            --thread_starts_;
            try {
                threads_[k] = std::jthread([this, k] { work(1 + k); });
            } catch (const std::exception&) {
                start_failed_ = true;  // no thread, or no memory for one
                return;
            }
            ++started_;
        }
    }

    // Every file is done by now, so every worker has left or is leaving,
    // and none can be started any more: starts happen only while a name
    // runs. Only the calling thread joins them.
    void stop_workers() EXCLUDES(start_m_) {
        unsigned count;
        {
            const checked_lock lock(start_m_);
            count = started_;
        }
        for (unsigned k = 0; k < count; ++k) threads_[k].join();
    }

    // May the current thread count a file in blocks with helpers?
    bool may_split() EXCLUDES(start_m_) {
        if (cpus_ < 2) return false;
        const checked_lock lock(start_m_);
        return started_ > 0 || !start_failed_;
    }

    // How many workers a file split into blocks wants running: every CPU
    // for one in memory, else those that read from the disk well. The
    // calling thread, when it measures alone, counts with them, so one CPU
    // is left for it.
    unsigned workers_for_blocks(bool in_memory) const {
        const unsigned all = std::min(cpus_, in_memory ? max_workers : max_file_workers);
        return alone_out_ != nullptr ? all - 1 : all;
    }

    // A worker: measures the next name the window allows, else helps with
    // the blocks of a large file, else sleeps. Names come first: while there
    // are enough of them every worker has its own, and blocks are shared
    // only by the workers that would otherwise be idle.
    void work(unsigned self) {
        const bool names = takes_names(self);
        const bool batches = names && self - 1 < lanes_;
        for (;;) {
            if (batches) {
                const auto [first, count] = window_.claim_batch(batch_files);
                if (count > 0) {
                    measure_batch(first, count, self, self - 1,
                                  [&](std::size_t from, std::span<const file_result> results) {
                                      window_.finish(from, results);
                                  });
                    continue;
                }
            }
            const auto [name, wakes] = window_.claim(names);
            if (name) {
                const file_result result = measure(*name, self);
                window_.finish(*name, {&result, 1});
                continue;
            }
            if (block_job* job = board_.join_first(names)) {
                help(*job, self);
                continue;
            }
            // The worker leaves only when every name is claimed and none is
            // running. Then no name is left to claim, and no block job is
            // left or can come: a job is posted only by the thread of a
            // running name, and withdrawn before that name finishes. A job
            // posted after join_first() looked changed `wakes`, so sleep()
            // returns at once and the loop looks again.
            if (!window_.sleep(wakes, names)) return;
        }
    }

    // Measures the `count` names from `first` on, claimed together, on the
    // thread that owns states[self] with batch lane `lane`: the small
    // regular files in one batch, every other one by measure(). Calls
    // done(from, results) for runs of names in name order, each run before
    // the name after it is opened, so that a stream among them is read only
    // after the names before it are done.
    template <class Done>
    void measure_batch(std::size_t first, std::size_t count, unsigned self, unsigned lane, Done done) {
        worker_state& me = states[self];
        small_file files[batch_files];
        for (std::size_t k = 0; k < count; ++k) files[k] = {names_[first + k], false, 0};
        fs_.read_small_files(lane, {files, count}, me.buffer, batch_slice);
        // The batch's results first: measure() reads into the same buffer.
        file_result results[batch_files];
        for (std::size_t k = 0; k < count; ++k) {
            if (!files[k].whole) continue;
            std::memset(me.freq, 0, sizeof me.freq);
            tally_add(me.tally, me.buffer + k * batch_slice, files[k].bytes, me.freq);
            tally_merge(me.tally, me.freq);
            results[k] = outcome_of(read_status::ok, files[k].bytes, me.freq);
        }
        std::size_t run = 0;  // the names from here on are not yet done
        for (std::size_t k = 0; k < count; ++k) {
            if (files[k].whole) continue;
            if (k > run) done(first + run, std::span<const file_result>(results + run, k - run));
            results[k] = measure(first + k, self);
            run = k;
        }
        done(first + run, std::span<const file_result>(results + run, count - run));
    }

    // Measures name `i` on the thread that owns states[self].
    file_result measure(std::size_t i, unsigned self) {
        const std::optional<open_result> file = gate_.open(fs_, i, names_[i]);
        if (!file) return {file_result::kind::cannot_open, 0, 0.0};
        // A stream's bytes go to whoever reads first: it waits until the
        // names before it are done, as it would one name at a time. Alone,
        // they are; but their lines are made visible first, as a stream
        // may keep it waiting (a terminal for its user, a FIFO for a writer
        // that reads them).
        if (file->stream) {
            if (alone_out_ != nullptr) {
                alone_out_->flush();
            } else {
                window_.wait_turn(i);
            }
        }
        worker_state& me = states[self];
        std::memset(me.freq, 0, sizeof me.freq);
        std::uint64_t total = 0;
        read_result r = fs_.read(file->file, me.buffer, first_read_);
        if (!file->stream && file->size >= split_from_ && r.status == read_status::ok && r.bytes == first_read_ &&
            may_split()) {
            tally_add(me.tally, me.buffer, r.bytes, me.freq);
            total = r.bytes;
            r = count_large(i, file->file, file->size, self, total);
        }
        // Sequential reads to the end, of a small file or a stream; a large
        // one is at its end by now, count_large() has read whatever it grew.
        while (r.status == read_status::ok && r.bytes > 0) {
            tally_add(me.tally, me.buffer, r.bytes, me.freq);
            total += r.bytes;
            r = fs_.read(file->file, me.buffer, read_size);
        }
        tally_merge(me.tally, me.freq);
        gate_.close(fs_, file->file);
        return outcome_of(r.status, total, me.freq);
    }

    // Counts the bytes of the large regular file `file` from the first read
    // up to `size` in blocks, with every idle worker, then reads on from
    // `size` with positioned reads until the end of a file that grew. Adds
    // them to states[self].freq and `total`. Returns the status of the last
    // read, as read() would: at the end, ok with no bytes.
    read_result count_large(std::size_t i, file_id file, std::uint64_t size, unsigned self, std::uint64_t& total) {
        worker_state& me = states[self];
        block_job& job = jobs[self];
        job.start(i, file, total, size, block_, fs_.in_memory(file, size));
        board_.post(job);
        start_workers(workers_for_blocks(job.in_memory));
        window_.wake_workers();

        total += count_blocks(job, file, me, me.freq);
        board_.withdraw(job);
        job.collect(me.freq, total);
        if (job.failed.load()) return {read_status::failed, 0};

        std::uint64_t at = size;
        for (;;) {
            const read_result r = fs_.read_at(file, at, me.buffer, read_size);
            if (r.status != read_status::ok || r.bytes == 0) return r;
            tally_add(me.tally, me.buffer, r.bytes, me.freq);
            total += r.bytes;
            at += r.bytes;
        }
    }

    // A worker's share of `job`, which it has joined: counts blocks into its
    // own table, then leaves the job with them.
    void help(block_job& job, unsigned self) {
        worker_state& me = states[self];
        std::memset(me.freq, 0, sizeof me.freq);
        const file_id mine = fs_.share(job.file);
        const std::uint64_t n = count_blocks(job, mine, me, me.freq);
        fs_.unshare(job.file, mine);
        tally_merge(me.tally, me.freq);
        job.leave(me.freq, n);
    }

    // Takes blocks of `job` until none is left or a read failed, reads them
    // through `file` (the job's, or a handle shared from it) and counts them
    // into me.tally (merging into `sum` when it must). Returns the number of
    // bytes counted. A file that shrank ends a block early.
    std::uint64_t count_blocks(block_job& job, file_id file, worker_state& me, std::uint64_t (&sum)[256]) {
        std::uint64_t counted = 0;
        while (!job.failed.load(std::memory_order_relaxed)) {
            const std::uint64_t start = job.next.fetch_add(job.block);
            if (start >= job.end) break;
            const std::uint64_t stop = std::min(start + job.block, job.end);
            for (std::uint64_t at = start; at < stop;) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_size, stop - at));
                const read_result r = fs_.read_at(file, at, me.buffer, want);
                if (r.status != read_status::ok) {
                    job.failed.store(true);
                    return counted;
                }
                if (r.bytes == 0) break;
                tally_add(me.tally, me.buffer, r.bytes, sum);
                counted += r.bytes;
                at += r.bytes;
            }
        }
        return counted;
    }

    const std::span<const char* const> names_;
    file_system& fs_;
    const unsigned cpus_;
    const std::uint64_t split_from_;
    const std::uint64_t block_;
    const std::size_t first_read_;
    std::atomic<unsigned>* const start_attempts_;
    // Set when the calling thread measures alone, before it measures and
    // before any worker starts; then only read.
    line_writer* alone_out_ = nullptr;
    // Batch lanes: the worker that owns states[self] has lane self - 1 if
    // it is below this, the calling thread alone lane 0. Set before any
    // worker starts, then only read.
    unsigned lanes_ = 0;

    result_window window_;
    descriptor_gate gate_;
    job_board board_;

    // Which workers have started: threads_[0 .. started_) run work(1 .. ).
    // Written by start_workers(), read by the measuring threads and by
    // stop_workers(). Once a start has failed, start_failed_ stays set and
    // started_ no longer grows.
    checked_mutex start_m_;
    unsigned thread_starts_ GUARDED_BY(start_m_);
    unsigned started_ GUARDED_BY(start_m_) = 0;
    bool start_failed_ GUARDED_BY(start_m_) = false;

    // Last, so that the workers are joined before the parts they use go.
    std::jthread threads_[max_workers];
};

}  // namespace

void measure_files(std::span<const char* const> names, file_system& fs, const measure_options& options,
                   line_writer& out) {
    scheduler s(names, fs, options);
    s.run(out);
}
