// The Windows program's worker threads: see win32_threads.h.
#include "entropy_win/win32_threads.h"

#include <windows.h>

namespace {

// Whether each slot's run() has returned since its start, and whether its
// thread then ends (end_on_return()) rather than sleeps: written by the
// slot's thread and by start(), read by join(), all under `lock`; a thread
// that sets `returned` wakes `returned_cv`. The process's, for as long as it
// runs.
SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE returned_cv = CONDITION_VARIABLE_INIT;
bool returned[schedule::max_workers] = {};
bool ends[schedule::max_workers] = {};

}  // namespace

win32_threads::~win32_threads() {
    for (unsigned k = 0; k < schedule::max_workers; ++k) {
        if (threads_[k] != nullptr) join(k);
    }
}

unsigned long __stdcall win32_threads::run_slot(void* slot) {
    const slot_run& s = *static_cast<const slot_run*>(slot);
    const unsigned k = s.slot;  // the starter may be gone once run() has returned
    s.run(s.arg);
    AcquireSRWLockExclusive(&lock);
    returned[k] = true;
    const bool end = ends[k];
    WakeAllConditionVariable(&returned_cv);
    ReleaseSRWLockExclusive(&lock);
    // A thread that left the run early ends, so that Wine gives back the
    // descriptors it holds for it; join() waits for that end.
    if (end) return 0;
    // Asleep until the process ends it (win32_threads.h).
    for (;;) Sleep(INFINITE);
}

void win32_threads::end_on_return(unsigned slot) {
    AcquireSRWLockExclusive(&lock);
    ends[slot] = true;
    ReleaseSRWLockExclusive(&lock);
}

bool win32_threads::start(unsigned slot, void (*run)(void*), void* arg) {
    runs_[slot] = {run, arg, slot};
    AcquireSRWLockExclusive(&lock);
    returned[slot] = false;
    ends[slot] = false;
    ReleaseSRWLockExclusive(&lock);
    // The stack reserved, not committed: only the pages a thread touches
    // take memory.
    threads_[slot] = CreateThread(nullptr, schedule::thread_stack_bytes, run_slot, &runs_[slot],
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return threads_[slot] != nullptr;
}

void win32_threads::join(unsigned slot) {
    // Under Wine a thread that finds no descriptor for itself as it starts
    // is ended before it calls run(): its handle says so. A join that waits
    // longer than a tick looks at it, and then no longer waits for run().
    constexpr auto tick = static_cast<DWORD>(schedule::wait_tick.count());
    AcquireSRWLockExclusive(&lock);
    while (!returned[slot]) {
        if (SleepConditionVariableSRW(&returned_cv, &lock, tick, 0) == 0 &&
            WaitForSingleObject(threads_[slot], 0) == WAIT_OBJECT_0) {
            break;
        }
    }
    const bool end = ends[slot];
    ReleaseSRWLockExclusive(&lock);
    // One that ends has ended before the process may leave the C runtime.
    // The handle of one that sleeps until the process ends stays open until
    // then too: closing it would free nothing the thread does not hold, and
    // under Wine it costs a request to the Wine server (12 took 0.65 ms at
    // the end of a run of 1 GiB).
    if (end) {
        WaitForSingleObject(threads_[slot], INFINITE);
        CloseHandle(threads_[slot]);
    }
    threads_[slot] = nullptr;
}
