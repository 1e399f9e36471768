// The descriptor gate: every open and close of a file of the run goes
// through it, and every wait for the descriptors, handles or memory that a
// call found none of. It owns the count of this run's descriptors held and
// given back, the names that hold one while they cannot give it back yet
// (stuck: a stream handed open to the printing thread for its turn, or a
// name waiting itself), the room for such streams, the one wait, and, when
// descriptors are scarce, the turn of the names at them.
//
// Lock order: m_ is a leaf. It is let go before the system opens, reads or
// closes a file, and no other part's lock is taken under it.
//
// Hands out descriptors. Normally it only counts them; when fewer were free
// at the start than threads would hold, names take them in name order, so
// that no name waits for a descriptor held by a later one, whose file may be
// a stream that waits for this name's line (or a FIFO whose open waits for a
// writer that waits for it).
//
// The one rule, for opens and reads alike: a name waits for a descriptor
// (or memory) only while something this run holds could be given back
// before its own line, as one name after the other would have it. When a
// call of name i finds none, it waits until one of this run's files or
// handles is given back, or a tick (the system's table can free up from
// outside), and tries again. It gives up at once, as one name after the
// other would (where no later file is open yet, and none waits), when every
// other holder is stuck behind i: a later name's stream handed open to the
// printing thread, whose turn comes only after i's line, or a later name
// that waits itself, which waits for this one. An earlier name that waits is not stuck behind i: it gives
// up or goes on first, and gives its descriptor back; a release lets the
// earliest waiting name try first, the later ones once it is done waiting
// (or on the tick). Where the system holds descriptors for the run beside
// its files (held_outside: under Wine, each thread's own and those it
// passes a handle with), they come back without any close of the run's:
// there a name with nothing to wait for tries again on the tick, up to
// wait_patience_ticks, until one such wait has come to nothing in the run
// (then the next ones give up at once, as above), and again once any call
// got its descriptor after waiting. A holder that is
// inside the system's open may be a FIFO that waits for a writer who waits
// for i's line; when only such holders are left, name i waits for them up
// to wait_patience_ticks ticks, then gives up. Reads and opens need the
// same patience, as both can meet such a FIFO. Before an open waits at all,
// it gives up a lane of batches that is not in a batch (its ring holds a
// descriptor): the run's own machinery goes before a name, as one CPU,
// which has no rings, would open it.
//
// Invariants, all under m_:
// - holding_ counts this run's files that are open or being opened, and the
//   handles shared from them; opening_ counts those being opened now.
// - stuck_ holds the names that hold one of them and wait: for their turn
//   (streams handed over, handed_ of them, until the printing thread takes
//   them over) or for a descriptor or memory (at most one per thread); so
//   stuck_.count <= holding_. Streams handed over are at most room_ while
//   their workers go on, and one more for each worker that waits for its
//   stream's turn. waiting_ holds the names whose call (an
//   open or a read) has failed for want of one and is not done: from its
//   first failure until it succeeds or gives up.
// - releases_ counts closes, failed opens and handles given back so far; it
//   only grows.
// - In order (ordered_): free_ is how many of the descriptors free at the
//   start no file of this run holds, and next_ is the lowest name that has
//   not had its turn at them. Names are claimed in order and each claimed
//   name comes here once (to open() or pass()), first thing, so every
//   earlier name has its turn and next_ reaches every name. A stream left
//   to the printing thread comes in its turn, when every earlier name is
//   done; one handed over, open, took its descriptor in its turn and holds
//   it until the printing thread closes it.
// Written and read by every measuring thread, under m_ only; the lanes'
// states are atomic, each taken by its own thread and given up by any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/checked_mutex.h"
#include "core/file_system.h"
#include "core/schedule/sizes.h"

namespace schedule {

class descriptor_gate {
public:
    // `tick`: how long a wait lasts at most before the call is tried again.
    // `held_outside`: the system also holds descriptors for the run beside
    // its files (under Wine each thread's own, and those it takes for a
    // moment to pass a handle on), which come back without a close.
    descriptor_gate(std::chrono::milliseconds tick, bool held_outside) : tick_(tick), held_outside_(held_outside) {}

    // limit():
    //   Before any open: `free` descriptors are free, up to `openers`
    //   threads open files at once, and up to `holders` threads (the
    //   printing thread too) each hold a file of their own. Returns whether
    //   names take them in order; then every name must come to open(). In
    //   order, streams handed over take their descriptors in their turn as
    //   any file does; else up to handed_streams of them may wait beside
    //   each thread's own file, as far as `free` leaves room.
    bool limit(unsigned free, unsigned openers, unsigned holders) EXCLUDES(m_);

    // lanes():
    //   Before any open: lanes 0 .. `count` - 1 of batches are set up, each
    //   with a ring that holds a descriptor.
    void lanes(unsigned count) EXCLUDES(m_);

    // lane_up():
    //   Whether lane `k` is still set up (not given up for a descriptor).
    bool lane_up(unsigned k) const { return k < lane_count_ && lane_[k].load() != lane_state::ended; }

    // take_lane(), put_lane():
    //   The one thread whose lane `k` is takes it for one batch and puts it
    //   back after; take_lane() is false once the lane was given up. A lane
    //   taken cannot be given up.
    bool take_lane(unsigned k);
    void put_lane(unsigned k) { lane_[k].store(lane_state::up); }

    // open():
    //   Opens the file of name `i` through `fs`; no value when it does not
    //   open. When the system has no descriptor left, first gives up a lane
    //   that is not in a batch (fs.end_batches()), if any is left, then waits
    //   as the gate's rule says and tries again, or gives up.
    std::optional<open_result> open(file_system& fs, std::size_t i, const char* name) EXCLUDES(m_);

    // pass():
    //   Name `i` needs no descriptor (its look-up found no such file): in
    //   order, it still has its turn, so that the names after it have theirs.
    void pass(std::size_t i) EXCLUDES(m_);

    // hand_over():
    //   Name `i`, whose file open() opened on a worker, is a stream: it is
    //   left open to the printing thread, and stuck behind every earlier
    //   name until take_over(). Returns whether there is room for it: else
    //   the worker holds it as its own file and calls wait_taken() before
    //   it opens another.
    bool hand_over(std::size_t i) EXCLUDES(m_);

    // wait_taken():
    //   Waits until the printing thread has taken name `i`, handed over,
    //   over.
    void wait_taken(std::size_t i) EXCLUDES(m_);

    // take_over():
    //   On the printing thread: name `i`, handed over, has its turn; it is
    //   read there and closed by close().
    void take_over(std::size_t i) EXCLUDES(m_);

    // close():
    //   Closes `file`, opened by open(), and gives its descriptor back.
    void close(file_system& fs, file_id file) EXCLUDES(m_);

    // share(), unshare():
    //   fs.share() and fs.unshare() of a file opened by open(), for a helper
    //   that reads it: a new handle counts as a file held until it is given
    //   back, so that a read that waits waits for it. The file itself, given
    //   back by share(), is held once.
    std::optional<file_id> share(file_system& fs, file_id file) EXCLUDES(m_);
    void unshare(file_system& fs, file_id file, file_id shared) EXCLUDES(m_);

    // What one call that waits has seen so far.
    struct wait_state {
        bool waited = false;         // the call has failed before: in waiting_
        std::uint64_t releases = 0;  // releases_ when it was last made
        unsigned patient_ticks = 0;  // ticks waited for opens alone
        unsigned outside_ticks = 0;  // ticks waited with nothing held to give back
    };

    // wait_to_read():
    //   A read of name `i`, whose file this run holds, found no descriptor,
    //   handle or memory (read_status::out_of_resources); `w` is what this
    //   read has seen. Waits as the gate's rule says and tells whether to
    //   try again. A release between the first failure and this call is
    //   not told apart from none: the read waits a tick more at most.
    bool wait_to_read(std::size_t i, wait_state& w) EXCLUDES(m_);

    // read_done():
    //   The read of name `i` that `w` is of returned other than
    //   out_of_resources: it no longer waits. Inline, as it is called after
    //   every read and nearly always has nothing to do.
    void read_done(std::size_t i, wait_state& w) EXCLUDES(m_) {
        if (w.waited) read_done_after_waiting(i, w);
    }

private:
    // The one wait: name `i`, holding `own` of this run's descriptors (its
    // file, for a read), found none for a call made when releases_ was
    // w.releases. Waits until a release since then, a change in who is
    // stuck, or a tick. True: try again. False: give up, as nothing held
    // could be given back before i's line.
    bool wait_for_release(checked_lock& lock, std::size_t i, unsigned own, wait_state& w) REQUIRES(m_);

    // The call of name `i` that `w` is of waits no more.
    void stop_waiting(std::size_t i, wait_state& w) REQUIRES(m_);
    void read_done_after_waiting(std::size_t i, wait_state& w) EXCLUDES(m_);

    // How many holders besides the caller's `own` could give one back before
    // name `i`'s line: those not stuck behind it.
    unsigned could_free(std::size_t i, unsigned own) const REQUIRES(m_);

    // Adds or removes name `i` among the stuck ones.
    void stick(std::size_t i) REQUIRES(m_);
    void unstick(std::size_t i) REQUIRES(m_);

    // A shared handle is given back: counted as a close.
    void unshare_count() EXCLUDES(m_);

    // Gives up a lane that is not in a batch, through `fs`; false if none.
    bool give_up_a_lane(file_system& fs);

    const std::chrono::milliseconds tick_;
    const bool held_outside_;
    // Held outside: a wait with nothing of the run to give back still tries
    // on the tick, until one such wait has come to nothing; set again when a
    // call gets its descriptor after waiting.
    bool outside_may_free_ GUARDED_BY(m_) = true;
    // The lanes of batches: set in lanes() before any worker starts; then
    // each moves between up and taken (by its own thread alone) until one
    // thread moves it from up to ended, for good.
    enum class lane_state : unsigned char { up, taken, ended };
    unsigned lane_count_ = 0;
    std::atomic<lane_state> lane_[max_workers + 1] = {};
    checked_mutex m_;
    checked_condition cv_;  // a descriptor given back, a name stuck, or a turn
    bool ordered_ GUARDED_BY(m_) = false;
    unsigned free_ GUARDED_BY(m_) = 0;
    unsigned room_ GUARDED_BY(m_) = 0;
    unsigned handed_ GUARDED_BY(m_) = 0;
    std::size_t next_ GUARDED_BY(m_) = 0;
    unsigned holding_ GUARDED_BY(m_) = 0;
    unsigned opening_ GUARDED_BY(m_) = 0;
    std::uint64_t releases_ GUARDED_BY(m_) = 0;
    // Names: at most one per measuring thread, and the streams handed over
    // within the room.
    struct name_set {
        std::size_t at[max_workers + 1 + handed_streams] = {};
        unsigned count = 0;
        void add(std::size_t i) { at[count++] = i; }
        void remove(std::size_t i);
        unsigned after(std::size_t i) const;  // how many come after name i
        bool any_before(std::size_t i) const;
        bool has(std::size_t i) const;
    };
    name_set stuck_ GUARDED_BY(m_);
    name_set waiting_ GUARDED_BY(m_);
};

}  // namespace schedule
