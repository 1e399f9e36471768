// The scheduler's promises, through measure_files(): the same lines on any
// number of threads, each thread started at most once a run, batches of
// small files that give the same lines as one file after another, and each
// worker's buffer written before the first read into it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "expect_lines.h"
#include "fake_files.h"
#include "kept_lines.h"
#include "limited_threads.h"
#include "mixture.h"

namespace {

// The same lines whatever the number of CPUs, and however many of the
// threads start.
class Mixture : public testing::TestWithParam<std::tuple<unsigned, unsigned>> {};

TEST_P(Mixture, GivesTheSameLinesOnAnyNumberOfThreads) {
    const auto [cpus, thread_starts] = GetParam();
    mixture m;
    limited_threads threads(thread_starts);
    expect_lines(m.fs, m.names, m.expected, {.cpus = cpus, .threads = &threads});
}

INSTANTIATE_TEST_SUITE_P(Measure, Mixture,
                         testing::Combine(testing::Values(1u, 2u, 4u, 8u, 15u, 64u),
                                          testing::Values(std::numeric_limits<unsigned>::max(), 0u, 1u, 3u)),
                         [](const auto& info) {
                             const unsigned starts = std::get<1>(info.param);
                             return "cpus" + std::to_string(std::get<0>(info.param)) + "_starts" +
                                    (starts == std::numeric_limits<unsigned>::max() ? "all" : std::to_string(starts));
                         });

// Each thread is started at most once per run, and never more than the CPUs
// allow: not again for each large file, not again after a start failed. The
// workers beyond those that take names from the start start only for a file
// in memory: one split, or one that makes every worker take names.
constexpr unsigned all_starts = std::numeric_limits<unsigned>::max();

struct start_case {
    const char* name;
    unsigned cpus;
    unsigned thread_starts;
    std::size_t large_files;
    std::size_t small_files;
    unsigned attempts;       // how many starts are tried in the whole run (all_starts: any)
    bool in_memory = false;  // what in_memory() says of the large files
    // The size of the "large" files; at least split_from / widen_share.
    std::size_t large_size = 5 * small_split + 7;
    unsigned descriptors = std::numeric_limits<unsigned>::max();
    unsigned most_takers = 64;        // the most workers that open files
    unsigned thread_descriptors = 0;  // what each thread holds of them
};

class ThreadStarts : public testing::TestWithParam<start_case> {};

TEST_P(ThreadStarts, AtMostOncePerRun) {
    const start_case& c = GetParam();
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    for (std::size_t i = 0; i < c.large_files + c.small_files; ++i) {
        const std::string bytes = random_bytes(i < c.large_files ? c.large_size : 300, 40 + i);
        names.push_back(numbered("f", static_cast<int>(i)));
        fs.files[names.back()] = {.bytes = bytes, .in_memory = c.in_memory};
        expected.push_back(measured(bytes));
    }
    fs.descriptor_limit = c.descriptors;
    limited_threads threads(c.thread_starts);
    expect_lines(
        fs, names, expected,
        {.cpus = c.cpus, .threads = &threads, .thread_descriptors = c.thread_descriptors, .split_from = small_split});
    if (c.attempts != all_starts) {
        EXPECT_EQ(threads.attempts(), c.attempts);
    }
    EXPECT_LE(fs.opening_threads_but(std::this_thread::get_id()), c.most_takers) << "too many workers took names";
}

INSTANTIATE_TEST_SUITE_P(
    Measure, ThreadStarts,
    testing::Values(
        // One name: helpers for its blocks only, one for each CPU, as the
        // caller leaves the blocks to them; from the disk, as many as read
        // it well. Beyond the 16 helpers it may start, the caller is one of
        // the readers, and starts one fewer.
        start_case{"one_large_file", 4, all_starts, 1, 0, 4},
        start_case{"one_large_file_from_the_disk", 64, all_starts, 1, 0, 7},
        start_case{"one_large_file_in_memory", 64, all_starts, 1, 0, 15, true},
        start_case{"one_large_file_from_the_disk_sixteen_cpus", 16, all_starts, 1, 0, 8},
        start_case{"one_large_file_in_memory_sixteen_cpus", 16, all_starts, 1, 0, 16, true},
        // Under Wine no more than the first table of descriptors holds.
        start_case{"one_large_file_in_memory_under_wine", 15, all_starts, 1, 0, 12, true, 5 * small_split + 7,
                   std::numeric_limits<unsigned>::max(), 64, 4},
        // Many names: workers once, each large file shared by them.
        start_case{"many_large_files", 4, all_starts, 6, 20, 4},
        start_case{"no_file_in_memory", 64, all_starts, 6, 20, 8},
        start_case{"capped_at_sixteen", 64, all_starts, 6, 20, 16, true},
        start_case{"no_helpers_for_small_files", 64, all_starts, 0, 20, 8, true},
        // A start failed: the workers that started go on alone.
        start_case{"none_starts", 4, 0, 6, 20, 1}, start_case{"one_starts", 4, 1, 6, 20, 2},
        start_case{"eight_start", 64, 8, 6, 20, 9, true}, start_case{"one_cpu", 1, all_starts, 6, 20, 0},
        // Files below the split size: every worker once one is in memory,
        // those that read from the disk well while none is; not when
        // the descriptors would not let each hold a file (then the helpers
        // may start for the blocks of a file opened once every name is
        // claimed).
        start_case{"medium_files_in_memory", 64, all_starts, 20, 200, 16, true, small_split / 2},
        start_case{"medium_files_from_the_disk", 64, all_starts, 20, 200, 8, false, small_split / 2, all_starts, 8},
        start_case{"medium_files_in_memory_twelve_cpus", 12, all_starts, 20, 200, 12, true, small_split / 2},
        start_case{"medium_files_in_memory_few_descriptors", 64, all_starts, 20, 200, all_starts, true, small_split / 2,
                   12, 8},
        // Threads that hold descriptors of their own (under Wine): no more
        // start than the descriptors free leave room for, each with a file,
        // not even for the blocks of a file in memory.
        start_case{"threads_hold_descriptors", 64, all_starts, 6, 20, 3, true, 5 * small_split + 7, 19, 64, 4},
        start_case{"threads_hold_descriptors_plenty", 64, all_starts, 6, 20, 16, true, 5 * small_split + 7, all_starts,
                   64, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Once a file of the run is found in memory, every worker takes names, so
// that many files in memory are measured on every CPU; while none is, only
// those that read from the disk well. Each file's first read waits until as
// many threads as should take names are reading at once (or 5 s have
// passed, when fewer come), so that every one of them gets a name.
struct takers_case {
    const char* name;
    unsigned cpus;
    bool in_memory;
    unsigned takers;  // how many workers open files
};

class NameTakers : public testing::TestWithParam<takers_case> {};

TEST_P(NameTakers, EveryWorkerOnceAFileIsInMemory) {
    const takers_case& c = GetParam();
    fake_files fs;
    std::mutex m;
    std::condition_variable all_in;
    std::set<std::thread::id> reading;
    bool released = false;
    const auto wait_for_the_others = [&] {
        std::unique_lock lock(m);
        if (released) return;
        reading.insert(std::this_thread::get_id());
        if (reading.size() >= c.takers) {
            released = true;
            all_in.notify_all();
        }
        all_in.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
        released = true;
    };
    std::vector<std::string> names;
    std::vector<file_result> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string bytes = random_bytes(small_split / 2, 900 + i);
        names.push_back(numbered("m", i));
        fs.files[names.back()] = {.bytes = bytes, .before_read = wait_for_the_others, .in_memory = c.in_memory};
        expected.push_back(measured(bytes));
    }
    expect_lines(fs, names, expected, {.cpus = c.cpus, .split_from = small_split});
    EXPECT_EQ(fs.opening_threads_but(std::this_thread::get_id()), c.takers);
}

INSTANTIATE_TEST_SUITE_P(Measure, NameTakers,
                         testing::Values(takers_case{"in_memory", 64, true, 16},
                                         takers_case{"in_memory_twelve_cpus", 12, true, 12},
                                         takers_case{"from_the_disk", 64, false, 8},
                                         takers_case{"from_the_disk_four_cpus", 4, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    fs.opens_wait_for_a_batch = c.lanes > 0 && c.descriptors > 64 && c.thread_starts > 0;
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
    limited_threads threads(c.thread_starts);
    expect_lines(fs, names, expected, {.cpus = c.cpus, .threads = &threads, .split_from = small_split});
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

// Each worker writes every page of its buffer before it reads into it
// (under Wine a read first reads a byte of each page and writes it back,
// and a page first mapped so costs the other CPUs an interrupt when the
// write replaces it). Seen from the file system: at every read the pages of
// the buffer are in memory already. Only in a process of its own, as ctest
// runs each case, are the buffers untouched before the run.
bool resident(const unsigned char* buffer, std::size_t n) {
    const long size = sysconf(_SC_PAGESIZE);
    if (size <= 0) return true;
    const auto page = static_cast<std::uintptr_t>(size);
    const auto at = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t first = at & ~(page - 1);
    const std::size_t pages = (at + n - first + page - 1) / page;
    std::vector<unsigned char> in(pages);
    void* from = reinterpret_cast<void*>(first);  // NOLINT(performance-no-int-to-ptr)
    // A system (or emulator) that does not tell cannot fail the case.
    if (mincore(from, pages * page, in.data()) != 0) return true;
    return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

struct buffer_case {
    const char* name;
    unsigned cpus;
    bool in_memory;  // the large file's blocks go to every worker
};

class WorkerBuffers : public testing::TestWithParam<buffer_case> {};

TEST_P(WorkerBuffers, WrittenBeforeTheFirstRead) {
    const buffer_case& c = GetParam();
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    // Regular files only: the calling thread, which reads only streams
    // when workers run, reads nothing.
    for (std::size_t i = 0; i < 12; ++i) {
        const std::string bytes = random_bytes(i == 0 ? 5 * small_split + 7 : 300, 60 + i);
        names.push_back(numbered("f", static_cast<int>(i)));
        fs.files[names.back()] = {.bytes = bytes, .in_memory = c.in_memory};
        expected.push_back(measured(bytes));
    }
    std::atomic<unsigned> untouched{0};
    fs.read_into = [&](const unsigned char* buffer, std::size_t n) {
        if (!resident(buffer, n)) ++untouched;
    };
    expect_lines(fs, names, expected, {.cpus = c.cpus, .split_from = small_split});
    EXPECT_EQ(untouched.load(), 0u) << "reads into a buffer whose pages had not been written yet";
}

INSTANTIATE_TEST_SUITE_P(Measure, WorkerBuffers,
                         testing::Values(buffer_case{"two_cpus", 2, false}, buffer_case{"every_worker", 64, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fake file system, with the size of each batch and how many of its
// files were read whole kept in the order of each lane.
class batch_log final : public file_system {
public:
    explicit batch_log(fake_files& fs) : fs_(fs) {}
    struct batch {
        std::size_t size, whole;
    };
    std::map<unsigned, std::vector<batch>> lanes;

    name_kind look_up(const char* name) override { return fs_.look_up(name); }
    open_result open(const char* name) override { return fs_.open(name); }
    read_result read(file_id f, unsigned char* b, std::size_t n) override { return fs_.read(f, b, n); }
    read_result read_at(file_id f, std::uint64_t at, unsigned char* b, std::size_t n) override {
        return fs_.read_at(f, at, b, n);
    }
    void close(file_id f) override { fs_.close(f); }
    std::optional<file_id> share(file_id f) override { return fs_.share(f); }
    void unshare(file_id f, file_id s) override { fs_.unshare(f, s); }
    bool in_memory(file_id f, std::uint64_t size) override { return fs_.in_memory(f, size); }
    unsigned prepare_batches(unsigned want) override { return fs_.prepare_batches(want); }
    void end_batches(unsigned lane) override { fs_.end_batches(lane); }
    unsigned free_descriptors(unsigned at_most) override { return fs_.free_descriptors(at_most); }
    void read_small_files(unsigned lane, std::span<small_file> files, unsigned char* buffer,
                          std::size_t slice) override {
        fs_.read_small_files(lane, files, buffer, slice);
        // Read whole, or no open for the claimer: missing, or a stream.
        const auto whole = static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const small_file& f) {
            return f.whole || f.kind == name_kind::missing || f.kind == name_kind::stream;
        }));
        const std::lock_guard lock(m_);
        lanes[lane].push_back({files.size(), whole});
    }

private:
    fake_files& fs_;
    std::mutex m_;
};

// A batch claims its names before their sizes are known: each claims at
// most twice as many as the one before on its lane read whole (at least
// one), so that a thread does not hold many larger files while the others
// are idle; batches of small files stay full.
struct claim_case {
    const char* name;
    std::size_t size;          // of each file but every seventh
    std::size_t seventh_size;  // of every seventh file
    bool full;                 // every batch but the last is full
    // Instead of a file: every name but every seventh is missing, or a
    // stream.
    std::optional<name_kind> others = std::nullopt;
};

class BatchClaims : public testing::TestWithParam<claim_case> {};

TEST_P(BatchClaims, AsManyAsTheLastReadWhole) {
    const claim_case& c = GetParam();
    fake_files fs;
    fs.batch_lanes = schedule::name_workers;
    std::vector<std::string> names;
    std::vector<const char*> argv;
    std::vector<file_result> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string bytes = random_bytes(i % 7 == 6 ? c.seventh_size : c.size, 2000 + i);
        names.push_back(numbered("c", i));
        if (i % 7 != 6 && c.others == name_kind::missing) {
            expected.push_back(cannot_open);
            continue;
        }
        const bool stream = i % 7 != 6 && c.others == name_kind::stream;
        fs.files[names.back()] = {.bytes = bytes, .type = stream ? fake_file::kind::stream : fake_file::kind::regular};
        expected.push_back(measured(bytes));
    }
    argv.reserve(names.size());
    for (const auto& n : names) argv.push_back(n.c_str());
    batch_log log(fs);
    kept_lines out;
    measure_files(argv, log, {.cpus = 8, .split_from = small_split}, out);
    ASSERT_EQ(out.lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(out.lines[i].second.total, expected[i].total) << names[i];
        EXPECT_EQ(out.lines[i].second.bits, expected[i].bits) << names[i];
    }
    std::size_t partial = 0;
    for (const auto& [lane, batches] : log.lanes) {
        for (std::size_t k = 0; k < batches.size(); ++k) {
            if (batches[k].size < schedule::batch_files) ++partial;
            if (k == 0) continue;
            const std::size_t most = std::clamp<std::size_t>(2 * batches[k - 1].whole, 1, schedule::batch_files);
            EXPECT_LE(batches[k].size, most)
                << "lane " << lane << ", batch " << k << ": after " << batches[k - 1].whole << " read whole";
        }
    }
    if (c.full) {
        EXPECT_LE(partial, 1u) << "batches of small files were not full";
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, BatchClaims,
                         testing::Values(claim_case{"small_files", 1000, 3000, true},
                                         claim_case{"larger_than_the_slice", 20 * KiB, 30 * KiB, false},
                                         claim_case{"some_larger", 1000, 20 * KiB, false},
                                         claim_case{"few_small", 20 * KiB, 1000, false},
                                         claim_case{"missing_names", 1000, 1000, true, name_kind::missing},
                                         claim_case{"streams", 1000, 1000, true, name_kind::stream}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
