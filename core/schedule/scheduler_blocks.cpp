// The scheduler's blocks of a large file: the owner's share and the
// helpers', through the block job (block_job.h) posted in the result window.
// Part of the scheduler (scheduler.h), which owns the threads and states.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/byte_kernel.h"
#include "core/schedule/scheduler.h"

namespace schedule {

namespace {

// Each thread that takes names may own one block job at a time: jobs[worker].
block_job jobs[max_workers + 1];

}  // namespace

read_result scheduler::count_large(std::size_t i, file_id file, std::uint64_t size, std::uint64_t block,
                                   unsigned worker, std::uint64_t& total) {
    worker_state& me = state_of(worker);
    block_job& job = jobs[worker];
    // Alone, this thread starts its helpers while it runs, and the system
    // puts a thread just started on the CPU of the one that started it and
    // leaves it there while both run (on 2 CPUs, both shared one for the
    // whole file in most runs): so where a helper may start for each CPU,
    // it leaves the blocks to them and sleeps. Those have no name to take
    // and join the job while blocks are left; each leaves only once they are
    // handed out, a read failed or it gave blocks back, and wakes this
    // thread as it leaves, so the wait ends (wait_for_helpers()). Where
    // fewer may start (under Wine, 12 on 15 CPUs), a CPU is left for it, and
    // it counts beside them once they are started: the line of 1 GiB came
    // 28.2 ms after the program's start, against 29.5 with it asleep
    // (medians of 16 runs). The workers of a run of many names were started
    // by the printing thread, which sleeps.
    const bool owner_counts = owner_counts_;
    const bool in_memory = fs_.in_memory(file, size);
    // The owner that counts is one of the file's readers.
    const unsigned readers = readers_of(in_memory);
    const unsigned helpers = owner_counts ? readers - 1 : readers;
    job.start(i, file, total, size, block, in_memory, helpers);
    // Posted only once started: a helper reads the job's plain fields after
    // it finds the job posted. Posting first is a data race that shows
    // in no output, only to ThreadSanitizer, whose stage runs these tests.
    window_.post(job);
    // The workers a file's readers take: alone, its helpers; else the owner
    // is one of the run's workers.
    start_workers(alone_out_ != nullptr ? helpers : readers);
    if (!owner_counts && started() > 0) job.wait_for_helpers(helper_join_wait);

    read_status stopped = read_status::ok;
    total += count_blocks(job, file, worker, true, me.freq, stopped);
    window_.withdraw(job);
    job.collect(me.freq, total);
    // The bytes that helpers could not read, through the file's own handle.
    for (std::uint64_t from = 0, to = 0; stopped == read_status::ok && job.take_back(from, to);) {
        stopped = count_range(file, from, to, worker, true, me.freq, total);
    }
    if (stopped != read_status::ok) return {stopped, 0};
    if (job.failed.load()) return {read_status::failed, 0};

    std::uint64_t at = size;
    for (;;) {
        const read_result r = read_waiting(worker, [&] { return fs_.read_at(file, at, me.buffer, read_size); });
        if (r.status != read_status::ok || r.bytes == 0) return r;
        tally_add(me.tally, me.buffer, r.bytes, me.freq);
        total += r.bytes;
        at += r.bytes;
    }
}

void scheduler::help(block_job& job, unsigned worker) {
    worker_state& me = state_of(worker);
    std::memset(me.freq, 0, sizeof me.freq);
    std::uint64_t n = 0;
    if (const std::optional<file_id> own = gate_.share(fs_, job.file)) {
        read_status stopped = read_status::ok;
        n = count_blocks(job, *own, worker, false, me.freq, stopped);
        gate_.unshare(fs_, job.file, *own);
        tally_merge(me.tally, me.freq);
    } else {
        job.give_back(0, 0);  // no handle: the others may have none either
    }
    job.leave(me.freq, n);
}

std::uint64_t scheduler::count_blocks(block_job& job, file_id file, unsigned worker, bool owner,
                                      std::uint64_t (&sum)[256], read_status& stopped) {
    std::uint64_t counted = 0;
    while (!job.failed.load(std::memory_order_relaxed)) {
        std::uint64_t at = job.next.fetch_add(job.block);
        if (at >= job.end) break;
        const std::uint64_t stop = std::min(at + job.block, job.end);
        const read_status status = count_range(file, at, stop, worker, owner, sum, counted);
        if (status == read_status::ok) continue;
        // What a helper read stands; the rest of its block goes back to the
        // owner. The owner in its turn has waited as the gate allows; a
        // worker's leaves the name to the printing thread.
        if (status == read_status::out_of_resources && !owner) {
            job.give_back(at, stop);
        } else {
            stopped = status;
            job.failed.store(true);
        }
        break;
    }
    return counted;
}

read_status scheduler::count_range(file_id file, std::uint64_t& at, std::uint64_t to, unsigned worker, bool owner,
                                   std::uint64_t (&sum)[256], std::uint64_t& counted) {
    worker_state& me = state_of(worker);
    while (at < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_size, to - at));
        const auto read = [&] { return fs_.read_at(file, at, me.buffer, want); };
        const read_result r = owner ? read_waiting(worker, read) : read();
        if (r.status != read_status::ok) return r.status;
        if (r.bytes == 0) break;
        tally_add(me.tally, me.buffer, r.bytes, sum);
        counted += r.bytes;
        at += r.bytes;
    }
    return read_status::ok;
}

}  // namespace schedule
