// One handle for the positioned reads of every helper of a file: the
// Windows program's table behind file_system::share() and unshare(). The
// first helper of a file opens the handle, the others take the same one,
// and the last to give it back has it closed. Under Wine every handle of
// its own costs a helper three requests to the Wine server (its open, its
// Unix descriptor at the first read, its close: 40-60 us each, and the
// server serves one at a time, thread starts among them) and one
// descriptor; shared, a file costs them once. No system calls: the caller
// opens and closes, and brings the lock.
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

    // share():
    //   The handle shared for `file`: opened by `open(file)` (which returns
    //   an std::optional<file_id>) when `file` has none now, else the one
    //   it has; one more user either way. Nothing when the open fails, or
    //   when `capacity` files have one already: then nothing is counted.
    //   The open runs under the lock, so a file is opened once however many
    //   helpers ask at the same time.
    template <class Open>
    std::optional<file_id> share(file_id file, Open&& open) {
        const std::lock_guard<Lock> hold(lock_);
        for (std::size_t k = 0; k < count_; ++k) {
            if (entries_[k].file == file) {
                ++entries_[k].users;
                return entries_[k].shared;
            }
        }
        if (count_ == capacity) return std::nullopt;
        const std::optional<file_id> opened = open(file);
        if (!opened) return std::nullopt;
        entries_[count_++] = {file, *opened, 1};
        return opened;
    }

    // unshare():
    //   One user of the handle shared for `file` fewer. The handle to close
    //   when that was the last (the file has none from then on, and the
    //   next share() opens a new one), else nothing.
    std::optional<file_id> unshare(file_id file) {
        const std::lock_guard<Lock> hold(lock_);
        for (std::size_t k = 0; k < count_; ++k) {
            if (entries_[k].file != file) continue;
            if (--entries_[k].users > 0) return std::nullopt;
            const file_id last = entries_[k].shared;
            entries_[k] = entries_[--count_];
            return last;
        }
        return std::nullopt;
    }

private:
    struct entry {
        file_id file;
        file_id shared;
        unsigned users;
    };
    Lock lock_;
    entry entries_[capacity] = {};  // entries_[0 .. count_): the files shared now
    std::size_t count_ = 0;
};
