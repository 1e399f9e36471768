// The descriptor gate: see descriptor_gate.h.
#include "core/schedule/descriptor_gate.h"

#include <chrono>

namespace schedule {

bool descriptor_gate::limit(unsigned free, unsigned openers) {
    const checked_lock lock(m_);
    ordered_ = free < openers;
    free_ = free;
    return ordered_;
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
        const auto retry_at = std::chrono::steady_clock::now() + retry_after;
        bool timed_out = false;
        while (releases_ == releases_seen && holding_ > parked_after(i) && !timed_out) {
            timed_out = !cv_.wait_until(lock, retry_at);
        }
        // Nothing given back, and nothing held that could be before this
        // name's turn: the failure is final.
        if (releases_ == releases_seen && holding_ <= parked_after(i)) break;
    }
    if (took_one) ++free_;
    return std::nullopt;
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

void descriptor_gate::park(std::size_t i) {
    {
        const checked_lock lock(m_);
        parked_[parked_count_++] = i;
    }
    // A name that waits for a descriptor may now wait for nothing.
    cv_.notify_all();
}

void descriptor_gate::unpark(std::size_t i) {
    const checked_lock lock(m_);
    for (unsigned k = 0; k < parked_count_; ++k) {
        if (parked_[k] == i) {
            parked_[k] = parked_[--parked_count_];
            break;
        }
    }
}

unsigned descriptor_gate::parked_after(std::size_t i) const {
    unsigned n = 0;
    for (unsigned k = 0; k < parked_count_; ++k) n += parked_[k] > i ? 1 : 0;
    return n;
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

bool descriptor_gate::wait_to_read(read_wait& w) {
    checked_lock lock(m_);
    const auto now = std::chrono::steady_clock::now();
    const bool first = w.tries++ == 0;
    if (first) w.since = now;
    // The reader's own file is the only one held.
    if (holding_ <= 1 && (first || releases_ == w.releases)) return false;
    if (now - w.since >= read_patience) return false;
    if (first || releases_ == w.releases) {
        const std::uint64_t seen = releases_;
        const auto until = now + read_retry_after;
        while (releases_ == seen && cv_.wait_until(lock, until)) {}
    }
    w.releases = releases_;
    return true;
}
}  // namespace schedule
