// Measuring many files on many threads, through a file system held in
// memory: short reads, read errors, growing and shrinking files, descriptors
// that run out and threads that do not start, all without a real disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include <tuple>
#include <vector>

#include "core/measure_files.h"
#include "test_support.h"

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = KiB * KiB;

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
};

// A file system in memory. The files must not change while it is in use;
// every function may be called from any thread.
class fake_files final : public file_system {
public:
    std::map<std::string, fake_file> files;
    unsigned descriptor_limit = std::numeric_limits<unsigned>::max();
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
    std::atomic<unsigned> read_in_batches{0};
    std::atomic<unsigned> refusals{0};

    open_result open(const char* name) override {
        const auto it = files.find(name);
        fake_file* f = it == files.end() ? nullptr : &it->second;
        if (f != nullptr && f->before_open) f->before_open();
        unsigned now = open_now.load();
        do {
            if (now >= descriptor_limit) {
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
        handles_.push_back({f, name, 0});
        const unsigned mine = ++open_by_thread_[std::this_thread::get_id()];
        opening_threads_.insert(std::this_thread::get_id());
        peak_per_thread_ = std::max(peak_per_thread_, mine);
        const bool regular = f->type == fake_file::kind::regular;
        return {open_status::opened, static_cast<file_id>(handles_.size() - 1), f->type == fake_file::kind::stream,
                regular ? f->size_asked.value_or(f->bytes.size()) : 0};
    }

    read_result read(file_id file, unsigned char* buffer, std::size_t n) override {
        handle& h = handle_of(file);
        if (h.file->before_read) h.file->before_read();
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
        const fake_file& f = *handle_of(file).file;
        {
            const std::lock_guard lock(m_);
            const int now = ++reading_[&f];
            peak_reading_[&f] = std::max(peak_reading_[&f], now);
        }
        if (f.before_read) f.before_read();
        EXPECT_EQ(f.type, fake_file::kind::regular) << "positioned read on a file of no size";
        const read_result r = read_from(f, offset, buffer, n);
        const std::lock_guard lock(m_);
        --reading_[&f];
        return r;
    }

    // A handle of its own for each helper, as on Windows.
    file_id share(file_id file) override {
        const std::lock_guard lock(m_);
        const handle h = handles_.at(static_cast<std::size_t>(file));
        handles_.push_back({h.file, h.name + " (shared)", 0});
        ++shared_now;
        return static_cast<file_id>(handles_.size() - 1);
    }

    void unshare(file_id file, file_id shared) override {
        EXPECT_NE(file, shared);
        --shared_now;
    }

    bool in_memory(file_id file, std::uint64_t) override { return handle_of(file).file->in_memory; }

    unsigned prepare_batches(unsigned want) override {
        lanes_ready = std::min(want, batch_lanes);
        return lanes_ready;
    }

    void read_small_files(unsigned lane, std::span<small_file> batch, unsigned char* buffer,
                          std::size_t slice) override {
        EXPECT_LT(lane, lanes_ready);
        EXPECT_LE(batch.size(), 8u);
        {
            const std::lock_guard lock(m_);
            EXPECT_TRUE(lanes_in_use_.insert(lane).second) << "two threads on lane " << lane;
        }
        for (std::size_t k = 0; k < batch.size(); ++k) {
            small_file& f = batch[k];
            f.whole = false;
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
        const std::lock_guard lock(m_);
        lanes_in_use_.erase(lane);
    }

    void close(file_id file) override {
        const std::lock_guard lock(m_);
        --open_by_thread_[std::this_thread::get_id()];
        ++closes_[handles_.at(static_cast<std::size_t>(file)).name];
        --open_now;
    }

    unsigned free_descriptors(unsigned at_most) override {
        const unsigned now = open_now.load();
        const unsigned left = descriptor_limit > now ? descriptor_limit - now : 0;
        return std::min(at_most, reported_free.value_or(left));
    }

    // Every stream back to its first byte, and no thread seen opening, for
    // the next run.
    void new_run() {
        const std::lock_guard lock(m_);
        stream_position_.clear();
        opening_threads_.clear();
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

    // How many threads have opened files.
    std::size_t opening_threads() {
        const std::lock_guard lock(m_);
        return opening_threads_.size();
    }

    // The most files one thread has held open at once.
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
    struct handle {
        const fake_file* file;
        std::string name;
        std::uint64_t position;  // used only by the thread that opened it
    };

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
    std::condition_variable holding_cv_;
    unsigned missing_holding_ = 0;
    std::deque<handle> handles_;  // elements stay where they are as it grows
    std::map<const fake_file*, std::uint64_t> stream_position_;
    std::map<std::thread::id, unsigned> open_by_thread_;
    std::set<std::thread::id> opening_threads_;
    std::map<const fake_file*, int> reading_;
    std::map<const fake_file*, int> peak_reading_;
    std::set<unsigned> lanes_in_use_;
    unsigned peak_per_thread_ = 0;
    std::map<std::string, unsigned> closes_;
};

// Keeps every line it is given, and counts the flushes; what it holds may be
// waited for from other threads.
class kept_lines final : public line_writer {
public:
    std::vector<std::pair<std::string, file_result>> lines;
    void line(const char* name, const file_result& r) override {
        const std::lock_guard lock(m_);
        lines.emplace_back(name, r);
        changed_.notify_all();
    }
    void flush() override {
        const std::lock_guard lock(m_);
        flushed_ = lines.size();
        changed_.notify_all();
    }
    // Waits up to `timeout` until at least `n` lines have been flushed;
    // false if they were not.
    bool wait_for_flushed(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, timeout, [&] { return flushed_ >= n; });
    }
    // Waits up to `timeout` until at least `n` lines have been written.
    bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, timeout, [&] { return lines.size() >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t flushed_ = 0;
};

// What the line for a file holding `bytes` must say, worked out plainly.
file_result measured(const std::string& bytes) {
    return {file_result::kind::measured, bytes.size(), entropy_of_bytes(bytes)};
}

constexpr file_result cannot_open{file_result::kind::cannot_open, 0, 0.0};
constexpr file_result cannot_read{file_result::kind::cannot_read, 0, 0.0};

// `prefix` followed by the number `i`.
std::string numbered(const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

std::string random_bytes(std::size_t n, std::uint32_t seed = 12345) {
    const auto bytes = pseudo_random(n, seed);
    return {bytes.begin(), bytes.end()};
}

// Runs `f`; ends the whole test program with a message if it has not
// returned after `hang_after`, as a scheduler that lost track of a line
// waits for it forever.
template <class F>
void run_or_abort_on_hang(F f, std::chrono::seconds hang_after) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, hang_after, [&] { return done; })) {
            (void)std::fprintf(stderr, "measure_files() has not returned after %llds: it hangs\n",
                               static_cast<long long>(hang_after.count()));
            std::_Exit(1);
        }
    });
    f();
    {
        const std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
}

// Runs measure_files() over `names` into `out` and checks that every line is
// the one in `expected`, in order, the value to the last bit.
void expect_lines_in(kept_lines& out, fake_files& fs, const std::vector<std::string>& names,
                     const std::vector<file_result>& expected, const measure_options& options,
                     std::chrono::seconds hang_after = std::chrono::minutes(2)) {
    std::vector<const char*> argv;
    argv.reserve(names.size());
    for (const auto& n : names) argv.push_back(n.c_str());
    fs.new_run();
    run_or_abort_on_hang([&] { measure_files(argv, fs, options, out); }, hang_after);
    ASSERT_EQ(out.lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [name, got] = out.lines[i];
        EXPECT_EQ(name, names[i]) << "line " << i;
        EXPECT_EQ(got.what, expected[i].what) << "line " << i << ", " << name;
        EXPECT_EQ(got.total, expected[i].total) << "line " << i << ", " << name;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.bits), std::bit_cast<std::uint64_t>(expected[i].bits))
            << "line " << i << ", " << name << ": " << got.bits << " against " << expected[i].bits;
    }
    EXPECT_EQ(fs.open_now.load(), 0u) << "a file was left open";
    EXPECT_EQ(fs.shared_now.load(), 0) << "a shared handle was not given back";
    EXPECT_LE(fs.peak_per_thread(), 1u) << "a thread held more than one file open";
    // The calling thread, or up to 8 workers: the others only help with
    // blocks.
    EXPECT_LE(fs.opening_threads(), 8u) << "more threads than 8 took names";
}

void expect_lines(fake_files& fs, const std::vector<std::string>& names, const std::vector<file_result>& expected,
                  const measure_options& options, std::chrono::seconds hang_after = std::chrono::minutes(2)) {
    kept_lines out;
    expect_lines_in(out, fs, names, expected, options, hang_after);
}

// A mixture of every kind of file, each with the line it must get.
struct mixture {
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;

    void add(const std::string& name, fake_file f, const file_result& line) {
        fs.files[name] = std::move(f);
        names.push_back(name);
        expected.push_back(line);
    }

    mixture() {
        const std::string large = random_bytes(13 * MiB + 12345, 1);
        const std::string runs = std::string(6 * MiB, 'a') + std::string(4 * MiB + 1, 'b');
        add("hello", {.bytes = "hello"}, measured("hello"));
        add("large", {.bytes = large, .in_memory = true}, measured(large));
        add("empty", {.bytes = ""}, measured(""));
        names.emplace_back("missing");
        expected.push_back(cannot_open);
        add("dir", {.type = fake_file::kind::directory}, cannot_open);
        add("runs", {.bytes = runs}, measured(runs));
        add("stream", {.bytes = large, .type = fake_file::kind::stream, .max_read = 4096}, measured(large));
        add("large_short_reads", {.bytes = runs, .max_read = 70001}, measured(runs));
        add("error_in_a_block", {.bytes = large, .fail_at = 6 * MiB + 3}, cannot_read);
        add("error_at_once", {.bytes = "abc", .fail_at = 0}, cannot_read);
        add("error_after_some",
            {.bytes = large, .type = fake_file::kind::stream, .max_read = 100000, .fail_at = 300000}, cannot_read);
        add("grew", {.bytes = large, .size_asked = 9 * MiB, .in_memory = true}, measured(large));
        add("shrank", {.bytes = large, .size_asked = 16 * MiB}, measured(large));
        add("all256", {.bytes = all_byte_values()}, measured(all_byte_values()));
        names.emplace_back("large");  // the same file again
        expected.push_back(measured(large));
        for (int i = 0; i < 40; ++i) {
            const std::string bytes = random_bytes(1000 + 37 * i, 100 + i);
            add(numbered("small", i), {.bytes = bytes}, measured(bytes));
        }
    }
};

// The same lines whatever the number of CPUs, and however many of the
// threads start.
class Mixture : public testing::TestWithParam<std::tuple<unsigned, unsigned>> {};

TEST_P(Mixture, GivesTheSameLinesOnAnyNumberOfThreads) {
    const auto [cpus, thread_starts] = GetParam();
    mixture m;
    expect_lines(m.fs, m.names, m.expected, {.cpus = cpus, .thread_starts = thread_starts});
}

INSTANTIATE_TEST_SUITE_P(Measure, Mixture,
                         testing::Combine(testing::Values(1u, 2u, 4u, 8u, 15u, 64u),
                                          testing::Values(std::numeric_limits<unsigned>::max(), 0u, 1u, 3u)),
                         [](const auto& info) {
                             const unsigned starts = std::get<1>(info.param);
                             return "cpus" + std::to_string(std::get<0>(info.param)) + "_starts" +
                                    (starts == std::numeric_limits<unsigned>::max() ? "all" : std::to_string(starts));
                         });

// One file alone, of a length around the sizes where the reads and the
// blocks change: every byte counted once, on one thread or several.
class OneFile : public testing::TestWithParam<std::size_t> {};

TEST_P(OneFile, CountsEveryByteOnce) {
    const std::string bytes = random_bytes(GetParam(), 7);
    for (unsigned cpus : {1u, 3u, 8u}) {
        for (std::size_t max_read : {std::numeric_limits<std::size_t>::max(), std::size_t{65537}}) {
            fake_files fs;
            fs.files["f"] = {.bytes = bytes, .max_read = max_read};
            SCOPED_TRACE("cpus " + std::to_string(cpus) + ", reads of at most " + std::to_string(max_read));
            expect_lines(fs, {"f"}, {measured(bytes)}, {.cpus = cpus});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, OneFile,
                         testing::Values(0, 1, 128 * KiB - 1, 128 * KiB, 128 * KiB + 1, MiB, 4 * MiB + 1, 8 * MiB - 1,
                                         8 * MiB, 8 * MiB + 1, 9 * MiB + 128 * KiB + 1, 17 * MiB + 3));

// More names than results may wait ahead of the printed line.
TEST(Measure, ManyNamesKeepTheirOrder) {
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    for (int i = 0; i < 50; ++i) {
        const std::string bytes = random_bytes(10 + 97 * i, 500 + i);
        fs.files[numbered("f", i)] = {.bytes = bytes};
    }
    for (int i = 0; i < 5000; ++i) {
        const int k = (i * 7) % 53;  // some names are missing
        names.push_back(numbered("f", k));
        expected.push_back(k < 50 ? measured(fs.files[names.back()].bytes) : cannot_open);
    }
    expect_lines(fs, names, expected, {.cpus = 8});
}

// With few descriptors left, files wait for one another's to close rather
// than fail; with none at all, each fails at once instead of waiting.
class Descriptors : public testing::TestWithParam<unsigned> {};

TEST_P(Descriptors, RunningOutNeverFailsAFileThatExists) {
    mixture m;
    m.fs.descriptor_limit = GetParam();
    for (unsigned cpus : {1u, 8u}) {
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(m.fs, m.names, m.expected, {.cpus = cpus});
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, Descriptors, testing::Values(1u, 2u, 5u));

TEST(Measure, NoDescriptorAtAllFailsEveryOpen) {
    mixture m;
    m.fs.descriptor_limit = 0;
    const std::vector<file_result> expected(m.names.size(), cannot_open);
    for (unsigned cpus : {1u, 8u}) expect_lines(m.fs, m.names, expected, {.cpus = cpus});
}

// The tests below pin one promise of measure_files() each. Files are split
// from this size on, so that kilobytes take the path of large files.
constexpr std::uint64_t small_split = 64 * KiB;

// No more results are held than the window has room for: behind a first
// file that does not end, the later names are opened only up to the
// window's end, and when it ends every line is still in its place.
TEST(MeasurePromises, NoMoreResultsAheadThanTheWindow) {
    constexpr int window = 1024;
    constexpr int later = window + 300;
    fake_files fs;
    std::vector<std::string> names{"slow"};
    std::vector<file_result> expected{measured("slow bytes")};
    for (int i = 0; i < later; ++i) {
        const std::string bytes = random_bytes(100 + i % 50, 900 + i);
        names.push_back(numbered("f", i));
        fs.files[names.back()] = {.bytes = bytes};
        expected.push_back(measured(bytes));
    }
    // Which later names were opened while the first had not yet been read.
    std::atomic<bool> slow_done{false};
    std::atomic<int> opened_ahead{0};
    std::atomic<int> furthest_ahead{0};
    for (int i = 0; i < later; ++i) {
        fs.files[numbered("f", i)].before_open = [&, i] {
            if (slow_done.load()) return;
            ++opened_ahead;
            int seen = furthest_ahead.load();
            while (seen < i + 1 && !furthest_ahead.compare_exchange_weak(seen, i + 1)) {}
        };
    }
    fs.files["slow"] = {.bytes = "slow bytes", .before_read = [&] {
                            // Until the window is full, or a wait long enough for
                            // the workers to have run past it.
                            for (int k = 0; k < 200 && opened_ahead.load() < window - 1; ++k) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            slow_done = true;
                        }};
    // Lines that took each other's places leave one never ready.
    expect_lines(fs, names, expected, {.cpus = 8}, std::chrono::seconds(20));
    EXPECT_EQ(furthest_ahead.load(), window - 1) << "names opened beyond the window, or not up to it";
}

// A failed open may have held a descriptor for a moment, and counts as one
// given back: here the only descriptor is held by the open of a missing
// name when the open of an existing file is refused.
TEST(MeasurePromises, FailedOpenGivesItsDescriptorBack) {
    fake_files fs;
    fs.descriptor_limit = 1;
    fs.reported_free = 64;  // the limit is the system's, not the process's
    fs.missing_holds_until_refusal = true;
    std::atomic<bool> first_try{true};
    fs.files["hello"] = {.bytes = "hello", .before_open = [&] {
                             if (first_try.exchange(false)) (void)fs.wait_for_missing_to_hold();
                         }};
    expect_lines(fs, {"missing", "hello"}, {cannot_open, measured("hello")}, {.cpus = 2});
    EXPECT_GE(fs.refusals.load(), 1u) << "the open of hello was never refused: the case did not happen";
}

// The line of a file is made visible (flushed) while a later file is still
// being read, on one thread and on several.
class LineVisible : public testing::TestWithParam<unsigned> {};

TEST_P(LineVisible, WhileALaterFileIsRead) {
    fake_files fs;
    kept_lines out;
    std::atomic<bool> seen_before_end{false};
    bool first_read = true;
    fs.files["hello"] = {.bytes = "hello"};
    fs.files["terminal"] = {.bytes = "typed", .type = fake_file::kind::stream, .before_read = [&] {
                                if (!first_read) return;
                                first_read = false;
                                seen_before_end = out.wait_for_flushed(1, std::chrono::seconds(2));
                            }};
    expect_lines_in(out, fs, {"hello", "terminal"}, {measured("hello"), measured("typed")}, {.cpus = GetParam()});
    EXPECT_TRUE(seen_before_end.load()) << "the first line was not flushed while the second file was read";
}

INSTANTIATE_TEST_SUITE_P(Measure, LineVisible, testing::Values(1u, 4u));

// Each thread is started at most once per run, and never more than the CPUs
// allow: not again for each large file, not again after a start failed. The
// workers that only help with files in memory start only for such a file.
struct start_case {
    const char* name;
    unsigned cpus;
    unsigned thread_starts;
    std::size_t large_files;
    std::size_t small_files;
    unsigned attempts;       // how many starts are tried in the whole run
    bool in_memory = false;  // what in_memory() says of the large files
};

class ThreadStarts : public testing::TestWithParam<start_case> {};

TEST_P(ThreadStarts, AtMostOncePerRun) {
    const start_case& c = GetParam();
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    for (std::size_t i = 0; i < c.large_files + c.small_files; ++i) {
        const std::string bytes = random_bytes(i < c.large_files ? 5 * small_split + 7 : 300, 40 + i);
        names.push_back(numbered("f", static_cast<int>(i)));
        fs.files[names.back()] = {.bytes = bytes, .in_memory = c.in_memory};
        expected.push_back(measured(bytes));
    }
    std::atomic<unsigned> attempts{0};
    expect_lines(fs, names, expected,
                 {.cpus = c.cpus,
                  .thread_starts = c.thread_starts,
                  .split_from = small_split,
                  .thread_start_attempts = &attempts});
    EXPECT_EQ(attempts.load(), c.attempts);
}

constexpr unsigned all_starts = std::numeric_limits<unsigned>::max();

INSTANTIATE_TEST_SUITE_P(Measure, ThreadStarts,
                         testing::Values(
                             // One name: helpers for its blocks only, one CPU left to the caller;
                             // from the disk, as many as read it well.
                             start_case{"one_large_file", 4, all_starts, 1, 0, 3},
                             start_case{"one_large_file_from_the_disk", 64, all_starts, 1, 0, 7},
                             start_case{"one_large_file_in_memory", 64, all_starts, 1, 0, 15, true},
                             // Many names: workers once, each large file shared by them.
                             start_case{"many_large_files", 4, all_starts, 6, 20, 4},
                             start_case{"no_file_in_memory", 64, all_starts, 6, 20, 8},
                             start_case{"capped_at_sixteen", 64, all_starts, 6, 20, 16, true},
                             start_case{"no_helpers_for_small_files", 64, all_starts, 0, 20, 8, true},
                             // A start failed: the workers that started go on alone.
                             start_case{"none_starts", 4, 0, 6, 20, 1}, start_case{"one_starts", 4, 1, 6, 20, 2},
                             start_case{"eight_start", 64, 8, 6, 20, 9, true},
                             start_case{"one_cpu", 1, all_starts, 6, 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The blocks of small-split files: every byte once, whatever the threads,
// with the promise of one open file per thread checked by expect_lines().
TEST(MeasurePromises, SplitFilesOfKilobytes) {
    for (unsigned cpus : {2u, 3u, 8u}) {
        fake_files fs;
        std::vector<std::string> names;
        std::vector<file_result> expected;
        for (int i = 0; i < 12; ++i) {
            const std::string bytes = random_bytes(small_split * (1 + i % 5) + std::size_t{13} * i, 60 + i);
            names.push_back(numbered("f", i));
            fs.files[names.back()] = {.bytes = bytes, .max_read = i % 3 == 0 ? 5000 : bytes.size()};
            expected.push_back(measured(bytes));
        }
        fs.files["f7"].fail_at = small_split + 100;
        expected[7] = cannot_read;
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(fs, names, expected, {.cpus = cpus, .split_from = small_split});
    }
}

// A stream is read only once every earlier name is done, so names that lead
// to the same stream get its bytes as one name after the other would: the
// first all of them, the next none.
class StreamsInOrder : public testing::TestWithParam<unsigned> {};

TEST_P(StreamsInOrder, AreReadOnlyOnceTheEarlierNamesAreDone) {
    fake_files fs;
    const std::string piped = random_bytes(300 * KiB, 5);
    const std::vector<std::string> names{"slow", "/dev/stdin", "/proc/self/fd/0", "hello", "/dev/stdin"};
    std::atomic<bool> stream_read{false};
    std::atomic<int> early_reads{0};
    std::atomic<bool> slow_first_read{true};
    fs.files["slow"] = {.bytes = "slow", .before_read = [&] {
                            // Long enough for a stream that does not wait to be read.
                            if (!slow_first_read.exchange(false)) return;
                            for (int k = 0; k < 30 && !stream_read.load(); ++k) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                        }};
    fs.files["hello"] = {.bytes = "hello"};
    fs.files["pipe"] = {.bytes = piped, .type = fake_file::kind::stream, .max_read = 1000, .before_read = [&] {
                            stream_read = true;
                            if (fs.closes("slow") == 0) ++early_reads;
                        }};
    fs.files["/dev/stdin"] = {.same_as = "pipe"};
    fs.files["/proc/self/fd/0"] = {.same_as = "pipe"};
    expect_lines(fs, names, {measured("slow"), measured(piped), measured(""), measured("hello"), measured("")},
                 {.cpus = GetParam()});
    EXPECT_EQ(early_reads.load(), 0) << "the stream was read before the name before it was done";
}

INSTANTIATE_TEST_SUITE_P(Measure, StreamsInOrder, testing::Values(1u, 2u, 8u));

// A stream's turn comes as soon as the lines before it are done: the
// printing thread does not first wait out its wait for a batch of lines,
// which cannot come while the stream waits. The wait is made a minute long
// here, so a run that waits it out is stopped as hanging.
TEST(MeasurePromises, StreamsTurnComesWithoutTheBatchWait) {
    for (unsigned cpus : {2u, 8u}) {
        fake_files fs;
        std::atomic<bool> stream_opened{false};
        fs.files["first"] = {.bytes = "first", .before_read = [&] {
                                 // Done only after the stream waits for its turn.
                                 for (int k = 0; k < 300 && !stream_opened.load(); ++k) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             }};
        fs.files["pipe"] = {.bytes = "piped", .type = fake_file::kind::stream, .before_open = [&] {
                                stream_opened = true;
                            }};
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(fs, {"first", "pipe"}, {measured("first"), measured("piped")},
                     {.cpus = cpus, .batch_wait = std::chrono::minutes(1)}, std::chrono::seconds(20));
    }
}

// With fewer descriptors free than threads, names take them in their order:
// a FIFO whose open waits for a writer, who waits for the line before it,
// does not hold the last descriptor that the name before it needs.
TEST(MeasurePromises, ScarceDescriptorsGoInNameOrder) {
    for (unsigned cpus : {2u, 8u}) {
        fake_files fs;
        fs.descriptor_limit = 1;
        kept_lines out;
        std::atomic<bool> fifo_opening{false};
        std::atomic<bool> writer_gave_up{false};
        fs.files["hello"] = {.bytes = "hello", .before_open = [&] {
                                 // Gives the FIFO its chance to open first.
                                 for (int k = 0; k < 30 && !fifo_opening.load(); ++k) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                             }};
        fs.files["fifo"] = {.bytes = "written",
                            .type = fake_file::kind::stream,
                            .before_open = [&] { fifo_opening = true; },
                            .holding_descriptor =
                                [&] {
                                    // The writer comes once the first line is there.
                                    writer_gave_up = !out.wait_for_lines(1, std::chrono::seconds(2));
                                }};
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        // Out of order, the FIFO ends up waiting for hello's line while
        // hello waits for the FIFO's descriptor.
        expect_lines_in(out, fs, {"hello", "fifo"}, {measured("hello"), measured("written")}, {.cpus = cpus},
                        std::chrono::seconds(20));
        EXPECT_FALSE(writer_gave_up.load()) << "the FIFO held the last descriptor while hello waited for it";
    }
}

// A file read from the disk is read by at most 8 threads at once, as more
// read it slower; one in memory by every worker, up to 16.
TEST(MeasurePromises, ColdFilesAtMostEightReadersInMemoryMore) {
    fake_files fs;
    const std::string bytes = random_bytes(8 * MiB, 8);
    const auto slow_reads = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    fs.files["cold"] = {.bytes = bytes, .before_read = slow_reads};
    fs.files["cached"] = {.bytes = bytes, .before_read = slow_reads, .in_memory = true};
    fs.files["hello"] = {.bytes = "hello"};
    expect_lines(fs, {"cold", "hello"}, {measured(bytes), measured("hello")}, {.cpus = 32, .split_from = small_split});
    EXPECT_LE(fs.peak_readers("cold"), 8);
    EXPECT_GE(fs.peak_readers("cold"), 2) << "the file was not shared at all";
    expect_lines(fs, {"cached", "hello"}, {measured(bytes), measured("hello")},
                 {.cpus = 32, .split_from = small_split});
    EXPECT_LE(fs.peak_readers("cached"), 16);
    EXPECT_GT(fs.peak_readers("cached"), 8) << "the workers beyond 8 did not help with a file in memory";
}

// Many names read in batches where the system takes them: the same lines
// as one by one, whether the batches take every small file, fail for some,
// or are refused, and whatever the streams and large files among them.
struct batch_case {
    const char* name;
    unsigned cpus;
    unsigned lanes;        // what the system gives, 0: no batches at all
    unsigned descriptors;  // the descriptor limit
    bool some_fail;        // batches fail for every third small file
    unsigned thread_starts = std::numeric_limits<unsigned>::max();
};

class Batches : public testing::TestWithParam<batch_case> {};

TEST_P(Batches, GiveTheSameLines) {
    const batch_case& c = GetParam();
    fake_files fs;
    fs.batch_lanes = c.lanes;
    fs.descriptor_limit = c.descriptors;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    const std::string piped = random_bytes(20000, 3);
    fs.files["pipe"] = {.bytes = piped, .type = fake_file::kind::stream, .max_read = 3000};
    fs.files["/dev/stdin"] = {.same_as = "pipe"};
    fs.files["dir"] = {.type = fake_file::kind::directory};
    const std::string large = random_bytes(5 * small_split + 3, 4);
    fs.files["large"] = {.bytes = large};
    fs.files["bad"] = {.bytes = "abcdef", .fail_at = 2};
    bool piped_once = false;
    for (int i = 0; i < 300; ++i) {
        std::string name;
        file_result line;
        switch (i % 25) {
            case 3:
                name = "/dev/stdin";
                line = measured(piped_once ? "" : piped);
                piped_once = true;
                break;
            case 7:
                name = "dir";
                line = cannot_open;
                break;
            case 11:
                name = "missing";
                line = cannot_open;
                break;
            case 13:
                name = "large";
                line = measured(large);
                break;
            case 17:
                name = "bad";
                line = cannot_read;
                break;
            default: {
                // Sizes around the batches' slice of 16 KiB.
                const std::size_t size = i % 5 == 0 ? 16 * KiB + i % 3 - 1 : static_cast<std::size_t>(i * 37 % 3000);
                const std::string bytes = random_bytes(size, 700 + i);
                name = numbered("f", i);
                fs.files[name] = {.bytes = bytes, .batch_fails = c.some_fail && i % 3 == 0};
                line = measured(bytes);
            }
        }
        names.push_back(name);
        expected.push_back(line);
    }
    expect_lines(fs, names, expected, {.cpus = c.cpus, .thread_starts = c.thread_starts, .split_from = small_split});
    if (c.lanes > 0 && c.descriptors > 64) {
        EXPECT_GT(fs.read_in_batches.load(), 0u) << "the batches were not used";
    } else {
        EXPECT_EQ(fs.read_in_batches.load(), 0u) << "batches used where names must take descriptors in order";
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, Batches,
                         testing::Values(batch_case{"all_taken", 8, 8, 1000, false},
                                         batch_case{"some_fail", 8, 8, 1000, true},
                                         batch_case{"fewer_lanes_than_threads", 8, 3, 1000, true},
                                         batch_case{"refused", 8, 0, 1000, false},
                                         batch_case{"descriptors_scarce", 8, 8, 3, false},
                                         batch_case{"workers_do_not_start", 8, 8, 1000, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
