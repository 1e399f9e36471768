// The scheduler: see scheduler.h.
#include "core/schedule/scheduler.h"

#include <cstring>
#include <optional>

#include "core/byte_kernel.h"
#include "core/histogram.h"

namespace schedule {

namespace {

// The state of each measuring thread, by its index `worker`: 0 for the
// calling thread, 1 + k for the worker in slot k of the thread starter.
// Static, so nothing is allocated.
worker_state states[max_workers + 1];

file_result outcome_of(read_status status, std::uint64_t total, const std::uint64_t (&freq)[256]) {
    switch (status) {
        case read_status::ok: return {file_result::kind::measured, total, entropy_bits(freq, total)};
        case read_status::not_a_file: return {file_result::kind::cannot_open, 0, 0.0};
        case read_status::failed:
        case read_status::out_of_resources: break;
    }
    return {file_result::kind::cannot_read, 0, 0.0};
}

}  // namespace

worker_state& scheduler::state_of(unsigned worker) { return states[worker]; }

void scheduler::run(line_writer& out) {
    // Counted only where workers would start: one name or one CPU asks the
    // system nothing.
    const unsigned wanted = descriptors_wanted(cpus_, names_.size(), thread_descriptors_);
    const run_plan plan =
        plan_run(cpus_, names_.size(), wanted > 0 ? fs_.free_descriptors(wanted) : 0, thread_descriptors_);
    {
        const checked_lock lock(lock_.m);
        most_ = plan.most;
    }
    gate_.start(plan.room, plan.rings > 0 ? fs_.prepare_batches(plan.rings) : 0);
    may_widen_ = plan.widen;
    owner_counts_ = plan.owner_counts;
    // The workers the plan starts take names, as many as the descriptors
    // hold; those started later to help with a file's blocks do not (alone,
    // the calling thread takes every name).
    window_.start(plan.start);
    // The workers that take names from the start start now; the others
    // only once a file in memory is found (widen()) or split.
    start_workers(plan.start);
    if (started() == 0) {
        run_alone(out);
    } else {
        print_in_order(out);
    }
    stop_workers();
}

void scheduler::run_alone(line_writer& out) {
    alone_out_ = &out;
    // Lines are printed as soon as they are finished, before the next
    // name is opened.
    const auto print = [&](std::size_t first, std::span<const file_result> results) {
        window_.finish(first, results);
        print_lines(first, first + results.size(), out);
    };
    for (std::size_t i = 0; i < names_.size();) {
        // Until the lane is given up for a descriptor.
        const bool batches = gate_.lane_up(0);
        const auto [first, count] = window_.claim_batch(batches ? batch_files : 1);
        if (batches) {
            measure_batch(first, count, 0, 0, print);
        } else {
            // Alone, no name is left to another thread.
            const file_result result = after_look_up(first, 0, fs_.look_up(names_[first])).value();
            print(first, {&result, 1});
        }
        i = first + count;
    }
}

void scheduler::print_lines(std::size_t from, std::size_t to, line_writer& out) {
    file_result got[line_group];
    for (std::size_t i = from; i < to;) {
        result_window::name_for_printer own;
        const std::size_t n = window_.take(i, out, {got, std::min(line_group, to - i)}, own);
        const std::size_t done = own.here ? n - 1 : n;
        for (std::size_t k = 0; k < done; ++k) out.line(names_[i + k], got[k]);
        if (own.here) {
            // A stream, or a name whose call found no descriptor or memory,
            // or one this thread claimed while the run is short: measured
            // here in its turn. Every earlier line is made visible first, as
            // its open or its reads may wait for someone who waits for them
            // (a FIFO's writer, a terminal's user). states[0] is free, as
            // this thread only prints.
            const std::size_t at = i + done;
            out.flush();
            if (own.opened) gate_.take_over(at);
            const std::optional<file_result> result = own.opened      ? read_opened(at, 0, *own.opened)
                                                      : own.unclaimed ? after_look_up(at, 0, fs_.look_up(names_[at]))
                                                                      : open_and_read(at, 0);
            out.line(names_[at], result.value());
            // The name that met the shortage, if any, is measured: workers
            // take names again.
            window_.end_short();
        }
        i += n;
    }
}

unsigned scheduler::started() {
    const checked_lock lock(lock_.m);
    return started_;
}

void scheduler::start_workers(unsigned count) {
    checked_lock lock(lock_.m);
    wanted_ = std::max(wanted_, std::min(count, most_));
    // One thread starts workers at a time, with the lock let go while the
    // system starts each; another that wants more leaves them to it.
    if (starting_) return;
    starting_ = true;
    while (started_ < wanted_ && !start_failed_) {
        const unsigned k = started_;
        starts_[k] = {this, 1 + k};
        lock.unlock();
        const bool ok = threads_.start(k, &scheduler::start_worker, &starts_[k]);
        lock.lock();
        if (!ok) {
            start_failed_ = true;
            break;
        }
        ++started_;
    }
    starting_ = false;
}

void scheduler::stop_workers() {
    unsigned count;
    {
        const checked_lock lock(lock_.m);
        count = started_;
    }
    for (unsigned k = 0; k < count; ++k) threads_.join(k);
}

void scheduler::start_worker(void* start) {
    const worker_start& s = *static_cast<const worker_start*>(start);
    s.owner->work(s.worker);
}

void scheduler::widen() {
    if (window_.widen()) start_workers(max_workers);
}

bool scheduler::may_split() {
    if (cpus_ < 2 || window_.is_short()) return false;
    const checked_lock lock(lock_.m);
    return started_ > 0 || !start_failed_;
}

void scheduler::work(unsigned worker) {
    // Every page of the buffer written before the first read into it: under
    // Wine a read first reads a byte of each page and writes it back, and
    // that write, replacing the shared zero page, sends every other CPU of
    // the process an interrupt (32 for each worker that starts while others
    // count). A first write maps a page of its own with no interrupt.
    std::memset(states[worker].buffer, 0, sizeof states[worker].buffer);
    // A batch claims its names before their sizes are known: so that this
    // thread does not hold many larger files while others are idle, each
    // batch claims twice as many names as the one before read whole or did
    // not open (missing names, streams left to the printing thread).
    std::size_t claim = batch_files;
    // Until the lane is given up for a descriptor; it never comes back.
    bool batches = true;
    // The name measured last (`unfinished` of them): finished as the next
    // is claimed, in one hold of the lock.
    file_result last{};
    std::size_t last_name = 0;
    std::size_t unfinished = 0;
    for (;;) {
        batches = batches && gate_.lane_up(worker - 1);
        // The first disk_readers help with a file from the disk too: alone,
        // they take no names, and are the only readers of its blocks.
        const result_window::work next =
            window_.next(worker, batches ? claim : 1, worker <= disk_readers, {&last, unfinished}, last_name);
        unfinished = 0;
        switch (next.what) {
            case result_window::work::what::names:
                if (batches) {
                    const std::size_t whole =
                        measure_batch(next.first, next.count, worker, worker - 1,
                                      [&](std::size_t from, std::span<const file_result> results) {
                                          window_.finish(from, results);
                                      });
                    claim = std::clamp<std::size_t>(2 * whole, 1, batch_files);
                } else if (const std::optional<file_result> r =
                               after_look_up(next.first, worker, fs_.look_up(names_[next.first]))) {
                    last = *r;
                    last_name = next.first;
                    unfinished = 1;
                }  // else given to the printing thread
                break;
            case result_window::work::what::job: help(*next.job, worker); break;
            case result_window::work::what::leave:
                // Short for good: this thread's own descriptors go, as the rings.
                threads_.end_on_return(worker - 1);
                return;
            case result_window::work::what::end:
                // Every name is done: no name or job is left, and none can
                // come (result_window::next()).
                return;
        }
    }
}

template <class Done>
std::size_t scheduler::measure_batch(std::size_t first, std::size_t count, unsigned worker, unsigned lane, Done done) {
    worker_state& me = states[worker];
    small_file files[batch_files];
    for (std::size_t k = 0; k < count; ++k) files[k] = {names_[first + k], 0, false, name_kind::unknown};
    if (gate_.take_lane(lane)) {
        fs_.read_small_files(lane, {files, count}, me.buffer, batch_slice);
        gate_.put_lane(fs_, lane);
    } else {
        // Given up since the names were claimed: each is looked up alone.
        for (std::size_t k = 0; k < count; ++k) files[k].kind = fs_.look_up(files[k].name);
    }
    // The batch's results first: open_and_read() reads into the same buffer.
    file_result results[batch_files];
    std::size_t whole = 0;  // read whole, or needed no open here
    for (std::size_t k = 0; k < count; ++k) {
        if (!files[k].whole) continue;
        ++whole;
        std::memset(me.freq, 0, sizeof me.freq);
        tally_add(me.tally, me.buffer + k * batch_slice, files[k].bytes, me.freq);
        tally_merge(me.tally, me.freq);
        results[k] = outcome_of(read_status::ok, files[k].bytes, me.freq);
    }
    std::size_t run = 0;  // the names from here on are not yet done
    for (std::size_t k = 0; k < count; ++k) {
        if (files[k].whole) continue;
        if (k > run) done(first + run, std::span<const file_result>(results + run, k - run));
        // Looked up by the batch: unknown where that failed, or where the
        // batch could not look, and then it is opened as any other.
        const std::optional<file_result> result = after_look_up(first + k, worker, files[k].kind);
        // A missing name, or a stream left to the printing thread, cost
        // this thread next to nothing.
        if (!result || files[k].kind == name_kind::missing) ++whole;
        if (result) {
            results[k] = *result;
            run = k;
        } else {
            run = k + 1;
        }
    }
    if (count > run) done(first + run, std::span<const file_result>(results + run, count - run));
    return whole;
}

std::optional<file_result> scheduler::after_look_up(std::size_t i, unsigned worker, name_kind kind) {
    // Its look-up has said all there is to say.
    if (kind == name_kind::missing) return file_result{file_result::kind::cannot_open, 0, 0.0};
    if (kind == name_kind::stream) {
        // Opened and read by the printing thread in its turn: its open may
        // wait (a FIFO's for a writer), and its bytes go to whoever reads
        // first. Alone, the lines so far are made visible first, for whoever
        // that open waits for.
        if (worker != 0) {
            window_.to_printer(i);
            return std::nullopt;
        }
        if (alone_out_ != nullptr) alone_out_->flush();
    } else if (kind == name_kind::unknown && alone_out_ != nullptr) {
        // Alone, this thread prints too: a name the look-up said nothing of
        // may be a FIFO whose writer waits for the lines so far (rare).
        alone_out_->flush();
    }
    return open_and_read(i, worker);
}

std::optional<file_result> scheduler::open_and_read(std::size_t i, unsigned worker) {
    descriptor_gate::wait_state w;
    open_result file = gate_.open(fs_, names_[i], w);
    while (file.status == open_status::no_descriptor) {
        go_short();
        if (worker != 0) {
            window_.to_printer(i);
            return std::nullopt;
        }
        if (!gate_.wait(fs_, 0, w)) break;
        file = gate_.open(fs_, names_[i], w);
    }
    // An open that gave up did not get through: under Wine the next name
    // that finds no descriptor then gives up at once rather than wait out
    // the patience again.
    if (file.status != open_status::no_descriptor) gate_.done(w);
    if (file.status != open_status::opened) return file_result{file_result::kind::cannot_open, 0, 0.0};
    // A stream found at its open is read once the names before it are done.
    // Alone, they are, and their lines are made visible first (a FIFO's
    // writer may read them). A worker hands it, open, to the printing
    // thread and goes on; with no room for it, it first waits for its turn.
    if (file.stream) {
        if (alone_out_ != nullptr) {
            alone_out_->flush();
        } else if (worker != 0) {
            const bool room = gate_.hand_over();
            window_.to_printer(i, file);
            if (!room) gate_.wait_taken(i);
            return std::nullopt;
        }
    }
    return read_opened(i, worker, file);
}

void scheduler::go_short() {
    // Where each thread holds descriptors of its own, the workers leave for
    // good, and none starts any more: their descriptors go, as the rings.
    const bool for_good = thread_descriptors_ > 0;
    if (for_good) {
        const checked_lock lock(lock_.m);
        start_failed_ = true;
    }
    // Alone, the calling thread measures one name after the other already.
    if (alone_out_ == nullptr) window_.go_short();
}

std::optional<file_result> scheduler::read_opened(std::size_t i, unsigned worker, const open_result& file) {
    // A file of this run whose bytes are in memory: from now on every
    // worker takes names, as files in memory are read and counted faster
    // on more CPUs (from the disk, name_workers read best).
    if (may_widen_ && !file.stream && file.size >= widen_from_ && !window_.widened() &&
        fs_.in_memory(file.file, file.size)) {
        widen();
    }
    worker_state& me = states[worker];
    std::memset(me.freq, 0, sizeof me.freq);
    std::uint64_t total = 0;
    read_result r = read_waiting(worker, [&] { return fs_.read(file.file, me.buffer, first_read_); });
    const bool large = file.size >= split_from_;
    // Late files only where workers run already: starting them for one
    // file of 1 to 8 MiB took longer than they saved (1.3 to 1.9 times
    // the time of one thread).
    const bool late = !large && file.size >= late_split_from_ && alone_out_ == nullptr && window_.all_claimed();
    if (!file.stream && (large || late) && r.status == read_status::ok && r.bytes == first_read_ && may_split()) {
        tally_add(me.tally, me.buffer, r.bytes, me.freq);
        total = r.bytes;
        // A late file in late_blocks blocks or so, of at least late_block_min.
        const std::uint64_t block =
            large ? block_
                  : std::clamp<std::uint64_t>(file.size / late_blocks, std::min(block_, late_block_min), block_);
        r = count_large(i, file.file, file.size, block, worker, total);
    }
    // Sequential reads to the end, of a small file or a stream; a large
    // one is at its end by now, count_large() has read whatever it grew.
    while (r.status == read_status::ok && r.bytes > 0) {
        tally_add(me.tally, me.buffer, r.bytes, me.freq);
        total += r.bytes;
        r = read_waiting(worker, [&] { return fs_.read(file.file, me.buffer, read_size); });
    }
    tally_merge(me.tally, me.freq);
    gate_.close(fs_, file.file);
    if (r.status == read_status::out_of_resources && worker != 0) {
        window_.to_printer(i);
        return std::nullopt;
    }
    return outcome_of(r.status, total, me.freq);
}

}  // namespace schedule
