// Which handle each helper of a file reads through: the Windows program's
// table behind file_system::share() and unshare(). The helpers of a file
// whose bytes were found in memory share one handle: the first opens it,
// the others take it, and the last to give it back has it closed. Under
// Wine every handle of its own costs a helper three requests to the Wine
// server (its open, its Unix descriptor at the first read, its close:
// 40-60 us each, and the server serves one at a time, thread starts among
// them) and one descriptor; shared, a file costs them once. The helpers of
// a file read from the disk keep handles of their own: the system reads
// ahead for each handle apart, and sharing one, 1 GiB from the disk took
// 360-560 ms in a third of the runs against 310-330 ms. No system calls:
// the caller opens and closes, and brings the lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "core/file_system.h"
#include "core/schedule/sizes.h"

// `Lock` is a mutex (lock(), unlock()). Safe to use from several threads at
// once; every field is read and written under `lock_`.
template <class Lock>
class shared_handles {
public:
    // At most one file in blocks for each thread that takes names, and the
    // calling thread's.
    static constexpr std::size_t capacity = schedule::max_workers + 1;

    // allow():
    //   The bytes of the open `file` seem to be in memory: its helpers are
    //   to share one handle from now on, until forget(). Where `capacity`
    //   files are allowed already, its helpers keep handles of their own.
    void allow(file_id file) {
        const std::lock_guard<Lock> hold(lock_);
        if (find(file) != nullptr || count_ == capacity) return;
        entries_[count_++] = {file, std::nullopt, 0, false};
    }

    // forget():
    //   `file` is closed, or no longer seems to be in memory: its helpers
    //   get handles of their own from now on. The scheduler calls it while
    //   none of them holds the shared one; should one still hold it, the
    //   last to give it back has it closed, as ever.
    void forget(file_id file) {
        const std::lock_guard<Lock> hold(lock_);
        entry* e = find(file);
        if (e == nullptr) return;
        if (e->users > 0) {
            e->forgotten = true;
        } else {
            drop(e);
        }
    }

    // share():
    //   The handle for a helper of `file`: for an allowed file the one its
    //   helpers share, opened by `open_shared(file)` when it has none now;
    //   for any other `open_own(file)`. Each returns an
    //   std::optional<file_id>: nothing when the open failed, and then no
    //   user is counted. The shared open runs under the lock, so a file is
    //   opened once however many helpers ask at the same time.
    template <class OpenShared, class OpenOwn>
    std::optional<file_id> share(file_id file, OpenShared&& open_shared, OpenOwn&& open_own) {
        {
            const std::lock_guard<Lock> hold(lock_);
            if (entry* e = find(file); e != nullptr && !e->forgotten) {
                if (!e->shared) e->shared = open_shared(file);
                if (e->shared) ++e->users;
                return e->shared;
            }
        }
        return open_own(file);
    }

    // unshare():
    //   A helper of `file` gives back `shared`, from share(): the handle to
    //   close now, if any. One of its own is closed at once; the shared one
    //   by the last of its users, after which the next share() opens anew.
    std::optional<file_id> unshare(file_id file, file_id shared) {
        const std::lock_guard<Lock> hold(lock_);
        entry* e = find(file);
        if (e == nullptr || e->shared != shared) return shared;
        if (--e->users > 0) return std::nullopt;
        e->shared.reset();
        if (e->forgotten) drop(e);
        return shared;
    }

private:
    struct entry {
        file_id file;
        std::optional<file_id> shared;  // none until a helper asks
        unsigned users;
        bool forgotten;  // forget() came while it had users: gone with the last
    };
    void drop(entry* e) { *e = entries_[--count_]; }
    entry* find(file_id file) {
        for (std::size_t k = 0; k < count_; ++k) {
            if (entries_[k].file == file) return &entries_[k];
        }
        return nullptr;
    }
    Lock lock_;
    entry entries_[capacity] = {};  // entries_[0 .. count_): the files allowed now
    std::size_t count_ = 0;
};
