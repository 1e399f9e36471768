// The line writer the tests of the scheduler's parts measure into: it keeps
// every line it is given (kept_lines) and counts the flushes, so that a test
// can wait, from another thread, for lines written or made visible.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/measure_files.h"

// Keeps every line it is given, and counts the flushes; what it holds may be
// waited for from other threads.
class kept_lines final : public line_writer {
public:
    std::vector<std::pair<std::string, file_result>> lines;
    void line(const char* name, const file_result& r) override {
        const std::lock_guard lock(m_);
        lines.emplace_back(name, r);
        changed_.notify_all();
    }
    void flush() override {
        const std::lock_guard lock(m_);
        flushed_ = lines.size();
        ++flushes_;
        changed_.notify_all();
    }
    // How many times flush() was called.
    std::size_t flushes() {
        const std::lock_guard lock(m_);
        return flushes_;
    }
    // Waits up to `timeout` until at least `n` lines have been flushed;
    // false if they were not.
    bool wait_for_flushed(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, timeout, [&] { return flushed_ >= n; });
    }
    // Waits up to `timeout` until at least `n` lines have been written.
    bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, timeout, [&] { return lines.size() >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t flushed_ = 0;
    std::size_t flushes_ = 0;
};
