// The window of results ahead of the printed line: which names are being
// measured, their results until the printing thread takes them (or the mark
// that the printing thread measures a name itself: a stream, unopened or
// handed over open), and the waits around them (of the printing thread for
// the next line, of idle workers for a name or a block job). It owns the
// claim counter, the fixed ring of results, and the condition variables the
// threads sleep on; nothing in it is allocated per file or per name.
//
// Invariants, all under m_:
// - printed_ <= claimed_ <= min(printed_ + results_ahead, names_): the results of
//   names printed_ to claimed_ - 1 are the only ones held, so slot
//   i % results_ahead belongs to name i alone while it is held.
// - ready_[i % results_ahead] is true exactly for the names from printed_ on whose
//   result is recorded in results_[i % results_ahead], or that are left to the
//   printing thread (for_printer_[i % results_ahead], for_printer_count_ of them;
//   opened_[i % results_ahead] is its file when a worker opened it). A name left
//   so is the last one take() takes, and printed_ stays at it until the
//   printing thread asks for the next line.
// - running_ counts the names claimed by workers and not yet finished.
// - While short_, no worker claims a name; the printing thread claims the
//   next name itself when it is unclaimed in its turn.
//
// Who writes and who reads:
// - claimed_ and running_: written by the measuring threads in claim() and
//   finish(); read by every thread.
// - results_, ready_, for_printer_ and opened_: a slot is written by the thread that
//   finished its name (or left it), then read and cleared by the printing
//   thread in take().
// - printed_ and waiting_for_: written by the printing thread in take();
//   read by claim() (the window bound) and finish().
// - idle_ (sleeping workers that take names) and wakes_: written by
//   sleep() and by wake_workers(); read by take() and sleep() to decide
//   whom to wake.
// - short_ and for_good_: written by go_short() (any measuring thread) and
//   end_short() (the printing thread); read by the claims.
//
// Lock order: m_ is a leaf. It is never held while another part's lock is
// taken, nor while a file is opened or read or a line flushed (take()
// lets go of it before it flushes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/checked_mutex.h"
#include "core/file_system.h"
#include "core/measure_files.h"
#include "core/schedule/sizes.h"

namespace schedule {

class result_window {
public:
    result_window(std::size_t names, std::chrono::milliseconds line_group_wait)
        : names_(names), line_group_wait_(line_group_wait) {}

    struct claim_result {
        std::optional<std::size_t> name;  // the name to measure, if any
        std::uint64_t wakes;              // for sleep(), when there is none
        bool leave;                       // short for good: the worker leaves
    };

    // claim():
    //   The next name to measure, when the caller `takes_names`, the window
    //   has room for its result and the run is not short; else no name, and
    //   the count of wake_workers() calls so far.
    claim_result claim(bool takes_names) EXCLUDES(m_);

    // claim_batch():
    //   Up to `most` names in a row from the next one, as far as the window
    //   has room: the first, and how many (0: none).
    std::pair<std::size_t, std::size_t> claim_batch(std::size_t most) EXCLUDES(m_);

    // finish():
    //   Records `results` for the claimed names from `first` on, one each,
    //   and wakes the printing thread if it waits for one of them.
    void finish(std::size_t first, std::span<const file_result> results) EXCLUDES(m_);

    // leave_to_printer():
    //   The claimed name `i` is done for its claimer: the printing thread
    //   measures it in its turn (a stream, read where its line is printed),
    //   opening it, or reading `opened` when the claimer opened it.
    void leave_to_printer(std::size_t i, std::optional<open_result> opened = std::nullopt) EXCLUDES(m_);

    // go_short(), end_short():
    //   A call found no descriptor or memory: until end_short() no worker
    //   claims a name, and the printing thread claims each name itself in
    //   its turn; `for_good` (the threads hold descriptors of their own),
    //   end_short() does nothing and the workers leave.
    void go_short(bool for_good) EXCLUDES(m_);
    void end_short() EXCLUDES(m_);
    bool is_short() EXCLUDES(m_) {
        const checked_lock lock(m_);
        return short_;
    }

    // The last name take() took when it is the printing thread's to
    // measure: left to it (`opened` when its claimer opened it), or, the
    // run short, claimed by it (`unclaimed`: not looked up yet).
    struct printers_name {
        bool any = false;
        bool unclaimed = false;
        std::optional<open_result> opened;
    };

    // take():
    //   On the printing thread: waits for the result of name `i`, the next
    //   to print, and takes it into got[0], with the results of the names
    //   after it that are ready too, as many as `got` holds, up to and with
    //   the first name that is the printing thread's to measure; frees their
    //   slots and returns how many it took. Sets `mine` when the last one
    //   taken is such a name (its got entry means nothing). Flushes `out`
    //   before a long wait.
    std::size_t take(std::size_t i, line_writer& out, std::span<file_result> got, printers_name& mine) EXCLUDES(m_);

    // sleep():
    //   A worker that found no name to claim and no block to help with
    //   waits until a name can be claimed (if it `takes_names`),
    //   wake_workers() has been called since claim() returned `seen`, or
    //   every name is done. Returns false in the last case: the worker has
    //   nothing left to do.
    bool sleep(std::uint64_t seen, bool takes_names) EXCLUDES(m_);

    // wake_workers():
    //   Wakes every sleeping worker: a block job has been posted.
    void wake_workers() EXCLUDES(m_);

    // all_claimed():
    //   Whether every name has been claimed: the end of the run, where a
    //   worker that finishes finds no name left.
    bool all_claimed() EXCLUDES(m_) {
        const checked_lock lock(m_);
        return claimed_ == names_;
    }

private:
    bool claimable() const REQUIRES(m_) { return !short_ && claimed_ < names_ && claimed_ < printed_ + results_ahead; }
    // The printing thread claims the next name itself.
    std::size_t claim_itself(printers_name& mine) REQUIRES(m_);
    // Name `i`, unclaimed, is the printing thread's to claim.
    bool claims_itself(std::size_t i) const REQUIRES(m_) { return short_ && claimed_ == i && i < names_; }
    bool done() const REQUIRES(m_) { return claimed_ == names_ && running_ == 0; }

    static constexpr std::size_t no_line = static_cast<std::size_t>(-1);

    const std::size_t names_;
    const std::chrono::milliseconds line_group_wait_;
    checked_mutex m_;
    checked_condition work_cv_;                         // idle workers: a name, a block job, the end
    checked_condition line_cv_;                         // the printing thread: the line it waits for
    std::size_t claimed_ GUARDED_BY(m_) = 0;            // names claimed so far
    std::size_t printed_ GUARDED_BY(m_) = 0;            // lines taken for printing
    std::size_t running_ GUARDED_BY(m_) = 0;            // names claimed, not finished
    std::size_t waiting_for_ GUARDED_BY(m_) = no_line;  // the printer's wait
    unsigned idle_ GUARDED_BY(m_) = 0;                  // name workers in sleep()
    std::uint64_t wakes_ GUARDED_BY(m_) = 0;            // wake_workers() calls
    std::size_t for_printer_count_ GUARDED_BY(m_) = 0;  // names left ready for it
    bool short_ GUARDED_BY(m_) = false;                 // go_short() until end_short()
    bool for_good_ GUARDED_BY(m_) = false;              // and end_short() does nothing
    file_result results_[results_ahead] GUARDED_BY(m_);
    bool ready_[results_ahead] GUARDED_BY(m_) = {};
    bool for_printer_[results_ahead] GUARDED_BY(m_) = {};
    std::optional<open_result> opened_[results_ahead] GUARDED_BY(m_);
};

}  // namespace schedule
