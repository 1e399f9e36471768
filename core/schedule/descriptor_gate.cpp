// The descriptor gate: see descriptor_gate.h.
#include "core/schedule/descriptor_gate.h"

#include <chrono>

namespace schedule {

void descriptor_gate::start(unsigned room, unsigned lanes) {
    const checked_lock lock(lock_.m);
    room_ = room;
    lane_count_ = lanes;
    for (unsigned k = 0; k < lanes; ++k) lane_[k] = lane_state::up;
}

bool descriptor_gate::lane_up(unsigned k) {
    const checked_lock lock(lock_.m);
    return k < lane_count_ && lane_[k] != lane_state::ended;
}

bool descriptor_gate::take_lane(unsigned k) {
    const checked_lock lock(lock_.m);
    if (k >= lane_count_ || lane_[k] != lane_state::up) return false;
    lane_[k] = lane_state::taken;
    ++held_;
    return true;
}

void descriptor_gate::put_lane(file_system& fs, unsigned k) {
    checked_lock lock(lock_.m);
    if (!rings_given_up_) {
        --held_;
        lane_[k] = lane_state::up;
        return;
    }
    // Held until its descriptor is closed.
    lane_[k] = lane_state::ended;
    lock.unlock();
    fs.end_batches(k);
    lock.lock();
    --held_;
    release();
}

bool descriptor_gate::give_up_rings(file_system& fs) {
    unsigned ending[max_workers + 1];
    unsigned n = 0;
    {
        const checked_lock lock(lock_.m);
        rings_given_up_ = true;
        for (unsigned k = 0; k < lane_count_; ++k) {
            if (lane_[k] != lane_state::up) continue;
            lane_[k] = lane_state::ended;
            ending[n++] = k;
        }
        // Held until their descriptors are closed, so that a call that
        // fails meanwhile waits for them.
        held_ += n;
    }
    for (unsigned k = 0; k < n; ++k) fs.end_batches(ending[k]);
    if (n == 0) return false;
    const checked_lock lock(lock_.m);
    held_ -= n;
    release();
    return true;
}

open_result descriptor_gate::open(file_system& fs, const char* name, wait_state& w) {
    checked_lock lock(lock_.m);
    // Counted before the try, so that a call that runs out meanwhile knows
    // this one may hold a descriptor to give back.
    ++held_;
    ++opening_;
    w.releases = releases_;
    lock.unlock();
    const open_result r = fs.open(name);
    lock.lock();
    --opening_;
    if (r.status == open_status::opened) return r;
    --held_;
    // A failed open may have held a descriptor for a moment (the system
    // takes one before it looks the name up): it counts as one given back.
    // One refused held none, but a wait sees one holder fewer.
    if (r.status == open_status::failed) {
        release();
        return r;
    }
    wake_printer();
    lock.unlock();
    (void)give_up_rings(fs);
    return r;
}

void descriptor_gate::got_through() {
    const checked_lock lock(lock_.m);
    outside_may_free_ = true;
}

bool descriptor_gate::wait(file_system& fs, unsigned own, wait_state& w) {
    const bool first = !w.waited;
    w.waited = true;
    // The run's own machinery goes before a name: one CPU has no rings.
    if (give_up_rings(fs)) return true;
    checked_lock lock(lock_.m);
    if (w.read && first) w.releases = releases_;
    const auto until = std::chrono::steady_clock::now() + tick_;
    const auto others = [&]() REQUIRES(lock_.m) { return held_ - own - handed_; };
    // Sleeps only while printer_waits_ is set, so that every release made
    // meanwhile wakes it.
    const auto sleep = [&]() REQUIRES(lock_.m) {
        printer_waits_ = true;
        const bool woken = lock_.printer.wait_until(lock, until);
        printer_waits_ = false;
        return woken;
    };
    bool again = true;
    while (releases_ == w.releases && others() > 0) {
        if (!sleep()) {
            // A tick without a release: the system's table may have freed up
            // from outside. Where only opens in the system are left, which
            // may never return before this line, the patience counts.
            again = others() > opening_ || ++w.patient_ticks < wait_patience_ticks;
            break;
        }
    }
    if (releases_ == w.releases && others() == 0) {
        // Nothing the run holds can give one back: as one file after another.
        // What the system holds for it outside its files may (see the header).
        if (!held_outside_ || !outside_may_free_ || w.outside_ticks >= wait_patience_ticks) {
            outside_may_free_ = false;
            return false;
        }
        ++w.outside_ticks;
        while (releases_ == w.releases && sleep()) {}
    }
    if (w.read) w.releases = releases_;
    return again;
}

void descriptor_gate::release() {
    ++releases_;
    wake_printer();
}

void descriptor_gate::wake_printer() {
    if (printer_waits_) lock_.printer.notify_one();
}

bool descriptor_gate::hand_over() {
    const checked_lock lock(lock_.m);
    return ++handed_ <= room_;
}

void descriptor_gate::wait_taken(std::size_t i) {
    checked_lock lock(lock_.m);
    while (taken_ <= i) lock_.workers.wait(lock);
}

void descriptor_gate::take_over(std::size_t i) {
    const checked_lock lock(lock_.m);
    --handed_;
    taken_ = i + 1;
    lock_.workers.notify_all();
}

void descriptor_gate::close(file_system& fs, file_id file) {
    fs.close(file);
    const checked_lock lock(lock_.m);
    --held_;
    release();
}

std::optional<file_id> descriptor_gate::share(file_system& fs, file_id file) {
    const std::optional<file_id> shared = fs.share(file);
    if (shared && *shared != file) {
        const checked_lock lock(lock_.m);
        ++held_;
    }
    return shared;
}

void descriptor_gate::unshare(file_system& fs, file_id file, file_id shared) {
    if (shared == file) return;
    fs.unshare(file, shared);
    const checked_lock lock(lock_.m);
    --held_;
    release();
}

}  // namespace schedule
