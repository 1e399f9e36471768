#include "core/measure_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/byte_kernel.h"
#include "core/histogram.h"

namespace {

// One read, sequential or positioned: few enough system calls that their
// cost is small, small enough to stay in the second-level cache while it is
// counted.
constexpr std::size_t read_size = std::size_t{128} * 1024;

// The unit in which a large file's bytes are handed out to the workers.
constexpr std::uint64_t block_size = std::uint64_t{1024} * 1024;

// Regular files from this size on are counted in blocks by several threads;
// below it, waking helpers costs more than they save (a file of 4 MiB broke
// even, one of 8 MiB took 0.6 of the time).
constexpr std::uint64_t parallel_min = std::uint64_t{8} * 1024 * 1024;

// More workers gained about an eighth on a large file in the page cache, but
// read a file from the disk much slower (its reads no longer in order) and
// added contention on small files.
constexpr unsigned max_workers = 8;

// How many results may wait, done, ahead of the line being printed.
constexpr std::size_t window = 1024;

// When the next line is not ready, the printing thread first waits up to
// batch_wait for the line `batch` further on: waking it for every line of a
// small file costs more than measuring the file. Then it waits for the next
// line alone, and makes the lines so far visible once it has waited
// flush_after.
constexpr std::size_t batch = 64;
constexpr std::chrono::milliseconds batch_wait{1};
constexpr std::chrono::milliseconds flush_after{20};

// What one thread counts with, set up once: static, so nothing is allocated.
struct worker_state {
    byte_tally tally;
    std::uint64_t freq[256];
    alignas(64) unsigned char buffer[read_size];
};

// The blocks of one large file, shared by the thread that opened it (its
// owner) and the workers that help it.
struct block_job {
    std::size_t index;  // position of the file among the names
    file_id file;
    std::uint64_t end;                // blocks cover the bytes up to here
    std::atomic<std::uint64_t> next;  // offset of the next block to hand out
    std::atomic<bool> failed;
    // Guarded by the scheduler's lock: the helpers' counts and bytes, and how
    // many helpers are still counting.
    unsigned helpers;
    std::uint64_t helped_total;
    std::uint64_t helped[256];
};

// states[0] belongs to the calling thread, states[1 + k] to worker k; each
// thread may own one block job at a time.
worker_state states[max_workers + 1];
block_job jobs[max_workers + 1];

file_result outcome_of(read_status status, std::uint64_t total, const std::uint64_t (&freq)[256]) {
    switch (status) {
        case read_status::ok: return {file_result::kind::measured, total, entropy_bits(freq, total)};
        case read_status::not_a_file: return {file_result::kind::cannot_open, 0, 0.0};
        case read_status::failed: break;
    }
    return {file_result::kind::cannot_read, 0, 0.0};
}

class scheduler {
public:
    scheduler(std::span<const char* const> names, file_system& fs, const measure_options& options)
        : names_(names), fs_(fs), cpus_(options.cpus), thread_starts_(options.thread_starts) {}

    // Measures and prints every file; see measure_files().
    void run(line_writer& out) {
        if (names_.size() >= 2 && cpus_ >= 2) start_workers(std::min(cpus_, max_workers));
        if (started_ == 0) {
            run_alone(out);
        } else {
            print_in_order(out);
        }
        stop_workers();
    }

private:
    // The calling thread measures every file itself, in order.
    void run_alone(line_writer& out) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            {
                const std::lock_guard lock(m_);
                next_claim_ = i + 1;
                ++in_progress_;
            }
            const file_result result = measure(i, 0);
            finish(i, result);
            out.line(names_[i], result);
        }
    }

    // The calling thread prints each line once its file is done.
    void print_in_order(line_writer& out) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const std::size_t slot = i % window;
            std::unique_lock lock(m_);
            const auto done = [&] { return ready_[slot]; };
            if (!done()) {
                waiting_for_ = std::min(i + batch, names_.size()) - 1;
                line_cv_.wait_for(lock, batch_wait, [&] { return ready_[waiting_for_ % window]; });
                waiting_for_ = i;
                if (!line_cv_.wait_for(lock, flush_after, done)) {
                    lock.unlock();
                    out.flush();
                    lock.lock();
                    line_cv_.wait(lock, done);
                }
                waiting_for_ = no_line;
            }
            const file_result result = results_[slot];
            ready_[slot] = false;
            next_print_ = i + 1;
            // Workers that found the window full wait until a batch of it is
            // free, so that they do not wake for one file at a time.
            const bool wake = idle_ > 0 && next_claim_ < names_.size() && next_claim_ + batch <= next_print_ + window;
            lock.unlock();
            if (wake) work_cv_.notify_all();
            out.line(names_[i], result);
        }
    }

    // Starts `count` workers, or as many as start before one fails; only
    // the first call of a run starts any. Called with the lock not held.
    void start_workers(unsigned count) {
        const std::lock_guard lock(m_);
        if (start_tried_) return;
        start_tried_ = true;
        while (started_ < count) {
            if (thread_starts_ == 0) return;
            --thread_starts_;
            const unsigned k = started_;
            try {
                threads_[k] = std::jthread([this, k] { work(1 + k); });
            } catch (const std::exception&) {
                return;  // no thread, or no memory for one: the others carry on
            }
            ++started_;
        }
    }

    // Every file is done by now, so every worker leaves its loop.
    void stop_workers() {
        for (unsigned k = 0; k < started_; ++k) threads_[k].join();
    }

    // A worker: measures the next file the window allows, else helps with
    // blocks when a large file has some left, else waits. Files come first:
    // while there are enough of them every worker has its own, and blocks
    // are shared only by the workers that would otherwise be idle.
    void work(unsigned self) {
        std::unique_lock lock(m_);
        for (;;) {
            if (next_claim_ < names_.size() && next_claim_ < next_print_ + window) {
                const std::size_t i = next_claim_++;
                ++in_progress_;
                lock.unlock();
                const file_result result = measure(i, self);
                finish(i, result);
                lock.lock();
                continue;
            }
            if (block_job* job = job_to_help()) {
                ++job->helpers;
                lock.unlock();
                help(*job, self);
                lock.lock();
                continue;
            }
            if (next_claim_ == names_.size() && in_progress_ == 0) return;
            ++idle_;
            work_cv_.wait(lock);
            --idle_;
        }
    }

    // Records the result of file `i` for the printing thread.
    void finish(std::size_t i, const file_result& result) {
        bool next_line;
        bool all_done;
        {
            const std::lock_guard lock(m_);
            results_[i % window] = result;
            ready_[i % window] = true;
            all_done = --in_progress_ == 0 && next_claim_ == names_.size();
            next_line = i == waiting_for_ || all_done;
        }
        if (next_line) line_cv_.notify_one();
        // Idle workers wait for blocks to help with until nothing is left.
        if (all_done) work_cv_.notify_all();
    }

    // The active job with blocks left whose file comes first, or nullptr.
    // Called with the lock held.
    block_job* job_to_help() {
        block_job* best = nullptr;
        for (unsigned k = 0; k < active_count_; ++k) {
            block_job* job = active_[k];
            if (job->failed.load() || job->next.load() >= job->end) continue;
            if (best == nullptr || job->index < best->index) best = job;
        }
        return best;
    }

    // Measures file `i` on the thread that owns states[self].
    file_result measure(std::size_t i, unsigned self) {
        const std::optional<file_id> file = open_file(names_[i]);
        if (!file) return {file_result::kind::cannot_open, 0, 0.0};
        worker_state& me = states[self];
        std::memset(me.freq, 0, sizeof me.freq);
        std::uint64_t total = 0;
        read_result r = fs_.read(*file, me.buffer, read_size);
        if (r.status == read_status::ok && r.bytes == read_size && may_help_with_blocks()) {
            const std::uint64_t size = fs_.regular_size(*file);
            if (size >= parallel_min) {
                tally_add(me.tally, me.buffer, r.bytes, me.freq);
                total = r.bytes;
                r = count_large(i, *file, size, self, total);
            }
        }
        // Sequential reads to the end: all of a small file or a stream, and
        // the rest of a file that grew while its blocks were counted.
        while (r.status == read_status::ok && r.bytes > 0) {
            tally_add(me.tally, me.buffer, r.bytes, me.freq);
            total += r.bytes;
            r = fs_.read(*file, me.buffer, read_size);
        }
        tally_merge(me.tally, me.freq);
        close_file(*file);
        return outcome_of(r.status, total, me.freq);
    }

    // Whether the current thread may count a file in blocks with helpers.
    bool may_help_with_blocks() {
        if (cpus_ < 2) return false;
        const std::lock_guard lock(m_);
        return started_ > 0 || !start_tried_;
    }

    // Counts the bytes of the large regular file `file` from read_size up to
    // `size` in blocks, with every idle worker, then reads on from `size`
    // with positioned reads. Adds them to states[self].freq and `total`.
    // Returns the status of the last read, as read() would.
    read_result count_large(std::size_t i, file_id file, std::uint64_t size, unsigned self, std::uint64_t& total) {
        worker_state& me = states[self];
        block_job& job = jobs[self];
        job.index = i;
        job.file = file;
        job.end = size;
        job.next.store(read_size);
        job.failed.store(false);
        job.helpers = 0;
        job.helped_total = 0;
        std::memset(job.helped, 0, sizeof job.helped);
        {
            const std::lock_guard lock(m_);
            active_[active_count_++] = &job;
        }
        // The calling thread, alone until now, starts its helpers here; it
        // counts too, so one CPU is left for it.
        start_workers(std::min(cpus_, max_workers) - 1);
        work_cv_.notify_all();

        total += count_blocks(job, me, me.freq);
        {
            std::unique_lock lock(m_);
            block_job** mine = std::find(active_, active_ + active_count_, &job);
            *mine = active_[active_count_ - 1];
            --active_count_;
            job_cv_.wait(lock, [&] { return job.helpers == 0; });
        }
        for (int v = 0; v < 256; ++v) me.freq[v] += job.helped[v];
        total += job.helped_total;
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

    // A worker's share of `job`: counts blocks into its own table, then adds
    // that to the job's under the lock. Called with job.helpers raised.
    void help(block_job& job, unsigned self) {
        worker_state& me = states[self];
        std::memset(me.freq, 0, sizeof me.freq);
        const std::uint64_t n = count_blocks(job, me, me.freq);
        tally_merge(me.tally, me.freq);
        bool last;
        {
            const std::lock_guard lock(m_);
            for (int v = 0; v < 256; ++v) job.helped[v] += me.freq[v];
            job.helped_total += n;
            last = --job.helpers == 0;
        }
        if (last) job_cv_.notify_all();
    }

    // Takes blocks of `job` until none is left or a read failed, and counts
    // them into me.tally (merging into `sum` when it must). Returns the
    // number of bytes counted. A file that shrank ends a block early.
    std::uint64_t count_blocks(block_job& job, worker_state& me, std::uint64_t (&sum)[256]) {
        std::uint64_t counted = 0;
        while (!job.failed.load(std::memory_order_relaxed)) {
            const std::uint64_t start = job.next.fetch_add(block_size);
            if (start >= job.end) break;
            const std::uint64_t stop = std::min(start + block_size, job.end);
            for (std::uint64_t at = start; at < stop;) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_size, stop - at));
                const read_result r = fs_.read_at(job.file, at, me.buffer, want);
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

    // Opens `name`. When the system has no descriptor left, waits until one
    // of this run's descriptors is given back and tries again; when none is
    // held and none was given back since the attempt began, the failure is
    // final.
    std::optional<file_id> open_file(const char* name) {
        std::unique_lock lock(m_);
        for (;;) {
            // Counted before the attempt, so that a thread that runs out
            // meanwhile knows this one may hold a descriptor to give back.
            ++holding_;
            const std::uint64_t releases_seen = releases_;
            lock.unlock();
            const open_result r = fs_.open(name);
            if (r.status == open_status::opened) return r.file;
            lock.lock();
            --holding_;
            // A failed open may have held a descriptor for a moment (the
            // system takes one before it looks the name up), so it counts as
            // giving one back.
            if (r.status == open_status::failed) ++releases_;
            descriptor_cv_.notify_all();
            if (r.status == open_status::failed) return std::nullopt;
            descriptor_cv_.wait(lock, [&] { return releases_ != releases_seen || holding_ == 0; });
            if (releases_ == releases_seen) return std::nullopt;
        }
    }

    void close_file(file_id file) {
        fs_.close(file);
        {
            const std::lock_guard lock(m_);
            ++releases_;
            --holding_;
        }
        descriptor_cv_.notify_all();
    }

    const std::span<const char* const> names_;
    file_system& fs_;
    const unsigned cpus_;

    std::mutex m_;
    std::condition_variable work_cv_;        // workers: a name, a block or the end
    std::condition_variable line_cv_;        // printing thread: a result is ready
    std::condition_variable job_cv_;         // a job's owner: its helpers are done
    std::condition_variable descriptor_cv_;  // an open that ran out: a release

    // Guarded by m_.
    unsigned thread_starts_;
    unsigned started_ = 0;
    bool start_tried_ = false;
    std::size_t next_claim_ = 0;   // index of the next name to measure
    std::size_t next_print_ = 0;   // index of the next line to print
    std::size_t in_progress_ = 0;  // names claimed but not yet finished
    unsigned idle_ = 0;            // workers waiting for work
    // The line the printing thread waits for, if it waits.
    static constexpr std::size_t no_line = static_cast<std::size_t>(-1);
    std::size_t waiting_for_ = no_line;
    file_result results_[window];
    bool ready_[window] = {};
    block_job* active_[max_workers + 1];
    unsigned active_count_ = 0;

    unsigned holding_ = 0;        // files open or being opened
    std::uint64_t releases_ = 0;  // closes and failed opens so far

    std::jthread threads_[max_workers];
};

}  // namespace

void measure_files(std::span<const char* const> names, file_system& fs, const measure_options& options,
                   line_writer& out) {
    scheduler s(names, fs, options);
    s.run(out);
}
