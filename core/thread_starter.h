// How the measurement starts and joins its worker threads. A program whose
// system makes threads cheaper some other way passes its own starter (the
// Linux program: entropy/linux_threads.h); standard_threads, std::thread in
// each slot, serves every other program and the tests.
#pragma once

#include <thread>

#include "core/schedule/sizes.h"

// The worker threads of one run take the slots 0 to
// schedule::max_workers - 1, each at most once a run.

class thread_starter {
public:
    // start():
    //   Starts a thread in `slot` (below schedule::max_workers, and holding no
    //   thread that has not been joined) that calls run(arg) and ends when
    //   it returns. false when the system refused: then no thread runs and
    //   the slot stays free. Called by one thread at a time.
    virtual bool start(unsigned slot, void (*run)(void*), void* arg) = 0;

    // join():
    //   Waits until the thread that start() started in `slot` has ended; the
    //   slot is then free again.
    virtual void join(unsigned slot) = 0;

    // end_on_return():
    //   Called by the thread in `slot` before its run returns for good
    //   while the run goes on: its thread is to end then, so that what the
    //   system holds for a thread comes back to the run at once. A starter
    //   whose threads always end on return has nothing to do.
    virtual void end_on_return(unsigned slot) { static_cast<void>(slot); }

protected:
    ~thread_starter() = default;
};

// std::thread in each slot; a slot still running on destruction is joined.
class standard_threads final : public thread_starter {
public:
    standard_threads() = default;
    standard_threads(const standard_threads&) = delete;
    standard_threads& operator=(const standard_threads&) = delete;
    ~standard_threads();

    bool start(unsigned slot, void (*run)(void*), void* arg) override;
    void join(unsigned slot) override;

private:
    std::thread threads_[schedule::max_workers];
};
