// std::thread as the worker threads' starter: see thread_starter.h.
#include "core/thread_starter.h"

#include <exception>

standard_threads::~standard_threads() {
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

bool standard_threads::start(unsigned slot, void (*run)(void*), void* arg) {
    try {
        threads_[slot] = std::thread(run, arg);
    } catch (const std::exception&) {
        return false;  // no thread, or no memory for one
    }
    return true;
}

void standard_threads::join(unsigned slot) { threads_[slot].join(); }
