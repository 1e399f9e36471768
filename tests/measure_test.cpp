// Measuring many files on many threads, through a file system held in
// memory: short reads, read errors, growing and shrinking files, descriptors
// that run out and threads that do not start, all without a real disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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
};

// A file system in memory. The files must not change while it is in use;
// every function may be called from any thread.
class fake_files final : public file_system {
public:
    std::map<std::string, fake_file> files;
    unsigned descriptor_limit = std::numeric_limits<unsigned>::max();
    std::atomic<unsigned> open_now{0};

    open_result open(const char* name) override {
        unsigned now = open_now.load();
        do {
            if (now >= descriptor_limit) return {open_status::no_descriptor, 0};
        } while (!open_now.compare_exchange_weak(now, now + 1));
        const auto it = files.find(name);
        if (it == files.end()) {
            // As the system does, a descriptor is taken before the name is
            // looked up, and given back when it is not found.
            std::this_thread::yield();
            --open_now;
            return {open_status::failed, 0};
        }
        const std::lock_guard lock(m_);
        handles_.push_back({&it->second, 0});
        return {open_status::opened, static_cast<file_id>(handles_.size() - 1)};
    }

    read_result read(file_id file, unsigned char* buffer, std::size_t n) override {
        handle& h = handle_of(file);
        if (h.file->type == fake_file::kind::directory) return {read_status::not_a_file, 0};
        const read_result r = read_from(*h.file, h.position, buffer, n);
        h.position += r.bytes;
        return r;
    }

    read_result read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) override {
        const fake_file& f = *handle_of(file).file;
        EXPECT_EQ(f.type, fake_file::kind::regular) << "positioned read on a file of no size";
        return read_from(f, offset, buffer, n);
    }

    std::uint64_t regular_size(file_id file) override {
        const fake_file& f = *handle_of(file).file;
        if (f.type != fake_file::kind::regular) return 0;
        return f.size_asked.value_or(f.bytes.size());
    }

    void close(file_id) override { --open_now; }

private:
    struct handle {
        const fake_file* file;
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
    std::deque<handle> handles_;  // elements stay where they are as it grows
};

// Keeps every line it is given.
class kept_lines final : public line_writer {
public:
    std::vector<std::pair<std::string, file_result>> lines;
    void line(const char* name, const file_result& r) override { lines.emplace_back(name, r); }
    void flush() override {}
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

// Runs measure_files() over `names` and checks that every line is the one in
// `expected`, in order, the value to the last bit.
void expect_lines(fake_files& fs, const std::vector<std::string>& names, const std::vector<file_result>& expected,
                  const measure_options& options) {
    std::vector<const char*> argv;
    argv.reserve(names.size());
    for (const auto& n : names) argv.push_back(n.c_str());
    kept_lines out;
    measure_files(argv, fs, options, out);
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
        add("large", {.bytes = large}, measured(large));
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
        add("grew", {.bytes = large, .size_asked = 9 * MiB}, measured(large));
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

}  // namespace
