// A split file's blocks: the block job that hands out the blocks of one
// large regular file to its owner and the workers that help it. A job owns
// its block counter, its failure flag, the counts its helpers give back and
// the bytes they could not read, which its owner reads. It is posted for
// idle workers in the result window. It reads no file: the scheduler does.
//
// Lock order: the run's lock (run_lock.h), then a job's own m_ (a worker
// joins a job under the run's lock); nothing is taken under m_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/checked_mutex.h"
#include "core/file_system.h"
#include "core/schedule/sizes.h"

namespace schedule {

// The blocks of one large file, shared by the thread that opened it (its
// owner) and the workers that help it. Its life: the owner start()s it and
// posts it in the result window; helpers join() it there, count blocks and
// leave(); the owner withdraws it, then collect() waits for the helpers and
// takes their counts. Only then may the owner start() it again.
class block_job {
public:
    // Set by the owner in start(), before the job is posted, and read by
    // helpers only after they found it posted: the run's lock orders the
    // two, so they need no lock of their own.
    std::size_t index = 0;  // position of the file among the names
    file_id file = 0;
    std::uint64_t end = 0;    // blocks cover the bytes up to here
    std::uint64_t block = 1;  // bytes per block
    // Taken by the owner and every helper without a lock: fetch_add hands
    // each block to one thread alone, and a failed read stops them all.
    std::atomic<std::uint64_t> next{0};  // offset of the next block to hand out
    std::atomic<bool> failed{false};
    // Set by the owner in start(), as index and the others.
    bool in_memory = false;  // the bytes were in memory when it started

    // start():
    //   Up to `helpers` join it beside the owner.
    void start(std::size_t i, file_id f, std::uint64_t from, std::uint64_t to, std::uint64_t block_bytes,
               bool bytes_in_memory, unsigned helpers) EXCLUDES(m_);

    bool has_blocks_left() const { return !failed.load() && next.load() < end; }

    // join():
    //   Counts the caller as a helper, unless the job has as many as it
    //   takes; called only while the job is posted. True if it joined.
    bool join() EXCLUDES(m_);

    // leave():
    //   A helper is done: adds its `counted` bytes and their counts `freq`.
    void leave(const std::uint64_t (&freq)[256], std::uint64_t counted) EXCLUDES(m_);

    // wait_for_helpers():
    //   The owner, with helpers started for the job that have nothing else
    //   to do, after it posted the job: waits until every block is handed
    //   out, a read failed, or a helper gave blocks back (then the owner
    //   reads the rest beside those that stay); a helper that leaves wakes
    //   it. When no helper has joined within `first_join`, it waits no
    //   more, as a thread started may never run (Wine ends one that it has
    //   no descriptor for): the owner then counts the blocks itself.
    void wait_for_helpers(std::chrono::milliseconds first_join) EXCLUDES(m_);

    // collect():
    //   The owner, after the job is withdrawn: waits until every helper has
    //   left, then adds their counts to `freq` and `total`.
    void collect(std::uint64_t (&freq)[256], std::uint64_t& total) EXCLUDES(m_);

    // give_back():
    //   A helper, before it leaves: it could not read the bytes from `from`
    //   up to `to` (of a block it took; none when `from` is `to`), as it had
    //   no handle of its own or no descriptor for its read. The owner reads
    //   them through its own. No helper joins the job from then on, as the
    //   next would most likely run short too; so each helper in the job at
    //   that time gives back at most once, and the ranges fit in back_.
    void give_back(std::uint64_t from, std::uint64_t to) EXCLUDES(m_);

    // take_back():
    //   The owner, after collect(): a range given back, into `from` and
    //   `to`, and false when none is left.
    bool take_back(std::uint64_t& from, std::uint64_t& to) EXCLUDES(m_);

private:
    struct range {
        std::uint64_t from, to;
    };

    checked_mutex m_;
    checked_condition done_;  // the owner: a helper joined or left
    unsigned helpers_ GUARDED_BY(m_) = 0;
    bool joined_ GUARDED_BY(m_) = false;  // a helper has joined since start()
    unsigned max_helpers_ GUARDED_BY(m_) = 0;
    std::uint64_t helped_total_ GUARDED_BY(m_) = 0;
    std::uint64_t helped_[256] GUARDED_BY(m_) = {};
    range back_[max_workers] GUARDED_BY(m_) = {};  // back_[0 .. given_back_): given back
    unsigned given_back_ GUARDED_BY(m_) = 0;
};

}  // namespace schedule
