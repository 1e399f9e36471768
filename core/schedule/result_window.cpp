// The window of results ahead of the printed line: see result_window.h.
#include "core/schedule/result_window.h"

#include <algorithm>
#include <utility>

namespace schedule {

void result_window::start(unsigned takers) {
    const checked_lock lock(lock_.m);
    takers_ = takers;
}

std::pair<std::size_t, std::size_t> result_window::claim(std::size_t most) {
    if (!claimable()) return {claimed_, 0};
    const std::size_t n = std::min({most, names_ - claimed_, printed_ + results_ahead - claimed_});
    running_ += n;
    claimed_ += n;
    return {claimed_ - n, n};
}

std::pair<std::size_t, std::size_t> result_window::claim_batch(std::size_t most) {
    const checked_lock lock(lock_.m);
    return claim(most);
}

result_window::work result_window::next(unsigned worker, std::size_t most, bool reads_from_disk,
                                        std::span<const file_result> finished, std::size_t first) {
    checked_lock lock(lock_.m);
    wakes w = record(first, finished);
    const work next = [&]() REQUIRES(lock_.m) -> work {
        for (;;) {
            if (short_ && short_for_good_) return {work::what::leave};
            const bool names = worker <= takers_;
            if (names) {
                if (const auto [from, n] = claim(most); n > 0) return {work::what::names, from, n};
            }
            if (block_job* job = join_first(names || reads_from_disk)) return {work::what::job, 0, 0, job};
            // No name is left to claim, and no job is left or can come: a job
            // is posted only by the thread of a running name, and withdrawn
            // before that name finishes.
            if (done()) return {work::what::end};
            // Woken before this thread sleeps: it may be the one it wakes.
            notify(w);
            w = {};
            if (names) ++idle_;
            lock_.workers.wait(lock);
            if (names) --idle_;
        }
    }();
    lock.unlock();
    notify(w);
    return next;
}

void result_window::notify(wakes w) {
    if (w.printer) lock_.printer.notify_one();
    // Idle workers stay for the blocks of a large file until nothing is left;
    // this tells them that nothing is.
    if (w.workers) lock_.workers.notify_all();
}

result_window::wakes result_window::record(std::size_t first, std::span<const file_result> results) {
    for (std::size_t k = 0; k < results.size(); ++k) {
        results_[(first + k) % results_ahead] = results[k];
        ready_[(first + k) % results_ahead] = true;
    }
    running_ -= results.size();
    const bool all_done = !results.empty() && done();
    return {(waiting_for_ >= first && waiting_for_ - first < results.size()) || all_done, all_done};
}

void result_window::finish(std::size_t first, std::span<const file_result> results) {
    wakes w;
    {
        const checked_lock lock(lock_.m);
        w = record(first, results);
    }
    notify(w);
}

void result_window::to_printer(std::size_t i, std::optional<open_result> opened) {
    bool wake_printer;
    bool all_done;
    {
        const checked_lock lock(lock_.m);
        results_[i % results_ahead] = {file_result::kind::cannot_open, 0, 0.0};
        ready_[i % results_ahead] = true;
        to_printer_[i % results_ahead] = true;
        opened_[i % results_ahead] = opened;
        --running_;
        all_done = done();
        // It may be waiting for a group of lines that cannot come before
        // this name's.
        wake_printer = waiting_for_ != no_line || all_done;
    }
    if (wake_printer) lock_.printer.notify_one();
    if (all_done) lock_.workers.notify_all();
}

void result_window::go_short() {
    {
        const checked_lock lock(lock_.m);
        short_ = true;
    }
    // The printing thread may wait for a name that no worker will claim;
    // workers that leave for good sleep no more.
    lock_.printer.notify_one();
    if (short_for_good_) lock_.workers.notify_all();
}

void result_window::end_short() {
    {
        const checked_lock lock(lock_.m);
        if (!short_ || short_for_good_) return;
        short_ = false;
    }
    lock_.workers.notify_all();
}

bool result_window::widen() {
    {
        const checked_lock lock(lock_.m);
        // Alone, the calling thread takes every name still.
        if (takers_ == 0 || takers_ >= max_workers) return false;
        takers_ = max_workers;
    }
    lock_.workers.notify_all();
    return true;
}

void result_window::post(block_job& job) {
    {
        const checked_lock lock(lock_.m);
        posted_[posted_count_++] = &job;
    }
    lock_.workers.notify_all();
}

void result_window::withdraw(block_job& job) {
    const checked_lock lock(lock_.m);
    block_job** at = std::find(posted_, posted_ + posted_count_, &job);
    *at = posted_[--posted_count_];
}

block_job* result_window::join_first(bool any_file) {
    std::uint64_t tried = 0;  // bit k: posted_[k] is full or left out
    for (;;) {
        int best = -1;
        for (unsigned k = 0; k < posted_count_; ++k) {
            const block_job* job = posted_[k];
            if ((tried >> k & 1) != 0 || !job->has_blocks_left() || !(any_file || job->in_memory)) continue;
            if (best < 0 || job->index < posted_[best]->index) best = static_cast<int>(k);
        }
        if (best < 0) return nullptr;
        if (posted_[best]->join()) return posted_[best];
        tried |= std::uint64_t{1} << best;
    }
}

std::size_t result_window::claim_itself(name_for_printer& own) {
    ++claimed_;
    own = {true, true, std::nullopt};
    // The last name claimed here: the workers asleep have nothing left.
    if (done()) lock_.workers.notify_all();
    return 1;
}

std::size_t result_window::take(std::size_t i, line_writer& out, std::span<file_result> got, name_for_printer& own) {
    const std::size_t slot = i % results_ahead;
    checked_lock lock(lock_.m);
    // Every line before i is printed, the one the printing thread measured
    // itself too.
    printed_ = std::max(printed_, i);
    if (claims_itself(i)) return claim_itself(own);
    if (!ready_[slot]) {
        waiting_for_ = std::min(i + line_group, names_) - 1;
        const auto group_deadline = std::chrono::steady_clock::now() + line_group_wait_;
        // A stream left to this thread waits for this thread: then it prints
        // what is ready at once.
        while (!ready_[waiting_for_ % results_ahead] && !any_to_printer() && !short_ &&
               lock_.printer.wait_until(lock, group_deadline)) {}
        waiting_for_ = i;
        const auto flush_deadline = std::chrono::steady_clock::now() + flush_after;
        const auto come = [&]() REQUIRES(lock_.m) { return ready_[slot] || claims_itself(i); };
        while (!come() && lock_.printer.wait_until(lock, flush_deadline)) {}
        if (!come()) {
            lock.unlock();
            out.flush();
            lock.lock();
            while (!come()) lock_.printer.wait(lock);
        }
        waiting_for_ = no_line;
        if (!ready_[slot]) return claim_itself(own);
    }
    std::size_t n = 0;
    own = {};
    while (n < got.size() && i + n < names_ && ready_[(i + n) % results_ahead] && !own.here) {
        const std::size_t at = (i + n) % results_ahead;
        got[n] = results_[at];
        ready_[at] = false;
        own.here = to_printer_[at];
        to_printer_[at] = false;
        if (own.here) own.opened = std::exchange(opened_[at], std::nullopt);
        ++n;
    }
    // A name left to this thread is not printed yet.
    printed_ = own.here ? i + n - 1 : i + n;
    // Workers that found the window full wait until a group of it is free,
    // so that they do not wake for one file at a time.
    const bool wake_workers = idle_ > 0 && claimed_ < names_ && claimed_ + line_group <= printed_ + results_ahead;
    lock.unlock();
    if (wake_workers) lock_.workers.notify_all();
    return n;
}

}  // namespace schedule
