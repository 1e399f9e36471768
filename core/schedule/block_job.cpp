// A split file's blocks: see block_job.h.
#include "core/schedule/block_job.h"

#include <cstring>

namespace schedule {

void block_job::start(std::size_t i, file_id f, std::uint64_t from, std::uint64_t to, std::uint64_t block_bytes,
                      bool bytes_in_memory, unsigned helpers) {
    index = i;
    file = f;
    end = to;
    block = block_bytes;
    in_memory = bytes_in_memory;
    next.store(from);
    failed.store(false);
    const checked_lock lock(m_);
    max_helpers_ = helpers;
    helpers_ = 0;
    joined_ = false;
    helped_total_ = 0;
    std::memset(helped_, 0, sizeof helped_);
    given_back_ = 0;
}

bool block_job::join() {
    bool first;
    {
        const checked_lock lock(m_);
        if (helpers_ >= max_helpers_) return false;
        ++helpers_;
        first = !joined_;
        joined_ = true;
    }
    // The owner may wait for the first helper (wait_for_helpers()).
    if (first) done_.notify_all();
    return true;
}

void block_job::leave(const std::uint64_t (&freq)[256], std::uint64_t counted) {
    {
        const checked_lock lock(m_);
        for (int v = 0; v < 256; ++v) helped_[v] += freq[v];
        helped_total_ += counted;
        --helpers_;
    }
    // A helper leaves only when the blocks are handed out, a read failed or
    // it gave blocks back (max_helpers_ 0): what wait_for_helpers() waits
    // for. The last one is what collect() waits for.
    done_.notify_all();
}

void block_job::wait_for_helpers(std::chrono::milliseconds first_join) {
    const auto deadline = std::chrono::steady_clock::now() + first_join;
    checked_lock lock(m_);
    const auto waits = [&]() REQUIRES(m_) { return has_blocks_left() && max_helpers_ > 0; };
    while (!joined_ && waits() && done_.wait_until(lock, deadline)) {}
    if (!joined_) return;
    // Each helper that joined leaves only as waits() turns false, and wakes
    // this thread as it leaves.
    while (waits()) done_.wait(lock);
}

void block_job::collect(std::uint64_t (&freq)[256], std::uint64_t& total) {
    checked_lock lock(m_);
    while (helpers_ > 0) done_.wait(lock);
    for (int v = 0; v < 256; ++v) freq[v] += helped_[v];
    total += helped_total_;
}

void block_job::give_back(std::uint64_t from, std::uint64_t to) {
    const checked_lock lock(m_);
    // With the limit at 0 the test in join() refuses everyone, even once no helper remains, until
    // start() sets it again. An empty range closes the job too, but stores nothing.
    max_helpers_ = 0;
    if (from < to) back_[given_back_++] = {from, to};
}

bool block_job::take_back(std::uint64_t& from, std::uint64_t& to) {
    const checked_lock lock(m_);
    if (given_back_ == 0) return false;
    const range r = back_[--given_back_];
    from = r.from;
    to = r.to;
    return true;
}

}  // namespace schedule
