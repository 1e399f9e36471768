// A thread starter for tests: standard threads, of which only the first
// `starts` start; every later start fails as if the system had refused it.
// It counts every start tried. One for each run: its starts are the run's.
#pragma once

#include <limits>

#include "core/thread_starter.h"

class limited_threads final : public thread_starter {
public:
    explicit limited_threads(unsigned starts = std::numeric_limits<unsigned>::max()) : left_(starts) {}

    // Called by one thread at a time, each after the run's lock orders it
    // after the one before, so the counts need no atomics.
    bool start(unsigned slot, void (*run)(void*), void* arg) override {
        ++attempts_;
        if (left_ == 0) return false;
        --left_;
        return threads_.start(slot, run, arg);
    }
    void join(unsigned slot) override { threads_.join(slot); }

    // Read once the run is over.
    unsigned attempts() const { return attempts_; }

private:
    standard_threads threads_;
    unsigned left_;
    unsigned attempts_ = 0;
};
