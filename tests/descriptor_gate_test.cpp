// The descriptor gate, through measure_files(): descriptors that run out
// fail no file that exists, a failed open gives its descriptor back, and
// scarce descriptors go to the names in their order.
#include <gtest/gtest.h>

#include "expect_lines.h"
#include "fake_files.h"
#include "kept_lines.h"
#include "limited_threads.h"
#include "mixture.h"

namespace {

// With few descriptors left, files wait for one another's to close rather
// than fail; with none at all, each fails at once instead of waiting. Also
// where the look-ups say nothing, so that workers find the streams at their
// open and hand them over, each holding its descriptor until its turn.
class Descriptors : public testing::TestWithParam<unsigned> {};

TEST_P(Descriptors, RunningOutNeverFailsAFileThatExists) {
    mixture m;
    m.fs.descriptor_limit = GetParam();
    for (const bool look_ups_fail : {false, true}) {
        m.fs.look_ups_fail = look_ups_fail;
        for (unsigned cpus : {1u, 8u}) {
            SCOPED_TRACE("cpus " + std::to_string(cpus) + (look_ups_fail ? ", look-ups fail" : ""));
            expect_lines(m.fs, m.names, m.expected, {.cpus = cpus});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, Descriptors, testing::Values(1u, 2u, 5u));

TEST(Measure, NoDescriptorAtAllFailsEveryOpen) {
    mixture m;
    m.fs.descriptor_limit = 0;
    const std::vector<file_result> expected(m.names.size(), cannot_open);
    for (unsigned cpus : {1u, 8u}) expect_lines(m.fs, m.names, expected, {.cpus = cpus});
}

// A failed open may have held a descriptor for a moment, and counts as one
// given back: here the only descriptor is held by the open of a missing
// name when the open of an existing file is refused.
TEST(MeasurePromises, FailedOpenGivesItsDescriptorBack) {
    fake_files fs;
    fs.descriptor_limit = 1;
    fs.reported_free = 64;  // the limit is the system's, not the process's
    fs.missing_holds_until_refusal = true;
    fs.look_ups_fail = true;  // so that the missing name is opened
    std::atomic<bool> first_try{true};
    fs.files["hello"] = {.bytes = "hello", .before_open = [&] {
                             if (first_try.exchange(false)) (void)fs.wait_for_missing_to_hold();
                         }};
    expect_lines(fs, {"missing", "hello"}, {cannot_open, measured("hello")}, {.cpus = 2});
    EXPECT_GE(fs.refusals.load(), 1u) << "the open of hello was never refused: the case did not happen";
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

// The threads that take names are those the free descriptors hold: here 4,
// with 5 free (one is the printing thread's). The workers started later to
// help with the large file's blocks read through its owner's descriptor
// and then take no names, so no open ever finds the descriptors used up.
TEST(MeasurePromises, HelpersStartedLaterTakeNoNamesTheDescriptorsDoNotHold) {
    fake_files fs;
    fs.descriptor_limit = 5;
    std::vector<std::string> names{"large"};
    // Slow reads, so that the helpers come before its blocks are handed out.
    fs.files["large"] = {.bytes = random_bytes(8 << 20, 7),
                         .before_read = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }};
    std::vector<file_result> expected{measured(fs.files["large"].bytes)};
    for (int i = 0; i < 600; ++i) {
        names.push_back(numbered("f", i));
        fs.files[names.back()] = {.bytes = random_bytes(300 + static_cast<std::size_t>(i), 900 + i)};
        expected.push_back(measured(fs.files[names.back()].bytes));
    }
    expect_lines(fs, names, expected, {.cpus = 12, .split_from = 256 << 10});
    EXPECT_GE(fs.block_readers("large").size(), 5u)
        << "no worker beyond the 4 that take names helped: the case did not happen";
    EXPECT_LE(fs.opening_threads_but(std::this_thread::get_id()), 4u) << "more workers opened files than took names";
    EXPECT_EQ(fs.refusals.load(), 0u)
        << "an open found no descriptor: more threads took names than the descriptors hold";
}

// A read that has no descriptor after a good open (as under Wine, where a
// handle takes its Unix descriptor at its first read) waits for another of
// the run's files to close and tries again; it gives cannot_read only when
// nothing the run holds could free one: at once when no other file is open,
// and once the others have closed when it still has none. `f`'s reads
// through its own handle have none from its read number `refused_from` on,
// while `g` is open (or for good); `g` reads only once one was refused, so
// it is open then. Read 0 is the first, sequential one; with helpers, the
// owner is sure to read only its first block (read 1) itself.
struct read_case {
    const char* name;
    std::size_t f_size;
    unsigned refused_from;
    bool for_good;
    unsigned cpus;
};

void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class ReadWithoutDescriptor : public testing::TestWithParam<read_case> {};

TEST_P(ReadWithoutDescriptor, WaitsForAFileToClose) {
    const auto& c = GetParam();
    fake_files fs;
    const std::string f = random_bytes(c.f_size, 31);
    const std::string g = random_bytes(5000, 32);
    std::atomic<unsigned> reads{0};
    std::atomic<bool> g_open{false};
    fs.files["f"] = {.bytes = f,
                     .max_read = 20000,
                     .before_read =
                         [&] {
                             for (int k = 0; k < 200 && c.cpus > 1 && !g_open.load(); ++k) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                             }
                         },
                     .no_descriptor = [&] { return reads++ >= c.refused_from && (c.for_good || fs.closes("g") == 0); }};
    fs.files["g"] = {.bytes = g,
                     .holding_descriptor = [&] { g_open = true; },
                     .before_read =
                         [&] {
                             for (int k = 0; k < 200 && fs.reads_refused.load() == 0; ++k) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                             }
                         }};
    std::vector<std::string> names{"f"};
    std::vector<file_result> expected{c.for_good ? cannot_read : measured(f)};
    if (c.cpus > 1) {
        names.emplace_back("g");
        expected.push_back(measured(g));
    }
    // Well before the patience of a read that waits (10 s) runs out: a read
    // that cannot be freed fails at once.
    expect_lines(fs, names, expected, {.cpus = c.cpus, .split_from = small_split}, std::chrono::seconds(5));
    EXPECT_GT(fs.reads_refused.load(), 0u) << "no read was refused: the case did not happen";
}

INSTANTIATE_TEST_SUITE_P(Measure, ReadWithoutDescriptor,
                         testing::Values(read_case{"first_read", 5000, 0, false, 2},
                                         read_case{"later_read", 100000, 2, false, 2},
                                         read_case{"in_blocks", 4 * small_split, 3, false, 2},
                                         read_case{"in_blocks_helped", 4 * small_split, 1, false, 8},
                                         read_case{"alone", 5000, 0, true, 1},
                                         read_case{"alone_later_read", 4 * small_split, 3, true, 1},
                                         read_case{"other_closed", 5000, 0, true, 2},
                                         read_case{"other_closed_in_blocks", 4 * small_split, 1, true, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Names s0 P s2 s3 s4 BIG s6 s7 s8 R s10 ... s75: P and R are streams (FIFOs
// whose writers have written), BIG 100,000 bytes, the others a few bytes
// each. BIG's open is refused for want of a descriptor, once or every time,
// while a worker may hold R, opened ahead, waiting for BIG's line: BIG does
// not wait for it. Every line comes, in order; BIG's is "cannot open" when
// every open is refused, and either line when only the first is (whether
// a descriptor was given back meanwhile is up to the timing).
struct held_by_later_case {
    const char* name;
    unsigned cpus;
    unsigned thread_starts;
    unsigned lanes;  // batches of small files
    unsigned big_refusals;
    // Where the look-ups do not tell the streams (as on Windows, or for a
    // FIFO put in place of a file between look-up and open), workers open
    // them ahead and hand them over, held until their turn.
    bool streams_told = true;
};

void PrintTo(const held_by_later_case& c, std::ostream* os) { *os << c.name; }

class HeldByALaterName : public testing::TestWithParam<held_by_later_case> {};

TEST_P(HeldByALaterName, NeverKeepsTheNextLineWaiting) {
    const held_by_later_case& c = GetParam();
    fake_files fs;
    fs.batch_lanes = c.lanes;
    fs.look_ups_fail = !c.streams_told;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    const std::string big = random_bytes(100000, 21);
    for (int i = 0; i < 76; ++i) {
        std::string name = numbered("s", i);
        fake_file f{.bytes = random_bytes(3 + i % 5, 300 + i)};
        if (i == 1 || i == 9) {
            name = i == 1 ? "P" : "R";
            f = {.bytes = "written by " + name, .type = fake_file::kind::stream};
        } else if (i == 5) {
            name = "BIG";
            f = {.bytes = big, .refused_opens = c.big_refusals};
        }
        expected.push_back(i == 5 ? cannot_open : measured(f.bytes));
        fs.files[name] = std::move(f);
        names.push_back(name);
    }
    std::vector<const char*> argv;
    argv.reserve(names.size());
    for (const auto& n : names) argv.push_back(n.c_str());
    kept_lines out;
    limited_threads threads(c.thread_starts);
    run_or_abort_on_hang([&] { measure_files(argv, fs, {.cpus = c.cpus, .threads = &threads}, out); },
                         std::chrono::seconds(30));
    ASSERT_EQ(out.lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [name, got] = out.lines[i];
        EXPECT_EQ(name, names[i]) << "line " << i;
        const bool either = i == 5 && c.big_refusals == 1;
        const file_result want = either && got.what == file_result::kind::measured ? measured(big) : expected[i];
        EXPECT_EQ(got.what, want.what) << name;
        EXPECT_EQ(got.total, want.total) << name;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.bits), std::bit_cast<std::uint64_t>(want.bits)) << name;
    }
    EXPECT_GE(fs.refusals.load(), 1u) << "BIG's open was never refused: the case did not happen";
    EXPECT_EQ(fs.open_now.load(), 0u) << "a file was left open";
}

constexpr unsigned every_open = std::numeric_limits<unsigned>::max();
constexpr unsigned all_threads = std::numeric_limits<unsigned>::max();

INSTANTIATE_TEST_SUITE_P(
    Measure, HeldByALaterName,
    testing::Values(held_by_later_case{"one_cpu_refused_once", 1, all_threads, 0, 1},
                    held_by_later_case{"one_cpu_refused_always", 1, all_threads, 0, every_open},
                    held_by_later_case{"two_cpus_refused_once", 2, all_threads, 0, 1},
                    held_by_later_case{"two_cpus_refused_always", 2, all_threads, 0, every_open},
                    held_by_later_case{"all_cpus_refused_once", 15, all_threads, 0, 1},
                    held_by_later_case{"all_cpus_refused_always", 15, all_threads, 0, every_open},
                    held_by_later_case{"batches_refused_once", 15, all_threads, 8, 1},
                    held_by_later_case{"batches_refused_always", 15, all_threads, 8, every_open},
                    held_by_later_case{"two_cpus_batches_refused_always", 2, all_threads, 8, every_open},
                    held_by_later_case{"no_thread_starts_refused_always", 8, 0, 8, every_open},
                    held_by_later_case{"untold_two_cpus_refused_once", 2, all_threads, 0, 1, false},
                    held_by_later_case{"untold_two_cpus_refused_always", 2, all_threads, 0, every_open, false},
                    held_by_later_case{"untold_all_cpus_refused_always", 15, all_threads, 0, every_open, false},
                    held_by_later_case{"untold_batches_refused_always", 15, all_threads, 8, every_open, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A helper's handle that is the file itself (share() on Linux) is not a
// second descriptor held. Counted as one, the run would seem to hold a file
// after `big` closed, and the open of `g`, refused for want of a descriptor
// with nothing else open, would wait for good instead of failing as it
// would one name after the other.
TEST(MeasurePromises, AFileSharedAsItselfIsHeldOnce) {
    const std::string big = random_bytes(8 * small_split + 5, 51);
    const auto slow_reads = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    for (unsigned cpus : {3u, 8u, 16u}) {
        fake_files fs;
        fs.share_is_self = true;
        fs.files["big"] = {.bytes = big, .before_read = slow_reads, .in_memory = true};
        // g's open is refused once a helper reads big.
        fs.files["g"] = {.bytes = "g",
                         .before_open =
                             [&] {
                                 for (int k = 0; k < 2000 && fs.shared_self.load() == 0; ++k) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 }
                             },
                         .refused_opens = std::numeric_limits<unsigned>::max()};
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(fs, {"big", "g"}, {measured(big), cannot_open}, {.cpus = cpus, .split_from = small_split},
                     std::chrono::seconds(20));
        EXPECT_GT(fs.shared_self.load(), 0u) << "no helper shared big: the case did not happen";
    }
}

// Every read refused for want of memory (ENOMEM, ENOBUFS from every read):
// each name's wait ends at once, as one name after the other would end it,
// when every other holder waits itself or is handed over behind it; the earliest
// gives up first, and its close lets the next one try again. No wait needs
// its tick here, so the tick is made a minute long: a wait for a thread
// that is itself waiting shows as a hang. Nor is any read tried but after a
// release.
struct refused_case {
    int names;
    unsigned cpus;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.names << " names, " << c.cpus << " CPUs"; }

class EveryReadRefused : public testing::TestWithParam<refused_case> {};

TEST_P(EveryReadRefused, EachNameGivesUpAsItWouldAlone) {
    const refused_case& c = GetParam();
    fake_files fs;
    std::vector<std::string> names;
    for (int i = 0; i < c.names; ++i) {
        names.push_back(numbered("f", i));
        // 100 bytes to 70 KB.
        fs.files[names.back()] = {.bytes = random_bytes(100 + static_cast<std::size_t>(i) * 7919 % 70000, 70 + i),
                                  .shared_reads = 0,
                                  .no_descriptor = [] { return true; }};
    }
    const std::vector<file_result> expected(names.size(), cannot_read);
    expect_lines(fs, names, expected, {.cpus = c.cpus, .wait_tick = std::chrono::minutes(1)}, std::chrono::seconds(30));
    // A release lets the earliest waiting name try first: about two reads a
    // name (600 for 300 names on 8 threads; six a name, 1,700 to 2,000,
    // when every waiting name tried at every release).
    EXPECT_GE(fs.reads_refused.load(), names.size());
    EXPECT_LE(fs.reads_refused.load(), 4 * names.size()) << "names that wait tried at every release";
}

INSTANTIATE_TEST_SUITE_P(Measure, EveryReadRefused,
                         testing::Values(refused_case{4, 1}, refused_case{4, 2}, refused_case{4, 8},
                                         refused_case{4, 15}, refused_case{17, 2}, refused_case{17, 8},
                                         refused_case{17, 15}, refused_case{300, 2}, refused_case{300, 8},
                                         refused_case{300, 15}),
                         [](const auto& info) {
                             return std::to_string(info.param.names) + "_names_" + std::to_string(info.param.cpus) +
                                    "_cpus";
                         });

// A call whose wait can end only when an open still in the system returns
// (here a FIFO's, whose writer comes once the first line is out) gives up
// after its patience: 500 ticks (10 s of 20 ms ones), counted as ticks, so
// that the test can make them 1 ms long. A read and an open wait alike: each
// is tried once on the worker that claimed it, which leaves it to the
// printing thread, then there in its turn at once and after each tick but
// the last, 501 times in all, each refused for want of a descriptor (or
// memory).
class WaitingForAnOpen : public testing::TestWithParam<bool> {};

TEST_P(WaitingForAnOpen, GivesUpAfterItsPatience) {
    const bool reads = GetParam();
    fake_files fs;
    kept_lines out;
    std::atomic<bool> fifo_opening{false};
    std::atomic<bool> writer_gave_up{false};
    const auto after_the_fifo = [&] {
        for (int k = 0; k < 500 && !fifo_opening.load(); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    if (reads) {
        fs.files["f"] = {.bytes = "never read", .before_read = after_the_fifo, .no_descriptor = [] { return true; }};
    } else {
        fs.files["f"] = {.bytes = "never opened",
                         .before_open = after_the_fifo,
                         .refused_opens = std::numeric_limits<unsigned>::max()};
    }
    fs.files["fifo"] = {.bytes = "written",
                        .type = fake_file::kind::stream,
                        .before_open =
                            [&] {
                                fifo_opening = true;
                                writer_gave_up = !out.wait_for_lines(1, std::chrono::seconds(60));
                            },
                        .looks_like = name_kind::unknown};
    expect_lines_in(out, fs, {"f", "fifo"}, {reads ? cannot_read : cannot_open, measured("written")},
                    {.cpus = 2, .wait_tick = std::chrono::milliseconds(1)}, std::chrono::seconds(90));
    EXPECT_FALSE(writer_gave_up.load()) << "f's line never came while the FIFO's open waited";
    EXPECT_EQ(reads ? fs.reads_refused.load() : fs.refusals.load(), 501u) << "f did not wait 500 ticks";
}

INSTANTIATE_TEST_SUITE_P(Measure, WaitingForAnOpen, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "read" : "open"; });

// The patience is only for opens still in the system: a read waits as long
// as it takes for a file that is being read, as one name after the other
// would wait for it. Here `f` has no descriptor while `g`, after it, is
// open: its worker leaves it to the printing thread, which reads it in its
// turn, and g's worker reads g until f's read has been refused 600 times,
// more than the 500 ticks of patience (1 ms each here); then g closes, and
// f reads.
TEST(MeasurePromises, ReadWaitsWithoutBoundForAFileBeingRead) {
    fake_files fs;
    const std::string f = random_bytes(5000, 73);
    const std::string g = random_bytes(3000, 74);
    std::atomic<bool> g_open{false};
    fs.files["f"] = {.bytes = f,
                     .before_read =
                         [&] {
                             for (int k = 0; k < 1000 && !g_open.load(); ++k) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                         },
                     .no_descriptor = [&] { return fs.closes("g") == 0; }};
    fs.files["g"] = {.bytes = g,
                     .holding_descriptor = [&] { g_open = true; },
                     .before_read =
                         [&] {
                             for (int k = 0; k < 10000 && fs.reads_refused.load() < 600; ++k) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                         }};
    expect_lines(fs, {"f", "g"}, {measured(f), measured(g)}, {.cpus = 2, .wait_tick = std::chrono::milliseconds(1)},
                 std::chrono::seconds(60));
    EXPECT_GE(fs.reads_refused.load(), 600u) << "f's read was not refused for longer than the patience";
}

// The rings of the batches hold descriptors of their own (one a lane). When
// the limit falls below them while a stream is open, a name whose open is
// refused first gives up a ring that is not in a batch, then waits: the
// lines are those of one CPU, which has no rings, not "cannot open" for a
// file that exists. The last name is a large file, which a worker opens, or
// a stream its look-up tells, which the printing thread (with no lane of
// its own) opens.
class RingGivenUp : public testing::TestWithParam<bool> {};

TEST_P(RingGivenUp, BeforeAName) {
    const bool last_is_a_stream = GetParam();
    fake_files fs;
    fs.batch_lanes = 8;
    fs.lanes_hold_descriptors = true;
    fs.descriptor_limit = 100;
    std::atomic<bool> lowered{false};
    const std::string piped = random_bytes(3000, 71);
    const std::string big = random_bytes(100 * KiB, 72);
    fs.files["pipe"] = {.bytes = piped, .type = fake_file::kind::stream, .holding_descriptor = [&] {
                            // Only the rings' descriptors are left, and none after the pipe closes.
                            fs.descriptor_limit = 8;
                            lowered = true;
                        }};
    std::vector<std::string> names{"pipe"};
    std::vector<file_result> expected{measured(piped)};
    for (int i = 0; i < 100; ++i) {
        names.push_back(numbered("s", i));
        fs.files[names.back()] = {.bytes = random_bytes(10 + i, 80 + i)};
        expected.push_back(measured(fs.files[names.back()].bytes));
    }
    names.emplace_back("last");
    fs.files["last"] = {.bytes = big,
                        .type = last_is_a_stream ? fake_file::kind::stream : fake_file::kind::regular,
                        .before_open = [&] {
                            for (int k = 0; k < 500 && !lowered.load(); ++k) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                        }};
    expected.push_back(measured(big));
    expect_lines(fs, names, expected, {.cpus = 15}, std::chrono::seconds(30));
    EXPECT_TRUE(lowered.load());
    EXPECT_GE(fs.lanes_ended.load(), 1u) << "no ring was given up: the case did not happen";
    EXPECT_GT(fs.read_in_batches.load(), 0u) << "the batches were not used";
}

INSTANTIATE_TEST_SUITE_P(Measure, RingGivenUp, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "for_a_stream" : "for_a_file"; });

// A name that found no descriptor tries again on a timer, not only when one
// of the program's files is closed: the system's table can free up from
// outside. Here the only other file the program holds is `slow`, after
// `hello`, which is read until hello has opened; the limit is raised once
// hello's open was refused. Waiting for slow's close alone, hello opens
// only after.
TEST(MeasurePromises, NoDescriptorRetriesOnATimer) {
    for (unsigned cpus : {2u, 8u}) {
        fake_files fs;
        fs.descriptor_limit = 1;
        fs.reported_free = 64;  // the limit is the system's, not the process's
        std::atomic<bool> slow_open{false};
        std::atomic<bool> hello_open{false};
        std::atomic<bool> seen_while_read{false};
        fs.files["slow"] = {.bytes = "typed",
                            .holding_descriptor = [&] { slow_open = true; },
                            .before_read =
                                [&] {
                                    if (seen_while_read.load()) return;
                                    for (int k = 0; k < 300 && !hello_open.load(); ++k) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                    }
                                    seen_while_read = hello_open.load();
                                }};
        fs.files["hello"] = {.bytes = "hello",
                             .before_open =
                                 [&] {
                                     for (int k = 0; k < 300 && !slow_open.load(); ++k) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     }
                                 },
                             .holding_descriptor = [&] { hello_open = true; }};
        std::thread system([&] {
            for (int k = 0; k < 300 && fs.refusals.load() == 0; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            fs.descriptor_limit = 2;
        });
        SCOPED_TRACE("cpus " + std::to_string(cpus));
        expect_lines(fs, {"hello", "slow"}, {measured("hello"), measured("typed")}, {.cpus = cpus},
                     std::chrono::seconds(20));
        system.join();
        EXPECT_GE(fs.refusals.load(), 1u) << "hello's open was never refused: the case did not happen";
        EXPECT_TRUE(seen_while_read.load()) << "hello opened only once slow was closed";
    }
}

// A name is looked up once: one whose look-up found no such file gets its
// line from that, with no open (which would take a slot of the descriptor
// table for nothing); one whose look-up said nothing is opened, as before.
// In the batches too, and where descriptors are handed out in name order.
struct look_up_case {
    const char* name;
    unsigned cpus;
    unsigned lanes;
    unsigned descriptors;
    bool look_ups_fail;
};

void PrintTo(const look_up_case& c, std::ostream* os) { *os << c.name; }

class MissingNames : public testing::TestWithParam<look_up_case> {};

TEST_P(MissingNames, AreLookedUpOnceAndNotOpened) {
    const look_up_case& c = GetParam();
    fake_files fs;
    fs.batch_lanes = c.lanes;
    fs.descriptor_limit = c.descriptors;
    fs.look_ups_fail = c.look_ups_fail;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    for (int i = 0; i < 200; ++i) {
        names.push_back(numbered(i % 3 == 0 ? "f" : "missing", i));
        if (i % 3 == 0) {
            fs.files[names.back()] = {.bytes = random_bytes(50 + i, 80 + i)};
            expected.push_back(measured(fs.files[names.back()].bytes));
        } else {
            expected.push_back(cannot_open);
        }
    }
    expect_lines(fs, names, expected, {.cpus = c.cpus});
    for (const auto& name : names) {
        if (name[0] == 'm') {
            EXPECT_EQ(fs.opens(name), c.look_ups_fail ? 1u : 0u) << name;
        }
        if (!c.look_ups_fail) {
            EXPECT_EQ(fs.look_ups(name), 1u) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, MissingNames,
                         testing::Values(look_up_case{"alone", 1, 0, 1000, false},
                                         look_up_case{"threads", 8, 0, 1000, false},
                                         look_up_case{"batches", 8, 8, 1000, false},
                                         look_up_case{"in_name_order", 8, 8, 3, false},
                                         look_up_case{"look_ups_fail_alone", 1, 0, 1000, true},
                                         look_up_case{"look_ups_fail", 8, 8, 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream found at its open and handed to the printing thread holds its
// descriptor until its turn, so its worker goes on only where the
// descriptors counted at the start leave room for it beside one file for
// each thread (the printing thread's too); else it waits for the stream's
// turn first, as a worker that held it would. Here 3 or 4 descriptors are
// free, for 2 workers and the printing thread: no room, or room for one.
// Streams S1 to S4 (their look-ups fail) come after `first`, whose open waits
// until the streams are open or a while has passed. Handed over beyond the
// room, the streams fill the table and first's open, refused with only
// later streams held, gives up: "cannot open" for a file that exists.
class StreamsHandedOver : public testing::TestWithParam<unsigned> {};

TEST_P(StreamsHandedOver, TakeOnlyTheDescriptorsLeftForThem) {
    fake_files fs;
    fs.descriptor_limit = GetParam();
    fs.look_ups_fail = true;
    std::atomic<bool> stream_open{false};
    fs.files["first"] = {.bytes = "first", .before_open = [&] {
                             for (int k = 0; k < 300 && !stream_open.load(); ++k) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                             for (int k = 0; k < 100 && fs.open_now.load() < fs.descriptor_limit.load(); ++k) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                         }};
    std::vector<std::string> names{"first"};
    std::vector<file_result> expected{measured("first")};
    for (int k = 1; k <= 4; ++k) {
        names.push_back(numbered("S", k));
        fs.files[names.back()] = {.bytes = random_bytes(100 + static_cast<std::size_t>(k), 60 + k),
                                  .type = fake_file::kind::stream,
                                  .holding_descriptor = [&] { stream_open = true; }};
        expected.push_back(measured(fs.files[names.back()].bytes));
    }
    names.emplace_back("g");
    fs.files["g"] = {.bytes = "g"};
    expected.push_back(measured("g"));
    expect_lines(fs, names, expected, {.cpus = 2}, std::chrono::seconds(20));
    EXPECT_EQ(fs.refusals.load(), 0u) << "an open was refused: the streams took more than the room left";
}

INSTANTIATE_TEST_SUITE_P(Measure, StreamsHandedOver, testing::Values(3u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_free"; });

// A read or an open with nothing of the run to wait for: where the system
// also holds descriptors for the run outside its files (under Wine, its
// threads'), they come back by themselves, so the call tries again on the
// tick; on Linux, where every descriptor is the run's, it gives up at once,
// as one name after the other would. Once such a wait has come to nothing,
// the next ones give up at once, until a call gets its descriptor after
// waiting: a call that gave up is not one.
struct outside_case {
    const char* name;
    unsigned thread_descriptors;
    unsigned refused;  // reads (or opens) of each file refused before one goes through
    bool measured;
    unsigned most_refused;  // in all three files
    bool opens = false;     // the opens are refused, not the reads
};

void PrintTo(const outside_case& c, std::ostream* os) { *os << c.name; }

class HeldOutside : public testing::TestWithParam<outside_case> {};

TEST_P(HeldOutside, ReadWithNothingToWaitFor) {
    const auto& c = GetParam();
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    std::atomic<unsigned> refused[3] = {};
    for (std::size_t k = 0; k < 3; ++k) {
        names.push_back(numbered("f", static_cast<int>(k)));
        const std::string bytes = random_bytes(3000 + k, 70 + static_cast<std::uint32_t>(k));
        if (c.opens) {
            fs.files[names.back()] = {.bytes = bytes, .refused_opens = c.refused};
        } else {
            fs.files[names.back()] = {.bytes = bytes,
                                      .no_descriptor = [&c, &n = refused[k]] { return n++ < c.refused; }};
        }
        expected.push_back(c.measured ? measured(bytes) : c.opens ? cannot_open : cannot_read);
    }
    expect_lines(fs, names, expected,
                 {.cpus = 1, .thread_descriptors = c.thread_descriptors, .wait_tick = std::chrono::milliseconds(1)});
    EXPECT_LE(fs.reads_refused.load() + fs.refusals.load(), c.most_refused)
        << "a call with nothing to wait for tried too often";
}

INSTANTIATE_TEST_SUITE_P(Measure, HeldOutside,
                         testing::Values(outside_case{"linux_gives_up_at_once", 0, 3, false, 3},
                                         outside_case{"wine_tries_on_the_tick", 4, 3, true, 9},
                                         // The first file waits its patience, the others not at all.
                                         outside_case{"wine_refused_for_good", 4, 1'000'000, false,
                                                      schedule::wait_patience_ticks + 3},
                                         outside_case{"linux_open_gives_up_at_once", 0, 3, false, 3, true},
                                         outside_case{"wine_open_tries_on_the_tick", 4, 3, true, 9, true},
                                         outside_case{"wine_open_refused_for_good", 4, 1'000'000, false,
                                                      schedule::wait_patience_ticks + 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A name that waited for a descriptor, then opened, is not waiting any more:
// the run is short only until then. Here the first open of `f0` is refused:
// its worker leaves it to the printing thread, which opens it in its turn,
// and from then on the workers take the names again; left short, every
// later name would be opened one after the other by the printing thread.
TEST(MeasurePromises, ANameThatWaitedThenOpenedWaitsNoMore) {
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    for (int i = 0; i < 400; ++i) {
        names.push_back(numbered("f", i));
        fs.files[names.back()] = {.bytes = random_bytes(200 + static_cast<std::size_t>(i), 500 + i),
                                  .refused_opens = i == 0 ? 1u : 0u};
        expected.push_back(measured(fs.files[names.back()].bytes));
    }
    expect_lines(fs, names, expected, {.cpus = 8});
    EXPECT_EQ(fs.refusals.load(), 1u) << "f0's open was not refused once: the case did not happen";
    const std::thread::id printer = std::this_thread::get_id();
    EXPECT_EQ(fs.opened_by("f0"), printer) << "f0 was not left to the printing thread";
    std::size_t by_printer = 0;
    for (const auto& name : names) by_printer += fs.opened_by(name) == printer ? 1 : 0;
    EXPECT_LE(by_printer, 1u) << "names after f0 were opened by the printing thread: the run stayed short";
}

}  // namespace
