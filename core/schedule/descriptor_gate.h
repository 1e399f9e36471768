// The descriptor gate: every open and close of a file of the run goes
// through it, every handle shared for a helper, every lane taken for a
// batch, and every wait for the descriptors, handles or memory that a call
// found none of. It owns the count of what the run holds, the room for
// streams handed over and the rings' lanes.
//
// The rule for scarcity, stated once: when an open or a read finds no
// descriptor, handle or memory, the run goes on as one file after another
// would. The rings go for good. The worker that met it closes what it holds
// and gives the name to the printing thread, and no worker claims a name
// until that one is measured (under Wine, where threads hold descriptors of
// their own, the workers leave for good and none starts any more). The
// printing thread, in the name's turn, waits until nothing else the run
// holds could be given back before this line, trying again after each
// release and each tick; then it tries once more, and gives up as one file
// after another would. Only it waits, and only for the earliest name, so no
// name waits for a later one that waits for it.
//
// Two holders are waited for a bounded time (wait_patience_ticks): an open
// still in the system (a later FIFO's, whose writer may wait for this line)
// and, under Wine (held_outside), what the system holds for the run beside
// its files, which comes back without a close; that wait tries on the tick
// until one such wait came to nothing, then the next ones give up at once
// until a call gets through after waiting. A stream handed over keeps its
// descriptor until after this line, so it is not waited for.
//
// Invariants (its fields are under the run's lock, run_lock.h):
// - held_ counts the files of the run that are open or being opened, the
//   handles shared from them, the lanes in a batch and the rings being
//   ended, until their descriptors are closed; opening_ counts the opens
//   inside the system now, handed_ the streams handed to the printing thread
//   that it has not taken over (all after the name it measures).
// - releases_ counts closes, failed opens, handles and rings given back; it
//   only grows. taken_ is one past the last stream taken over: streams are
//   taken over in name order.
// - Once rings_given_up_ is set, no lane is taken again, and each is ended
//   as soon as it is not in a batch.
// - printer_waits_ is set exactly while the printing thread sleeps in
//   wait(): only then does a release or a refused open wake it.
// Written and read by every measuring thread, but printer_waits_ and
// outside_may_free_, which the printing thread alone writes (whoever gives
// a descriptor back reads printer_waits_).
//
// The lock is let go before the system opens, reads or closes a file or a
// ring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/checked_mutex.h"
#include "core/file_system.h"
#include "core/schedule/run_lock.h"
#include "core/schedule/sizes.h"

namespace schedule {

class descriptor_gate {
public:
    // `tick`: how long a wait lasts at most before the call is tried again.
    // `held_outside`: the system also holds descriptors for the run beside
    // its files, which come back without a close.
    descriptor_gate(run_lock& lock, std::chrono::milliseconds tick, bool held_outside)
        : lock_(lock), tick_(tick), held_outside_(held_outside) {}

    // start():
    //   Before any open: up to `room` streams may wait, handed over, beside
    //   the threads' files; lanes 0 .. `lanes` - 1 of batches are set up.
    void start(unsigned room, unsigned lanes) EXCLUDES(lock_.m);

    // lane_up(), take_lane(), put_lane():
    //   Whether lane `k` is still set up; its one thread takes it for a
    //   batch (false once the rings are given up) and puts it back after,
    //   through `fs`, which ends it if the rings were given up meanwhile.
    bool lane_up(unsigned k) EXCLUDES(lock_.m);
    bool take_lane(unsigned k) EXCLUDES(lock_.m);
    void put_lane(file_system& fs, unsigned k) EXCLUDES(lock_.m);

    // What one call (an open or a read, with its tries) has seen so far.
    struct wait_state {
        bool waited = false;         // wait() was called for it
        bool read = false;           // a read: releases is taken at the first wait
        std::uint64_t releases = 0;  // releases_ when it was last tried
        unsigned patient_ticks = 0;  // ticks waited for opens alone
        unsigned outside_ticks = 0;  // ticks waited with nothing held to give back
    };

    // open():
    //   One try of the open of `name` through `fs`, for the call `w`. When
    //   the system has no descriptor left (no_descriptor), the rings go.
    open_result open(file_system& fs, const char* name, wait_state& w) EXCLUDES(lock_.m);

    // wait():
    //   In turn (the printing thread, every earlier line done): the last
    //   try of call `w`, by a caller that holds `own` of the run's files,
    //   found no descriptor, handle or memory. Waits as the rule says and
    //   tells whether to try again. For a read, a release between the
    //   failure and the first wait is not told apart from none: it waits a
    //   tick more at most.
    bool wait(file_system& fs, unsigned own, wait_state& w) EXCLUDES(lock_.m);

    // give_up_rings():
    //   A call found no descriptor or memory: every ring not in a batch is
    //   ended now, each other one when its batch is done. Whether any was.
    bool give_up_rings(file_system& fs) EXCLUDES(lock_.m);

    // done():
    //   Call `w` returned other than for want of a descriptor or memory.
    void done(const wait_state& w) EXCLUDES(lock_.m) {
        if (w.waited) got_through();
    }

    // hand_over():
    //   A worker hands a stream it opened to the printing thread. Returns
    //   whether there is room for it: else the worker holds it as its own
    //   file and calls wait_taken() before it opens another.
    bool hand_over() EXCLUDES(lock_.m);

    // wait_taken(), take_over():
    //   Waits until the printing thread has taken over name `i`'s stream;
    //   take_over() is that, in the name's turn.
    void wait_taken(std::size_t i) EXCLUDES(lock_.m);
    void take_over(std::size_t i) EXCLUDES(lock_.m);

    // close():
    //   Closes `file`, opened by open(), and gives its descriptor back.
    void close(file_system& fs, file_id file) EXCLUDES(lock_.m);

    // share(), unshare():
    //   fs.share() and fs.unshare() of a file opened by open(), for a helper
    //   that reads it: a new handle counts as a file held until it is given
    //   back. The file itself, given back by share(), is held once.
    std::optional<file_id> share(file_system& fs, file_id file) EXCLUDES(lock_.m);
    void unshare(file_system& fs, file_id file, file_id shared) EXCLUDES(lock_.m);

private:
    // A call got through after waiting: what is held outside may come back.
    void got_through() EXCLUDES(lock_.m);

    // Something was given back.
    void release() REQUIRES(lock_.m);
    // A wait of the printing thread may end: wakes it if it waits.
    void wake_printer() REQUIRES(lock_.m);

    run_lock& lock_;
    const std::chrono::milliseconds tick_;
    const bool held_outside_;
    enum class lane_state : unsigned char { up, taken, ended };
    unsigned lane_count_ GUARDED_BY(lock_.m) = 0;
    lane_state lane_[max_workers + 1] GUARDED_BY(lock_.m) = {};
    bool rings_given_up_ GUARDED_BY(lock_.m) = false;
    bool outside_may_free_ GUARDED_BY(lock_.m) = true;
    unsigned room_ GUARDED_BY(lock_.m) = 0;
    unsigned handed_ GUARDED_BY(lock_.m) = 0;
    std::size_t taken_ GUARDED_BY(lock_.m) = 0;
    unsigned held_ GUARDED_BY(lock_.m) = 0;
    unsigned opening_ GUARDED_BY(lock_.m) = 0;
    std::uint64_t releases_ GUARDED_BY(lock_.m) = 0;
    bool printer_waits_ GUARDED_BY(lock_.m) = false;
};

}  // namespace schedule
