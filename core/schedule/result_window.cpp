// The window of results ahead of the printed line: see result_window.h.
#include "core/schedule/result_window.h"

#include <algorithm>
#include <utility>

namespace schedule {

result_window::claim_result result_window::claim(bool takes_names) {
    const checked_lock lock(m_);
    if (!takes_names || !claimable()) return {std::nullopt, wakes_, for_good_};
    ++running_;
    return {claimed_++, wakes_, false};
}

std::pair<std::size_t, std::size_t> result_window::claim_batch(std::size_t most) {
    const checked_lock lock(m_);
    if (!claimable()) return {claimed_, 0};
    const std::size_t n = std::min({most, names_ - claimed_, printed_ + results_ahead - claimed_});
    running_ += n;
    claimed_ += n;
    return {claimed_ - n, n};
}

void result_window::finish(std::size_t first, std::span<const file_result> results) {
    bool wake_printer;
    bool all_done;
    {
        const checked_lock lock(m_);
        for (std::size_t k = 0; k < results.size(); ++k) {
            results_[(first + k) % results_ahead] = results[k];
            ready_[(first + k) % results_ahead] = true;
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
    }
}

void result_window::leave_to_printer(std::size_t i, std::optional<open_result> opened) {
    bool wake_printer;
    bool all_done;
    {
        const checked_lock lock(m_);
        results_[i % results_ahead] = {file_result::kind::cannot_open, 0, 0.0};
        ready_[i % results_ahead] = true;
        for_printer_[i % results_ahead] = true;
        opened_[i % results_ahead] = opened;
        ++for_printer_count_;
        --running_;
        all_done = done();
        // It may be waiting for a group of lines that cannot come before
        // this name's.
        wake_printer = waiting_for_ != no_line || all_done;
    }
    if (wake_printer) line_cv_.notify_one();
    if (all_done) {
        work_cv_.notify_all();
    }
}

void result_window::go_short(bool for_good) {
    {
        const checked_lock lock(m_);
        short_ = true;
        for_good_ = for_good_ || for_good;
    }
    // The printing thread may wait for a name that no worker will claim;
    // workers that leave for good sleep no more.
    line_cv_.notify_one();
    if (for_good) {
        work_cv_.notify_all();
    }
}

void result_window::end_short() {
    {
        const checked_lock lock(m_);
        if (!short_ || for_good_) return;
        short_ = false;
    }
    work_cv_.notify_all();
}

std::size_t result_window::claim_itself(printers_name& mine) {
    ++claimed_;
    mine = {true, true, std::nullopt};
    // The last name claimed here: the workers asleep have nothing left.
    if (done()) {
        work_cv_.notify_all();
    }
    return 1;
}

std::size_t result_window::take(std::size_t i, line_writer& out, std::span<file_result> got, printers_name& mine) {
    const std::size_t slot = i % results_ahead;
    checked_lock lock(m_);
    // Every line before i is printed, the one the printing thread measured
    // itself too.
    printed_ = std::max(printed_, i);
    if (claims_itself(i)) return claim_itself(mine);
    if (!ready_[slot]) {
        waiting_for_ = std::min(i + line_group, names_) - 1;
        const auto group_deadline = std::chrono::steady_clock::now() + line_group_wait_;
        // A stream left to this thread waits for this thread: then it prints
        // what is ready at once.
        while (!ready_[waiting_for_ % results_ahead] && for_printer_count_ == 0 && !short_ &&
               line_cv_.wait_until(lock, group_deadline)) {}
        waiting_for_ = i;
        const auto flush_deadline = std::chrono::steady_clock::now() + flush_after;
        const auto come = [&]() REQUIRES(m_) { return ready_[slot] || claims_itself(i); };
        while (!come() && line_cv_.wait_until(lock, flush_deadline)) {}
        if (!come()) {
            lock.unlock();
            out.flush();
            lock.lock();
            while (!come()) line_cv_.wait(lock);
        }
        waiting_for_ = no_line;
        if (!ready_[slot]) return claim_itself(mine);
    }
    std::size_t n = 0;
    mine = {};
    while (n < got.size() && i + n < names_ && ready_[(i + n) % results_ahead] && !mine.any) {
        const std::size_t at = (i + n) % results_ahead;
        got[n] = results_[at];
        ready_[at] = false;
        mine.any = for_printer_[at];
        for_printer_[at] = false;
        if (mine.any) mine.opened = std::exchange(opened_[at], std::nullopt);
        ++n;
    }
    if (mine.any) --for_printer_count_;
    // A name left to this thread is not printed yet.
    printed_ = mine.any ? i + n - 1 : i + n;
    // Workers that found the window full wait until a group of it is
    // free, so that they do not wake for one file at a time.
    const bool wake_workers = idle_ > 0 && claimed_ < names_ && claimed_ + line_group <= printed_ + results_ahead;
    lock.unlock();
    if (wake_workers) work_cv_.notify_all();
    return n;
}

bool result_window::sleep(std::uint64_t seen, bool takes_names) {
    checked_lock lock(m_);
    if (!takes_names) {
        // Waits for a block job or the end only, not for room in the window.
        while (!done() && !for_good_ && wakes_ == seen) work_cv_.wait(lock);
        return !done() && !for_good_;
    }
    ++idle_;
    while (!done() && !for_good_ && !claimable() && wakes_ == seen) work_cv_.wait(lock);
    --idle_;
    return !done() && !for_good_;
}

void result_window::wake_workers() {
    {
        const checked_lock lock(m_);
        ++wakes_;
    }
    work_cv_.notify_all();
}

}  // namespace schedule
