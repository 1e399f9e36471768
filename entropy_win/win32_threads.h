// The Windows program's worker threads: CreateThread, with a join that waits
// for the slot's function to return, after which the thread waits for the
// end of the process rather than ending on its own.
#pragma once

#include "core/thread_starter.h"

// Under Wine both ends of a thread are slow. A start through the C
// runtime's threads (std::thread) asks the Wine server more than
// CreateThread alone: 14 starts, one after the other, took 5.1-7.1 ms
// against 2.5-5.7 ms. And a thread's end waits for the end of the thread
// that ended before it (Wine frees each thread's stack in the next one to
// end), so waiting for 14 that end together took 3.6-5.2 ms, while the
// 1 GiB file they counted took 20 ms. Here join() waits only until the
// slot's function has returned, which the thread says under a lock; the
// thread then sleeps until the process ends, which ends it without running
// any of its exit. (Left to end on their own while the main thread left the
// C runtime, such threads made 9 cases fail with status 139 in 14 runs of
// the 31 Wine tests under qemu-user's processor models; asleep, none in 8.) The
// lock, its condition and the flags belong to the process, not to the
// starter, so that a thread's last touch of them can never outlive them.
// So the threads of a run stay, asleep, until the process ends: this
// starter is for a process of one run, as the program's is. Each thread's
// stack is schedule::thread_stack_bytes.
class win32_threads final : public thread_starter {
public:
    win32_threads() = default;
    win32_threads(const win32_threads&) = delete;
    win32_threads& operator=(const win32_threads&) = delete;
    // Joins every slot still started.
    ~win32_threads();

    bool start(unsigned slot, void (*run)(void*), void* arg) override;
    // Waits until run(arg) has returned in `slot`, or its thread has ended
    // without (under Wine, one that found no descriptor as it started).
    void join(unsigned slot) override;
    // The thread in `slot` ends once its run has returned, as a worker that
    // leaves a run short of descriptors must: asleep, it would keep what
    // Wine holds for it.
    void end_on_return(unsigned slot) override;

private:
    // Written by start() before the slot's thread starts, then read by that
    // thread before it calls run(), and by nothing else.
    struct slot_run {
        void (*run)(void*) = nullptr;
        void* arg = nullptr;
        unsigned slot = 0;
    };
    static unsigned long __stdcall run_slot(void* slot);
    slot_run runs_[schedule::max_workers];
    // The handle of each slot's thread while it is started: used by start(),
    // join() and the destructor, on one thread at a time. join() closes it
    // only for a thread that ends; the others keep theirs, as their threads,
    // until the process ends.
    void* threads_[schedule::max_workers] = {};
};
