// The window of results ahead of the printed line: which names are being
// measured, their results until the printing thread takes them (or the mark
// that the printing thread measures a name itself: a stream, unopened or
// handed over open), the block jobs posted for idle workers, and what each
// thread does next: the printing thread its next line, a worker a name, a
// job to help with, or the end. It owns the claim counter, the fixed ring of
// results and the list of posted jobs; nothing in it is allocated per file
// or per name. Its fields are under the run's lock (run_lock.h).
//
// Invariants:
// - printed_ <= claimed_ <= min(printed_ + results_ahead, names_): the
//   results of names printed_ to claimed_ - 1 are the only ones held, so
//   slot i % results_ahead belongs to name i alone while it is held.
// - ready_[slot] is true exactly for the names from printed_ on whose result
//   is in results_[slot], or that are given to the printing thread
//   (to_printer_[slot]; opened_[slot] is the file when its worker opened
//   it). A name given so is the last one take() takes, and printed_ stays
//   at it until the printing thread asks for the next line.
// - running_ counts the names claimed by workers and not yet finished.
// - Worker k takes names when k <= takers_: none while the calling thread
//   measures alone, the plan's first workers, every worker once widened.
// - While short_, no worker claims a name; the printing thread claims the
//   next name itself when it is unclaimed in its turn. Where the threads
//   hold descriptors of their own (short_for_good_, set for the run),
//   short_ stays once set, and the workers leave.
// - posted_[0 .. posted_count_) are the block jobs posted now, each once; a
//   job is joined only here, so once withdraw() has returned no helper can
//   join it.
//
// Who writes and who reads:
// - claimed_ and running_: the measuring threads, in next(), claim_batch()
//   and finish(); read by every thread.
// - results_, ready_, to_printer_ and opened_: a slot is written by the
//   thread that finished its name (or gave it), then read and cleared by the
//   printing thread in take().
// - printed_ and waiting_for_: the printing thread, in take(); read by the
//   claims (the window's bound), finish() and to_printer() (whom to wake).
// - idle_ (name takers asleep in next()): the sleepers; read by take(),
//   which wakes them only when a group of the window is free.
// - takers_: start() before any worker starts, then widen() once.
// - short_: go_short() (any measuring thread) and end_short() (the printing
//   thread); read by the claims.
// - posted_: the jobs' owners, in post() and withdraw(); read by next().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "core/checked_mutex.h"
#include "core/file_system.h"
#include "core/measure_files.h"
#include "core/schedule/block_job.h"
#include "core/schedule/run_lock.h"
#include "core/schedule/sizes.h"

namespace schedule {

class result_window {
public:
    // `short_for_good`: the threads hold descriptors of their own, so a
    // shortage ends the workers (go_short()).
    result_window(run_lock& lock, std::size_t names, std::chrono::milliseconds line_group_wait, bool short_for_good)
        : lock_(lock), names_(names), line_group_wait_(line_group_wait), short_for_good_(short_for_good) {}

    // start():
    //   Before any worker starts: workers 1 to `takers` take names.
    void start(unsigned takers) EXCLUDES(lock_.m);

    // What a worker does next.
    struct work {
        enum class what : unsigned char { names, job, leave, end } what;
        std::size_t first = 0;  // names: the first claimed
        std::size_t count = 0;  // names: how many in a row
        block_job* job = nullptr;
    };

    // next():
    //   For worker `worker`: `leave` first when the run is short for good;
    //   else up to `most` names in a row from the next one,
    //   when it takes names, the window has room and the run is not short;
    //   else a posted job it joined (of a file in memory only, unless it
    //   `reads_from_disk` or takes names); else `end` once every name is
    //   done. Sleeps until one of
    //   them comes. First, in the same hold of the lock, finishes the
    //   `finished` names from `first` on, as finish() does.
    work next(unsigned worker, std::size_t most, bool reads_from_disk, std::span<const file_result> finished = {},
              std::size_t first = 0) EXCLUDES(lock_.m);

    // claim_batch():
    //   The calling thread, alone: up to `most` names in a row from the next
    //   one, as far as the window has room: the first, and how many (0:
    //   none).
    std::pair<std::size_t, std::size_t> claim_batch(std::size_t most) EXCLUDES(lock_.m);

    // finish():
    //   Records `results` for the claimed names from `first` on, one each,
    //   and wakes the printing thread if it waits for one of them.
    void finish(std::size_t first, std::span<const file_result> results) EXCLUDES(lock_.m);

    // to_printer():
    //   The claimed name `i` is done for its claimer: the printing thread
    //   measures it in its turn (a stream, read where its line is printed),
    //   opening it, or reading `opened` when the claimer opened it.
    void to_printer(std::size_t i, std::optional<open_result> opened = std::nullopt) EXCLUDES(lock_.m);

    // go_short(), end_short():
    //   A call found no descriptor or memory: until end_short() no worker
    //   claims a name, and the printing thread claims each name itself in
    //   its turn; short for good (the threads hold descriptors of their
    //   own), end_short() does nothing and the workers leave.
    void go_short() EXCLUDES(lock_.m);
    void end_short() EXCLUDES(lock_.m);
    bool is_short() EXCLUDES(lock_.m) {
        const checked_lock lock(lock_.m);
        return short_;
    }

    // widen():
    //   A file in memory was found: every worker takes names from now on,
    //   but where the calling thread measures alone. Whether this call
    //   widened.
    bool widen() EXCLUDES(lock_.m);
    bool widened() EXCLUDES(lock_.m) {
        const checked_lock lock(lock_.m);
        return takers_ >= max_workers;
    }

    // post(), withdraw():
    //   A job's owner offers its blocks to idle workers (waking them), and
    //   takes the offer back.
    void post(block_job& job) EXCLUDES(lock_.m);
    void withdraw(block_job& job) EXCLUDES(lock_.m);

    // Whether the last name take() took is the printing thread's to measure
    // (`here`): given to it by its claimer (`opened` when the claimer opened
    // it), or, the run short, claimed by it (`unclaimed`: not looked up yet).
    struct name_for_printer {
        bool here = false;
        bool unclaimed = false;
        std::optional<open_result> opened;
    };

    // take():
    //   On the printing thread: waits for the result of name `i`, the next
    //   to print, and takes it into got[0], with the results of the names
    //   after it that are ready too, as many as `got` holds, up to and with
    //   the first name that is the printing thread's to measure; frees their
    //   slots and returns how many it took. Sets `own.here` when the last
    //   one taken is such a name (its got entry means nothing). Flushes `out`
    //   before a long wait.
    std::size_t take(std::size_t i, line_writer& out, std::span<file_result> got, name_for_printer& own)
        EXCLUDES(lock_.m);

    // all_claimed():
    //   Whether every name has been claimed: the end of the run, where a
    //   worker that finishes finds no name left.
    bool all_claimed() EXCLUDES(lock_.m) {
        const checked_lock lock(lock_.m);
        return claimed_ == names_;
    }

private:
    bool claimable() const REQUIRES(lock_.m) {
        return !short_ && claimed_ < names_ && claimed_ < printed_ + results_ahead;
    }
    // Whom finished names wake: the printing thread when it waits for one of
    // them, every worker when they were the last.
    struct wakes {
        bool printer = false;
        bool workers = false;
    };
    // Records results as finish() does; notify() after the lock is let go.
    wakes record(std::size_t first, std::span<const file_result> results) REQUIRES(lock_.m);
    void notify(wakes w);
    // Claims up to `most` names in a row: the first, and how many.
    std::pair<std::size_t, std::size_t> claim(std::size_t most) REQUIRES(lock_.m);
    // The printing thread claims the next name itself.
    std::size_t claim_itself(name_for_printer& own) REQUIRES(lock_.m);
    // Name `i`, unclaimed, is the printing thread's to claim.
    bool claims_itself(std::size_t i) const REQUIRES(lock_.m) { return short_ && claimed_ == i && i < names_; }
    bool done() const REQUIRES(lock_.m) { return claimed_ == names_ && running_ == 0; }
    // Some name ahead of the printed line is given to the printing thread.
    bool any_to_printer() const REQUIRES(lock_.m) {
        return std::find(std::begin(to_printer_), std::end(to_printer_), true) != std::end(to_printer_);
    }
    // Of the posted jobs with blocks left and room for a helper (only those
    // of files in memory unless `any_file`), the one whose file comes first
    // among the names, joined by the caller; nullptr when there is none.
    block_job* join_first(bool any_file) REQUIRES(lock_.m);

    static constexpr std::size_t no_line = static_cast<std::size_t>(-1);

    run_lock& lock_;
    const std::size_t names_;
    const std::chrono::milliseconds line_group_wait_;
    const bool short_for_good_;
    std::size_t claimed_ GUARDED_BY(lock_.m) = 0;            // names claimed so far
    std::size_t printed_ GUARDED_BY(lock_.m) = 0;            // lines taken for printing
    std::size_t running_ GUARDED_BY(lock_.m) = 0;            // names claimed, not finished
    std::size_t waiting_for_ GUARDED_BY(lock_.m) = no_line;  // the printer's wait
    unsigned idle_ GUARDED_BY(lock_.m) = 0;                  // name takers asleep
    unsigned takers_ GUARDED_BY(lock_.m) = 0;                // workers 1 .. takers_ take names
    bool short_ GUARDED_BY(lock_.m) = false;                 // go_short() until end_short()
    file_result results_[results_ahead] GUARDED_BY(lock_.m);
    bool ready_[results_ahead] GUARDED_BY(lock_.m) = {};
    bool to_printer_[results_ahead] GUARDED_BY(lock_.m) = {};
    std::optional<open_result> opened_[results_ahead] GUARDED_BY(lock_.m);
    block_job* posted_[max_workers + 1] GUARDED_BY(lock_.m) = {};
    unsigned posted_count_ GUARDED_BY(lock_.m) = 0;
};

}  // namespace schedule
