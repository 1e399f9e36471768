// The Linux program's worker threads: POSIX threads on stacks of its own,
// so that starting and ending them changes nothing in the memory map while
// other threads count.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "core/thread_starter.h"

// glibc maps and protects a stack for every thread it starts, and advises
// its memory away as the thread ends; std::thread's first free() on a new
// thread maps a whole malloc arena. Each of those calls takes the memory
// map's lock for writing, so it waits for the page faults of the threads
// already counting, and they for it: 14 starts took about 7 ms while the
// first workers counted, a quarter of the time of a 1 GiB file in memory.
// Here one mapping holds every slot's stack, each above a guard page, so
// that an overflow faults rather than writing into the next; it is made at
// the first start, before any of these threads runs, and kept for the life
// of the process. The threads run a plain function and allocate nothing,
// and all share one malloc arena.
class linux_threads final : public thread_starter {
public:
    bool start(unsigned slot, void (*run)(void*), void* arg) override;
    void join(unsigned slot) override;

private:
    // Maps the stacks: false when the system refused.
    bool map_stacks();

    // Written by start(), which runs on one thread at a time.
    unsigned char* stacks_ = nullptr;  // the first slot's guard page
    std::size_t page_ = 0;
    struct slot_run {
        void (*run)(void*);
        void* arg;
    };
    // Read by the slot's thread, once it starts, and never written while it runs.
    slot_run runs_[schedule::max_workers] = {};
    static void* run_slot(void* slot);
    pthread_t threads_[schedule::max_workers] = {};
};
