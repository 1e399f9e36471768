// The descriptor gate: every open and close of a file of the run goes
// through it. It owns the count of this run's descriptors held and given
// back, the names that hold one while they wait for their turn (parked),
// and, when descriptors are scarce, the turn of the names at them.
//
// Lock order: m_ is a leaf. It is let go before the system opens or closes
// a file, and no other part's lock is taken under it.
//
// Hands out descriptors. Normally it only counts them; when fewer were free
// at the start than threads would hold, names take them in name order, so
// that no name waits for a descriptor held by a later one, whose file may be
// a stream that waits for this name's line (or a FIFO whose open waits for a
// writer that waits for it).
//
// The rule it keeps: a name never waits for a descriptor that only a later
// name, which cannot finish before it, could give back. A parked name j
// waits until every line before j is taken, so it cannot finish before any
// name i < j. When the system has no descriptor for name i and every
// descriptor this run holds belongs to a parked name after i, the open of i
// fails at once, as it would one name after the other (where no later file
// is open yet). Otherwise it waits until one of this run's files is given
// back, and tries again; it also tries again every retry_after, as the
// system's table can free up from outside the program.
//
// Invariants, all under m_:
// - holding_ counts this run's files that are open or being opened, and the
//   handles shared from them.
// - parked_[0 .. parked_count_) are the names that hold one of them and
//   wait for their turn, each once; so parked_count_ <= holding_.
// - releases_ counts closes, failed opens and handles given back so far; it
//   only grows.
// - In order (ordered_): free_ is how many of the descriptors free at the
//   start no file of this run holds, and next_ is the lowest name that has
//   not had its turn at them. Names are claimed in order and each claimed
//   name comes here once (to open() or pass()), first thing, so every
//   earlier name has its turn and next_ reaches every name. A stream left
//   to the printing thread comes in its turn, when every earlier name is
//   done.
// Written and read by every measuring thread, under m_ only.
#pragma once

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
    // limit():
    //   Before any open: `free` descriptors are free, and up to `openers`
    //   threads open files at once. Returns whether names take them in
    //   order; then every name must come to open().
    bool limit(unsigned free, unsigned openers) EXCLUDES(m_);

    // open():
    //   Opens the file of name `i` through `fs`; no value when it does not
    //   open. When the system has no descriptor left, waits until one of
    //   this run's is given back, or retry_after, and tries again; when every
    //   one held belongs to a name parked after `i` and none was given back
    //   since the attempt began, the failure is final.
    std::optional<open_result> open(file_system& fs, std::size_t i, const char* name) EXCLUDES(m_);

    // pass():
    //   Name `i` needs no descriptor (its look-up found no such file): in
    //   order, it still has its turn, so that the names after it have theirs.
    void pass(std::size_t i) EXCLUDES(m_);

    // park():
    //   Name `i`, whose file open() opened, waits for its turn holding it.
    //   At most one name per measuring thread is parked at once.
    void park(std::size_t i) EXCLUDES(m_);

    // unpark():
    //   Name `i`, parked, has its turn.
    void unpark(std::size_t i) EXCLUDES(m_);

    // close():
    //   Closes `file`, opened by open(), and gives its descriptor back.
    void close(file_system& fs, file_id file) EXCLUDES(m_);

    // share(), unshare():
    //   fs.share() and fs.unshare() of a file opened by open(), for a helper
    //   that reads it: a new handle counts as a file held until it is given
    //   back, so that a read waiting in wait_to_read() waits for it.
    std::optional<file_id> share(file_system& fs, file_id file) EXCLUDES(m_);
    void unshare(file_system& fs, file_id file, file_id shared) EXCLUDES(m_);

    // What one read that waits for a descriptor has seen so far.
    struct read_wait {
        unsigned tries = 0;
        std::uint64_t releases = 0;  // releases_ at the last try
        std::chrono::steady_clock::time_point since{};
    };

    // wait_to_read():
    //   A read of a file this run holds failed for want of a descriptor
    //   (read_status::no_descriptor); `w` is what this read has seen. Waits
    //   until another of this run's files or handles is given back, or
    //   read_retry_after has passed (the system's table may free up from
    //   outside), and says whether to try again. Not when no other file or
    //   handle of this run is held and none was given back since the last
    //   try, as then nothing the run holds can free one; nor once the read
    //   has waited read_patience in all, as every other file held may be
    //   waiting too.
    bool wait_to_read(read_wait& w) EXCLUDES(m_);

    static constexpr std::chrono::milliseconds read_retry_after{10};
    static constexpr std::chrono::seconds read_patience{10};

private:
    // A shared handle is given back: counted as a close.
    void unshare_count() EXCLUDES(m_);

    // How many parked names come after name `i`.
    unsigned parked_after(std::size_t i) const REQUIRES(m_);

    checked_mutex m_;
    checked_condition cv_;  // a descriptor given back, or a name's turn
    bool ordered_ GUARDED_BY(m_) = false;
    unsigned free_ GUARDED_BY(m_) = 0;
    std::size_t next_ GUARDED_BY(m_) = 0;
    unsigned holding_ GUARDED_BY(m_) = 0;
    std::uint64_t releases_ GUARDED_BY(m_) = 0;
    std::size_t parked_[max_workers + 1] GUARDED_BY(m_) = {};
    unsigned parked_count_ GUARDED_BY(m_) = 0;
};

}  // namespace schedule
