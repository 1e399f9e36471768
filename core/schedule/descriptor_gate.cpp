// The descriptor gate: see descriptor_gate.h.
#include "core/schedule/descriptor_gate.h"

#include <chrono>

namespace schedule {

bool descriptor_gate::limit(unsigned free, unsigned openers, unsigned holders) {
    const checked_lock lock(m_);
    ordered_ = free < openers;
    free_ = free;
    room_ = ordered_ || free >= holders + handed_streams ? handed_streams : free > holders ? free - holders : 0;
    return ordered_;
}

void descriptor_gate::lanes(unsigned count) {
    lane_count_ = count;
    for (unsigned k = 0; k < count; ++k) lane_[k].store(lane_state::up);
}

bool descriptor_gate::take_lane(unsigned k) {
    lane_state up = lane_state::up;
    return k < lane_count_ && lane_[k].compare_exchange_strong(up, lane_state::taken);
}

bool descriptor_gate::give_up_a_lane(file_system& fs) {
    for (unsigned k = lane_count_; k-- > 0;) {
        lane_state up = lane_state::up;
        if (lane_[k].compare_exchange_strong(up, lane_state::ended)) {
            fs.end_batches(k);
            return true;
        }
    }
    return false;
}

std::optional<open_result> descriptor_gate::open(file_system& fs, std::size_t i, const char* name) {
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
    wait_state w;
    for (;;) {
        // Counted before the attempt, so that a thread that runs out
        // meanwhile knows this one may hold a descriptor to give back.
        ++holding_;
        ++opening_;
        w.releases = releases_;
        lock.unlock();
        const open_result r = fs.open(name);
        lock.lock();
        --opening_;
        if (r.status == open_status::opened) {
            if (w.waited) {
                outside_may_free_ = true;
                stop_waiting(i, w);
            }
            return r;
        }
        --holding_;
        // A failed open may have held a descriptor for a moment (the
        // system takes one before it looks the name up), so it counts as
        // giving one back.
        if (r.status == open_status::failed) ++releases_;
        cv_.notify_all();
        if (r.status == open_status::failed) break;
        if (!w.waited) {
            w.waited = true;
            waiting_.add(i);
        }
        // The run's own machinery gives up its descriptor before a name
        // does: one CPU, which has no rings, would open it.
        lock.unlock();
        const bool gave_up_a_lane = give_up_a_lane(fs);
        lock.lock();
        if (gave_up_a_lane) continue;
        if (!wait_for_release(lock, i, 0, w)) break;
    }
    if (w.waited) stop_waiting(i, w);
    if (took_one) ++free_;
    return std::nullopt;
}

bool descriptor_gate::wait_to_read(std::size_t i, wait_state& w) {
    checked_lock lock(m_);
    if (!w.waited) {
        w.waited = true;
        w.releases = releases_;
        waiting_.add(i);
    }
    stick(i);
    const bool again = wait_for_release(lock, i, 1, w);
    unstick(i);
    w.releases = releases_;
    if (!again) stop_waiting(i, w);
    return again;
}

void descriptor_gate::read_done_after_waiting(std::size_t i, wait_state& w) {
    const checked_lock lock(m_);
    outside_may_free_ = true;
    stop_waiting(i, w);
}

void descriptor_gate::stop_waiting(std::size_t i, wait_state& w) {
    waiting_.remove(i);
    w.waited = false;
    // A later name that waits may be the earliest now.
    cv_.notify_all();
}

bool descriptor_gate::wait_for_release(checked_lock& lock, std::size_t i, unsigned own, wait_state& w) {
    const auto until = std::chrono::steady_clock::now() + tick_;
    bool timed_out = false;
    // A release is for the earliest name that waits, as one name after the
    // other would have it: a later one tries again once that one is done
    // waiting, or on the tick. All of them trying at each release made
    // thousands of names that could not read try about eight times each.
    const auto released = [&]() REQUIRES(m_) { return releases_ != w.releases && !waiting_.any_before(i); };
    while (!released() && could_free(i, own) > 0 && !timed_out) timed_out = !cv_.wait_until(lock, until);
    if (released()) {
        w.patient_ticks = 0;
        return true;
    }
    const unsigned others = could_free(i, own);
    if (others == 0) {
        // Nothing the run holds can give one back; what the system holds
        // for it outside its files may (see the header).
        if (!held_outside_ || !outside_may_free_ || ++w.outside_ticks > wait_patience_ticks) {
            outside_may_free_ = false;
            return false;
        }
        while (!released() && !timed_out) timed_out = !cv_.wait_until(lock, until);
        return true;
    }
    // Only opens in the system are left, which may never return before
    // this name's line.
    return others > opening_ || ++w.patient_ticks < wait_patience_ticks;
}

unsigned descriptor_gate::could_free(std::size_t i, unsigned own) const { return holding_ - own - stuck_.after(i); }

void descriptor_gate::stick(std::size_t i) {
    stuck_.add(i);
    // A name that waits for a descriptor may now wait for nothing.
    cv_.notify_all();
}

void descriptor_gate::unstick(std::size_t i) { stuck_.remove(i); }

void descriptor_gate::name_set::remove(std::size_t i) {
    for (unsigned k = 0; k < count; ++k) {
        if (at[k] == i) {
            at[k] = at[--count];
            return;
        }
    }
}

unsigned descriptor_gate::name_set::after(std::size_t i) const {
    unsigned n = 0;
    for (unsigned k = 0; k < count; ++k) n += at[k] > i ? 1 : 0;
    return n;
}

bool descriptor_gate::name_set::has(std::size_t i) const {
    for (unsigned k = 0; k < count; ++k) {
        if (at[k] == i) return true;
    }
    return false;
}

bool descriptor_gate::name_set::any_before(std::size_t i) const {
    for (unsigned k = 0; k < count; ++k) {
        if (at[k] < i) return true;
    }
    return false;
}

void descriptor_gate::pass(std::size_t i) {
    {
        checked_lock lock(m_);
        if (!ordered_) return;
        while (next_ != i) cv_.wait(lock);
        ++next_;
    }
    cv_.notify_all();
}

bool descriptor_gate::hand_over(std::size_t i) {
    const checked_lock lock(m_);
    stick(i);
    return ++handed_ <= room_;
}

void descriptor_gate::wait_taken(std::size_t i) {
    checked_lock lock(m_);
    while (stuck_.has(i)) cv_.wait(lock);
}

void descriptor_gate::take_over(std::size_t i) {
    {
        const checked_lock lock(m_);
        unstick(i);
        --handed_;
    }
    cv_.notify_all();
}

void descriptor_gate::close(file_system& fs, file_id file) {
    fs.close(file);
    {
        const checked_lock lock(m_);
        ++releases_;
        --holding_;
        if (ordered_) ++free_;
    }
    cv_.notify_all();
}

std::optional<file_id> descriptor_gate::share(file_system& fs, file_id file) {
    const std::optional<file_id> shared = fs.share(file);
    if (shared && *shared != file) {
        const checked_lock lock(m_);
        ++holding_;
    }
    return shared;
}

void descriptor_gate::unshare(file_system& fs, file_id file, file_id shared) {
    if (shared == file) return;
    fs.unshare(file, shared);
    unshare_count();
}

void descriptor_gate::unshare_count() {
    {
        const checked_lock lock(m_);
        --holding_;
        ++releases_;
    }
    cv_.notify_all();
}

}  // namespace schedule
