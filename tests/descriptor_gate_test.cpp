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

}  // namespace
