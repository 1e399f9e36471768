// The file system the tests of the scheduler's parts measure with, held in
// memory: files with short reads, read errors, sizes that grow or shrink
// while read, descriptors that run out, batches that fail and files that
// block until told, all without a real disk. Owns the fake files
// (fake_file) and the counts a test asks of a run (fake_files): opens,
// closes, refusals, rings set up and ended, threads that opened.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/file_system.h"
#include "core/schedule/sizes.h"

struct fake_file {
    enum class kind { regular, stream, directory };
    std::string bytes{};
    kind type = kind::regular;
    // Every read returns at most this many bytes.
    std::size_t max_read = std::numeric_limits<std::size_t>::max();
    // A read that reaches this offset fails (bytes before it are delivered).
    std::optional<std::uint64_t> fail_at{};
    // The size the file has when it is asked, if not its length: smaller for a
    // file that grows while it is read, larger for one that shrinks.
    std::optional<std::uint64_t> size_asked{};
    // The name opens this other file instead, as /dev/stdin and
    // /proc/self/fd/0 lead to one pipe. A stream's bytes are read once,
    // whichever name reads them.
    std::string same_as{};
    // Called in open() before a descriptor is taken, and once it is held.
    std::function<void()> before_open{};
    std::function<void()> holding_descriptor{};
    // Called before every read of the file.
    std::function<void()> before_read{};
    // What in_memory() says of it.
    bool in_memory = false;
    // A batch that holds it fails for it, as an io_uring chain that was
    // cancelled or read short.
    bool batch_fails = false;
    // share() has no handle for it, as ReOpenFile that fails.
    bool share_fails = false;
    // Each handle shared from it reads this many times, then has no
    // descriptor (read_status::out_of_resources), as a handle under Wine whose
    // Unix descriptor cannot be passed.
    std::optional<unsigned> shared_reads{};
    // Asked before each read through the file's own handle: true when the
    // read has no descriptor now.
    std::function<bool()> no_descriptor{};
    // What a look-up of the name says, if not what it is: a regular file
    // that opens as a stream was replaced between the two.
    std::optional<name_kind> looks_like{};
    // Its first this many opens are refused for want of a descriptor, as the
    // system's table that is full (ENFILE).
    unsigned refused_opens = 0;
};

// A file system in memory. The files must not change while it is in use;
// every function may be called from any thread.
class fake_files final : public file_system {
public:
    std::map<std::string, fake_file> files;
    // May be changed while a run goes on, as the system's table frees up.
    std::atomic<unsigned> descriptor_limit{std::numeric_limits<unsigned>::max()};
    // What free_descriptors() says, if not what the limit leaves.
    std::optional<unsigned> reported_free{};
    // An open of a missing name holds its descriptor until an open has been
    // refused for want of one (or a second has passed).
    bool missing_holds_until_refusal = false;
    std::atomic<unsigned> open_now{0};
    std::atomic<int> shared_now{0};
    // How many lanes of batches prepare_batches() may set up, and did.
    unsigned batch_lanes = 0;
    unsigned lanes_ready = 0;
    // Each lane set up holds one of the descriptors under descriptor_limit
    // until end_batches(), as an io_uring ring does.
    bool lanes_hold_descriptors = false;
    std::atomic<unsigned> lanes_ended{0};
    std::atomic<unsigned> read_in_batches{0};
    std::atomic<unsigned> refusals{0};
    // A plain open waits, up to 5 s, until a file was read in a batch: the
    // threads without a lane could otherwise take every name before one
    // with a lane runs, on a loaded machine.
    bool opens_wait_for_a_batch = false;
    // Every look-up fails as with an error that says nothing (EIO): each
    // name is then opened.
    bool look_ups_fail = false;
    // Called with the buffer of every plain and positioned read, before the
    // bytes go into it.
    std::function<void(const unsigned char* buffer, std::size_t n)> read_into{};
    // share() gives back the file itself, as on Linux, where positioned
    // reads of one descriptor run side by side; counted in shared_self.
    bool share_is_self = false;
    std::atomic<unsigned> shared_self{0};

    name_kind look_up(const char* name) override {
        {
            const std::lock_guard lock(m_);
            ++look_ups_[name];
        }
        return kind_of(name);
    }

    open_result open(const char* name) override {
        const auto it = files.find(name);
        fake_file* f = it == files.end() ? nullptr : &it->second;
        if (f != nullptr && f->before_open) f->before_open();
        {
            std::unique_lock lock(m_);
            if (opens_wait_for_a_batch) {
                batch_read_.wait_for(lock, std::chrono::seconds(5), [&] { return read_in_batches.load() > 0; });
            }
            ++opens_[name];
        }
        if (f != nullptr && f->refused_opens > 0) {
            bool refuse;
            {
                const std::lock_guard lock(m_);
                refuse = refused_so_far_[name] < f->refused_opens;
                if (refuse) {
                    ++refused_so_far_[name];
                    ++refusals;
                }
            }
            if (refuse) {
                refused_.notify_all();
                return {open_status::no_descriptor, 0, false, 0};
            }
        }
        unsigned now = open_now.load();
        do {
            if (now + rings_held_.load() >= descriptor_limit) {
                {
                    const std::lock_guard lock(m_);
                    ++refusals;
                }
                refused_.notify_all();
                return {open_status::no_descriptor, 0, false, 0};
            }
        } while (!open_now.compare_exchange_weak(now, now + 1));
        if (f == nullptr) {
            // As the system does, a descriptor is taken before the name is
            // looked up, and given back when it is not found.
            if (missing_holds_until_refusal) {
                std::unique_lock lock(m_);
                const unsigned seen = refusals.load();
                ++missing_holding_;
                holding_cv_.notify_all();
                refused_.wait_for(lock, std::chrono::seconds(1), [&] { return refusals.load() != seen; });
                --missing_holding_;
            } else {
                std::this_thread::yield();
            }
            --open_now;
            return {open_status::failed, 0, false, 0};
        }
        if (f->holding_descriptor) f->holding_descriptor();
        if (!f->same_as.empty()) f = &files.at(f->same_as);
        const std::lock_guard lock(m_);
        opened_by_[name] = std::this_thread::get_id();
        handles_.push_back({f, name, 0, false});
        opening_threads_.insert(std::this_thread::get_id());
        // A stream a worker opens it hands over, open, to the printing thread.
        if (f->type != fake_file::kind::stream) {
            peak_per_thread_ = std::max(peak_per_thread_, ++open_by_thread_[std::this_thread::get_id()]);
        }
        const bool regular = f->type == fake_file::kind::regular;
        return {open_status::opened, static_cast<file_id>(handles_.size() - 1), f->type == fake_file::kind::stream,
                regular ? f->size_asked.value_or(f->bytes.size()) : 0};
    }

    // How many reads were refused for want of a descriptor.
    std::atomic<unsigned> reads_refused{0};

    read_result read(file_id file, unsigned char* buffer, std::size_t n) override {
        handle& h = handle_of(file);
        if (h.file->before_read) h.file->before_read();
        if (read_into) read_into(buffer, n);
        if (refused(h)) return {read_status::out_of_resources, 0};
        if (h.file->type == fake_file::kind::directory) return {read_status::not_a_file, 0};
        if (h.file->type == fake_file::kind::stream) {
            const std::lock_guard lock(m_);
            const read_result r = read_from(*h.file, stream_position_[h.file], buffer, n);
            stream_position_[h.file] += r.bytes;
            return r;
        }
        const read_result r = read_from(*h.file, h.position, buffer, n);
        h.position += r.bytes;
        return r;
    }

    read_result read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) override {
        handle& h = handle_of(file);
        const fake_file& f = *h.file;
        if (refused(h)) return {read_status::out_of_resources, 0};
        {
            const std::lock_guard lock(m_);
            const int now = ++reading_[&f];
            peak_reading_[&f] = std::max(peak_reading_[&f], now);
            if (offset < f.bytes.size()) block_readers_[&f].insert(std::this_thread::get_id());
        }
        if (f.before_read) f.before_read();
        if (read_into) read_into(buffer, n);
        EXPECT_EQ(f.type, fake_file::kind::regular) << "positioned read on a file of no size";
        const read_result r = read_from(f, offset, buffer, n);
        const std::lock_guard lock(m_);
        --reading_[&f];
        return r;
    }

    // A handle of its own for each helper, as on Windows.
    std::optional<file_id> share(file_id file) override {
        const std::lock_guard lock(m_);
        const handle h = handles_.at(static_cast<std::size_t>(file));
        if (h.file->share_fails) return std::nullopt;
        if (share_is_self) {
            ++shared_self;
            return file;
        }
        handles_.push_back({h.file, h.name + " (shared)", 0, true});
        ++shared_now;
        return static_cast<file_id>(handles_.size() - 1);
    }

    void unshare(file_id file, file_id shared) override {
        EXPECT_NE(file, shared);
        --shared_now;
    }

    // Whether in_memory() has said yes in this run.
    std::atomic<bool> said_in_memory{false};

    bool in_memory(file_id file, std::uint64_t) override {
        const bool yes = handle_of(file).file->in_memory;
        if (yes) said_in_memory = true;
        return yes;
    }

    unsigned prepare_batches(unsigned want) override {
        lanes_ready = std::min(want, batch_lanes);
        const std::lock_guard lock(m_);
        lanes_ended_.clear();
        rings_held_ = lanes_hold_descriptors ? lanes_ready : 0;
        return lanes_ready;
    }

    void end_batches(unsigned lane) override {
        EXPECT_LT(lane, lanes_ready);
        const std::lock_guard lock(m_);
        EXPECT_TRUE(lanes_ended_.insert(lane).second) << "lane " << lane << " ended twice";
        EXPECT_EQ(lanes_in_use_.count(lane), 0u) << "lane " << lane << " ended in a batch";
        ++lanes_ended;
        if (lanes_hold_descriptors) --rings_held_;
    }

    void read_small_files(unsigned lane, std::span<small_file> batch, unsigned char* buffer,
                          std::size_t slice) override {
        EXPECT_LT(lane, lanes_ready);
        EXPECT_LE(batch.size(), schedule::batch_files);
        {
            const std::lock_guard lock(m_);
            EXPECT_TRUE(lanes_in_use_.insert(lane).second) << "two threads on lane " << lane;
            EXPECT_EQ(lanes_ended_.count(lane), 0u) << "lane " << lane << " used after it ended";
        }
        for (std::size_t k = 0; k < batch.size(); ++k) {
            small_file& f = batch[k];
            f.whole = false;
            f.kind = look_up(f.name);
            const auto it = files.find(f.name);
            if (it == files.end()) continue;
            const fake_file* file = &it->second;
            if (!file->same_as.empty()) file = &files.at(file->same_as);
            if (file->type != fake_file::kind::regular || file->bytes.size() > slice || file->batch_fails) continue;
            if (file->fail_at && *file->fail_at <= file->bytes.size()) continue;
            std::copy(file->bytes.begin(), file->bytes.end(), buffer + k * slice);
            f.whole = true;
            f.bytes = file->bytes.size();
            ++read_in_batches;
        }
        {
            const std::lock_guard lock(m_);
            lanes_in_use_.erase(lane);
        }
        batch_read_.notify_all();
    }

    void close(file_id file) override {
        const std::lock_guard lock(m_);
        const handle& h = handles_.at(static_cast<std::size_t>(file));
        if (h.file->type != fake_file::kind::stream) --open_by_thread_[std::this_thread::get_id()];
        ++closes_[h.name];
        --open_now;
    }

    unsigned free_descriptors(unsigned at_most) override {
        const unsigned now = open_now.load() + rings_held_.load();
        const unsigned left = descriptor_limit > now ? descriptor_limit - now : 0;
        return std::min(at_most, reported_free.value_or(left));
    }

    // Every stream back to its first byte, and no thread seen opening, for
    // the next run.
    void new_run() {
        const std::lock_guard lock(m_);
        stream_position_.clear();
        opening_threads_.clear();
        rings_held_ = 0;
        refused_so_far_.clear();
        look_ups_.clear();
        opens_.clear();
        said_in_memory = false;
    }

    // How many times `name` has been looked up, and opened (or tried).
    unsigned look_ups(const std::string& name) {
        const std::lock_guard lock(m_);
        return look_ups_[name];
    }
    unsigned opens(const std::string& name) {
        const std::lock_guard lock(m_);
        return opens_[name];
    }
    // The thread that last opened `name`.
    std::thread::id opened_by(const std::string& name) {
        const std::lock_guard lock(m_);
        return opened_by_[name];
    }

    // How many times the file opened as `name` has been closed.
    unsigned closes(const std::string& name) {
        const std::lock_guard lock(m_);
        return closes_[name];
    }

    // The most positioned reads of the file opened as `name` at once.
    int peak_readers(const std::string& name) {
        const std::lock_guard lock(m_);
        const fake_file* f = &files.at(name);
        return peak_reading_[f];
    }

    // The threads that read bytes of the file opened as `name` with
    // positioned reads (its blocks, and what a helper gave back).
    std::set<std::thread::id> block_readers(const std::string& name) {
        const std::lock_guard lock(m_);
        return block_readers_[&files.at(name)];
    }

    // How many threads other than `caller` have opened files.
    std::size_t opening_threads_but(std::thread::id caller) {
        const std::lock_guard lock(m_);
        return opening_threads_.size() - opening_threads_.count(caller);
    }

    // The most files but streams one thread has held open at once.
    unsigned peak_per_thread() {
        const std::lock_guard lock(m_);
        return peak_per_thread_;
    }

    // Waits up to a second until an open of a missing name holds its
    // descriptor; false if none did.
    bool wait_for_missing_to_hold() {
        std::unique_lock lock(m_);
        return holding_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return missing_holding_ > 0; });
    }

private:
    name_kind kind_of(const std::string& name) {
        if (look_ups_fail) return name_kind::unknown;
        const auto it = files.find(name);
        if (it == files.end()) return name_kind::missing;
        if (it->second.looks_like) return *it->second.looks_like;
        const fake_file& f = it->second.same_as.empty() ? it->second : files.at(it->second.same_as);
        switch (f.type) {
            case fake_file::kind::regular: return name_kind::regular;
            case fake_file::kind::directory: return name_kind::directory;
            case fake_file::kind::stream: return name_kind::stream;
        }
        return name_kind::unknown;
    }

    struct handle {
        const fake_file* file;
        std::string name;
        std::uint64_t position;  // used only by the thread that opened it
        bool shared;
        unsigned reads = 0;  // used only by the thread that reads through it
    };

    // Whether a read through `h` has no descriptor now.
    bool refused(handle& h) {
        const bool no = h.shared ? h.file->shared_reads && h.reads++ >= *h.file->shared_reads
                                 : h.file->no_descriptor && h.file->no_descriptor();
        if (no) ++reads_refused;
        return no;
    }

    handle& handle_of(file_id file) {
        const std::lock_guard lock(m_);
        return handles_.at(static_cast<std::size_t>(file));
    }

    static read_result read_from(const fake_file& f, std::uint64_t at, unsigned char* buffer, std::size_t n) {
        n = std::min(n, f.max_read);
        if (f.fail_at && *f.fail_at >= at && *f.fail_at < at + n) {
            if (*f.fail_at == at) return {read_status::failed, 0};
            n = static_cast<std::size_t>(*f.fail_at - at);
        }
        if (at >= f.bytes.size()) return {read_status::ok, 0};
        n = std::min<std::size_t>(n, f.bytes.size() - at);
        std::memcpy(buffer, f.bytes.data() + at, n);
        return {read_status::ok, n};
    }

    std::mutex m_;
    std::condition_variable refused_;
    std::condition_variable batch_read_;
    std::condition_variable holding_cv_;
    unsigned missing_holding_ = 0;
    std::deque<handle> handles_;  // elements stay where they are as it grows
    std::map<const fake_file*, std::uint64_t> stream_position_;
    std::map<std::thread::id, unsigned> open_by_thread_;
    std::set<std::thread::id> opening_threads_;
    std::map<const fake_file*, int> reading_;
    std::map<const fake_file*, int> peak_reading_;
    std::map<const fake_file*, std::set<std::thread::id>> block_readers_;
    std::set<unsigned> lanes_in_use_;
    std::set<unsigned> lanes_ended_;
    std::atomic<unsigned> rings_held_{0};
    unsigned peak_per_thread_ = 0;
    std::map<std::string, unsigned> closes_;
    std::map<std::string, unsigned> refused_so_far_;
    std::map<std::string, unsigned> look_ups_;
    std::map<std::string, unsigned> opens_;
    std::map<std::string, std::thread::id> opened_by_;
};
