// A split file's blocks, through measure_files(): every byte of a large file
// counted once, whatever the threads that help, at most 8 readers of a file
// read from the disk, and the blocks of one name alone left to its helpers.
#include <gtest/gtest.h>

#include "core/thread_starter.h"
#include "expect_lines.h"
#include "fake_files.h"
#include "limited_threads.h"

namespace {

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

// At the end of a run, once every name is claimed, a file from an eighth of
// the split size on is counted in blocks by the workers that would be idle;
// measured alone, where threads would have to start for it, it is not.
TEST(MeasurePromises, LateFilesAreSplitAtTheEnd) {
    const std::string late = random_bytes(small_split - 1000, 41);
    const auto slow_reads = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    fake_files fs;
    fs.files["a"] = {.bytes = "a"};
    fs.files["b"] = {.bytes = "bb"};
    fs.files["late"] = {.bytes = late, .before_read = slow_reads};
    expect_lines(fs, {"a", "b", "late"}, {measured("a"), measured("bb"), measured(late)},
                 {.cpus = 8, .split_from = small_split});
    EXPECT_GE(fs.peak_readers("late"), 2) << "the last file was counted by one thread";
    fake_files alone;
    alone.files["late"] = {.bytes = late};
    expect_lines(alone, {"late"}, {measured(late)}, {.cpus = 8, .split_from = small_split});
    EXPECT_EQ(alone.peak_readers("late"), 0) << "one name alone was split";
}

// A helper that has no handle of its own, or whose handle has no
// descriptor for a read (as under Wine with few descriptors), gives its
// blocks back: the file's owner reads them through its own handle, and every
// byte is still counted once. Files split from 2 MiB on have blocks of 256
// KiB, each two reads, so a helper gives back part of a block.
struct helper_case {
    const char* name;
    bool share_fails;
    std::optional<unsigned> shared_reads;
    bool in_memory;
};

void PrintTo(const helper_case& c, std::ostream* os) { *os << c.name; }

class HelperWithoutDescriptor : public testing::TestWithParam<helper_case> {};

TEST_P(HelperWithoutDescriptor, OwnerReadsItsBlocks) {
    const auto& c = GetParam();
    constexpr std::uint64_t split = 2 * MiB;
    const std::string big = random_bytes(5 * MiB + 777, 21);
    const std::string other = random_bytes(3 * MiB + 5, 22);
    // Slow reads, so that the helpers come while blocks are left.
    const auto slow_reads = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
    unsigned short_ran = 0;
    for (unsigned cpus : {2u, 3u, 8u, 17u}) {
        fake_files fs;
        const fake_file failing{.bytes = big,
                                .before_read = slow_reads,
                                .in_memory = c.in_memory,
                                .share_fails = c.share_fails,
                                .shared_reads = c.shared_reads};
        fs.files["big"] = failing;
        fs.files["other"] = {.bytes = other, .in_memory = c.in_memory};
        fs.files["big2"] = failing;
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(fs, {"big", "other", "big2"}, {measured(big), measured(other), measured(big)},
                     {.cpus = cpus, .split_from = split});
        short_ran += fs.reads_refused.load();
    }
    if (!c.share_fails) {
        EXPECT_GT(short_ran, 0u) << "no helper ran short: the case did not happen";
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, HelperWithoutDescriptor,
                         testing::Values(helper_case{"share_fails", true, std::nullopt, false},
                                         helper_case{"share_fails_in_memory", true, std::nullopt, true},
                                         helper_case{"no_descriptor_at_first_read", false, 0, false},
                                         helper_case{"no_descriptor_mid_block", false, 1, false},
                                         helper_case{"no_descriptor_later", false, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One name alone: the calling thread starts its helpers while it runs, and
// the system puts a thread just started beside the one that started it, so
// the caller leaves the blocks to them, one for each CPU, and reads only
// what a helper gave back. Every byte is counted once all the same when the
// helpers have no handle, or run short of descriptors in a block.
struct alone_case {
    const char* name;
    bool share_fails;
    std::optional<unsigned> shared_reads;
    bool in_memory;
    bool caller_reads;  // the caller must read blocks: those given back
};

void PrintTo(const alone_case& c, std::ostream* os) { *os << c.name; }

class OneNameAlone : public testing::TestWithParam<alone_case> {};

TEST_P(OneNameAlone, CallerLeavesTheBlocksToItsHelpers) {
    const auto& c = GetParam();
    const std::string big = random_bytes(80 * small_split + 777, 23);
    // Slow reads, so that every helper comes while blocks are left.
    const auto slow_reads = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
    for (unsigned cpus : {2u, 3u, 8u}) {
        fake_files fs;
        fs.files["big"] = {.bytes = big,
                           .before_read = slow_reads,
                           .in_memory = c.in_memory,
                           .share_fails = c.share_fails,
                           .shared_reads = c.shared_reads};
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(fs, {"big"}, {measured(big)}, {.cpus = cpus, .split_from = small_split});
        const std::set<std::thread::id> readers = fs.block_readers("big");
        EXPECT_EQ(readers.count(std::this_thread::get_id()), c.caller_reads ? 1u : 0u)
            << (c.caller_reads ? "the blocks given back were not read by the caller"
                               : "the caller counted blocks beside its helpers");
        // A helper that gave blocks back lets no other join.
        if (!c.caller_reads) {
            EXPECT_GE(readers.size() - readers.count(std::this_thread::get_id()), 2u)
                << "the helpers did not share the blocks";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, OneNameAlone,
                         testing::Values(alone_case{"helped", false, std::nullopt, false, false},
                                         alone_case{"helped_in_memory", false, std::nullopt, true, false},
                                         alone_case{"share_fails", true, std::nullopt, false, true},
                                         alone_case{"no_descriptor_mid_block", false, 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One name alone on more CPUs than it may start helpers for (more than
// max_workers; under Wine, more than the kernel's first table of descriptors
// holds): the caller counts blocks beside them on the CPU left, and no more
// threads read than the helpers and the caller.
TEST(OneNameAlone, CallerCountsBesideItsHelpersOnTheCpuLeft) {
    const std::string big = random_bytes(80 * small_split + 777, 25);
    const std::thread::id caller = std::this_thread::get_id();
    const struct {
        const char* name;
        unsigned cpus;
        unsigned thread_descriptors;
        unsigned helpers;
    } cases[] = {{"beyond max_workers", schedule::max_workers + 4, 0, schedule::max_workers},
                 {"under Wine, beyond the first table", schedule::first_table_workers(4) + 1, 4,
                  schedule::first_table_workers(4)}};
    for (const auto& c : cases) {
        fake_files fs;
        // A helper's reads wait until the caller has read a block (for 3 s
        // at most): a caller that counts once it has started its helpers
        // gets blocks however slowly they start (under ThreadSanitizer, 15
        // starts outlasted the reads of every block).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        const auto reads = [&fs, caller, until] {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            while (std::this_thread::get_id() != caller && fs.block_readers("big").count(caller) == 0 &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        fs.files["big"] = {.bytes = big, .before_read = reads, .in_memory = true};
        SCOPED_TRACE(c.name);
        expect_lines(fs, {"big"}, {measured(big)},
                     {.cpus = c.cpus, .thread_descriptors = c.thread_descriptors, .split_from = small_split});
        const std::set<std::thread::id> readers = fs.block_readers("big");
        EXPECT_EQ(readers.count(std::this_thread::get_id()), 1u) << "the caller left a CPU idle and slept";
        EXPECT_GE(readers.size(), 3u) << "the helpers did not share the blocks";
        EXPECT_LE(readers.size(), c.helpers + 1) << "more threads read than the helpers it may start and itself";
    }
}

// One name alone whose helpers never come: none starts, or each start
// succeeds but the thread never runs (as Wine ends a thread it has no
// descriptor for). The caller, which leaves its blocks to its helpers,
// stops waiting for them and counts every block itself.
class never_runs final : public thread_starter {
public:
    bool start(unsigned, void (*)(void*), void*) override { return true; }
    void join(unsigned) override {}
};

TEST(OneNameAlone, CallerCountsItselfWhenNoHelperComes) {
    const std::string big = random_bytes(20 * small_split + 5, 24);
    for (bool in_memory : {false, true}) {
        for (bool started : {false, true}) {
            never_runs threads;
            limited_threads none(0);
            fake_files fs;
            fs.files["big"] = {.bytes = big, .in_memory = in_memory};
            SCOPED_TRACE(std::string(in_memory ? "in memory" : "from the disk") +
                         (started ? ", helpers started that never run" : ", no helper starts"));
            measure_options options{.cpus = 4, .split_from = small_split};
            if (started) {
                options.threads = &threads;
            } else {
                options.threads = &none;
            }
            // Each run takes a wait of 20 ms at most: a caller that waits
            // for good hangs.
            expect_lines(fs, {"big"}, {measured(big)}, options, std::chrono::seconds(10));
            EXPECT_EQ(fs.block_readers("big"), std::set{std::this_thread::get_id()})
                << "the blocks were not read by the caller alone";
        }
    }
}

// When the owner of a split file cannot read one of its own blocks, and
// nothing else the run holds could free a descriptor, the file cannot be
// read, as one read after the other finds; only a helper gives a block back.
// Here the owner's first block read has no descriptor, once, and no helper
// has a handle: an owner that gave its block back would leave the blocks
// after it uncounted, and print a value of part of the file.
TEST(MeasurePromises, OwnerThatCannotReadItsBlockCannotReadTheFile) {
    const std::string big = random_bytes(4 * small_split + 99, 61);
    for (unsigned cpus : {1u, 2u, 8u}) {
        fake_files fs;
        std::atomic<unsigned> reads{0};
        // Read 0 is the first, sequential one; read 1 the owner's first block.
        fs.files["big"] = {.bytes = big, .share_fails = true, .no_descriptor = [&] { return reads++ == 1; }};
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(fs, {"big"}, {cannot_read}, {.cpus = cpus, .split_from = small_split});
        EXPECT_EQ(fs.reads_refused.load(), 1u);
    }
}

}  // namespace
