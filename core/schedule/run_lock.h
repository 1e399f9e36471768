// The one lock of a run, and its two conditions: the state that the
// measuring threads share (the descriptor gate's, the result window's with
// the posted block jobs, and the scheduler's thread starts) is all under
// `m`, as a Go channel keeps all its fields under its one lock. Only a
// block job keeps a lock of its own, one per large file (block_job.h).
//
// Under m, by part (each part's header has its fields' invariants):
// - descriptor_gate: what the run holds (files, handles, lanes in a batch,
//   opens in the system), what it gave back, the streams handed over, the
//   lanes, and whether the printing thread waits for a release.
// - result_window: the names claimed, running and printed, the results
//   ahead of the printed line, the names left to the printing thread, the
//   line it waits for, the workers asleep, which workers take names, the
//   run short, and the block jobs posted.
// - scheduler: the workers started and asked for, the plan's most, and
//   whether a start failed.
//
// Every sleep is paired with the wake-up that ends it: a thread tests what
// it waits for under m and sleeps in the same hold, and whoever changes
// that changes it under m and then notifies, so no wake-up falls between a
// test and its sleep.
// - `printer`: only the printing thread sleeps on it, for the line it
//   prints next (result_window::take()) or, in a name's turn, for a
//   release (descriptor_gate::wait()); a finished or left line, a shortage
//   and a release it waits for notify it.
// - `workers`: workers sleep on it, idle (result_window::next()) or for the
//   turn of a stream they could not hand over (descriptor_gate::
//   wait_taken()); room in the window, a job posted, widening, the run's end,
//   short for good, a shortage's end and a stream taken over notify them
//   all.
//
// Lock order: m, then a block job's own lock (a worker joins a job under
// m); m is let go before the system opens, reads or closes a file or a
// ring, and before a line is flushed. A thread is started with m let go,
// one start at a time (the scheduler's starting_), and the new thread takes
// m only on its own.
#pragma once

#include "core/checked_mutex.h"

namespace schedule {

struct run_lock {
    checked_mutex m;
    checked_condition printer;  // the printing thread's waits
    checked_condition workers;  // the workers' waits
};

}  // namespace schedule
