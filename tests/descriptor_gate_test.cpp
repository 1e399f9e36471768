// The descriptor gate, through measure_files(): descriptors that run out
// fail no file that exists, a failed open gives its descriptor back, and
// scarce descriptors go to the names in their order.
#include <gtest/gtest.h>

#include "fake_file_system.h"

namespace {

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

}  // namespace
