// Worker threads on the program's own stacks: see linux_threads.h.
#include "entropy/linux_threads.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

void* linux_threads::run_slot(void* slot) {
    const slot_run& s = *static_cast<const slot_run*>(slot);
    s.run(s.arg);
    return nullptr;
}

bool linux_threads::map_stacks() {
    const long page = sysconf(_SC_PAGESIZE);
    page_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const std::size_t slot = page_ + schedule::thread_stack_bytes;
    void* at = mmap(nullptr, slot * schedule::max_workers, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (at == MAP_FAILED) return false;
    auto* stacks = static_cast<unsigned char*>(at);
    for (unsigned k = 0; k < schedule::max_workers; ++k) {
        if (mprotect(stacks + k * slot, page_, PROT_NONE) != 0) {
            (void)munmap(at, slot * schedule::max_workers);
            return false;
        }
    }
    // A thread's first allocation (glibc's own, for the thread-local
    // storage of each thread it starts) would map an arena of its own; one
    // arena serves this program, which allocates next to nothing.
#ifdef M_ARENA_MAX
    (void)mallopt(M_ARENA_MAX, 1);
#endif
    stacks_ = stacks;
    return true;
}

bool linux_threads::start(unsigned slot, void (*run)(void*), void* arg) {
    if (stacks_ == nullptr && !map_stacks()) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    runs_[slot] = {run, arg};
    unsigned char* stack = stacks_ + slot * (page_ + schedule::thread_stack_bytes) + page_;
    const bool started = pthread_attr_setstack(&attr, stack, schedule::thread_stack_bytes) == 0 &&
                         pthread_create(&threads_[slot], &attr, run_slot, &runs_[slot]) == 0;
    (void)pthread_attr_destroy(&attr);
    return started;
}

void linux_threads::join(unsigned slot) { (void)pthread_join(threads_[slot], nullptr); }
