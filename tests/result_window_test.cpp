// The window of results ahead of the printed line, through measure_files():
// lines in name order, no more results held than the window has room for,
// lines flushed while a later file is read, and streams read only in their
// turn.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/schedule/result_window.h"
#include "expect_lines.h"
#include "fake_files.h"
#include "kept_lines.h"
#include "limited_threads.h"

namespace {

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

// No more results are held than the window has room for: behind a first
// file that does not end, the later names are opened only up to the
// window's end, and when it ends every line is still in its place.
TEST(MeasurePromises, NoMoreResultsAheadThanTheWindow) {
    constexpr int results_ahead = 1024;
    constexpr int later = results_ahead + 300;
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
                            for (int k = 0; k < 200 && opened_ahead.load() < results_ahead - 1; ++k) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            slow_done = true;
                        }};
    // Lines that took each other's places leave one never ready.
    expect_lines(fs, names, expected, {.cpus = 8}, std::chrono::seconds(20));
    EXPECT_EQ(furthest_ahead.load(), results_ahead - 1) << "names opened beyond the window, or not up to it";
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
// printing thread does not first wait out its wait for a group of lines,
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
                     {.cpus = cpus, .line_group_wait = std::chrono::minutes(1)}, std::chrono::seconds(20));
    }
}

// The window alone: claims in batches stop where the window ends, however
// the batches fall across it, and a taken line frees exactly its slot. A
// claim past the window's end would hand one slot to two names, whose lines
// then take each other's places.
TEST(ResultWindow, BatchClaimsStopAtTheWindowsEnd) {
    for (const std::size_t most : {1u, 7u, 8u, 1000u}) {
        SCOPED_TRACE("batches of " + std::to_string(most));
        schedule::run_lock lock;
        schedule::result_window w(lock, 3 * schedule::results_ahead, std::chrono::milliseconds(1), false);
        std::size_t claimed = 0;
        for (;;) {
            const auto [first, n] = w.claim_batch(most);
            ASSERT_EQ(first, claimed);
            if (n == 0) break;
            claimed += n;
            ASSERT_LE(claimed, schedule::results_ahead) << "a batch was claimed past the window's end";
        }
        EXPECT_EQ(claimed, schedule::results_ahead);
        EXPECT_EQ(w.claim_batch(1).second, 0u) << "a single name was claimed past the window's end";

        // The first three lines done and taken free three slots, no more.
        const file_result done[3] = {cannot_open, cannot_open, cannot_open};
        w.finish(0, done);
        kept_lines out;
        file_result got[3];
        schedule::result_window::name_for_printer own;
        ASSERT_EQ(w.take(0, out, got, own), 3u);
        const auto [first, n] = w.claim_batch(most);
        EXPECT_EQ(first, schedule::results_ahead);
        EXPECT_EQ(n, std::min<std::size_t>(most, 3)) << "claims after three lines were taken";
    }
}

// The lines before a stream are made visible before the stream is opened,
// as its open may wait for someone who waits for them (a FIFO's writer that
// reads the first line): alone on one CPU, when no thread starts, and on
// many. A regular file needs none: a thousand small files, alone, take no
// flush at all.
struct visible_case {
    const char* name;
    unsigned cpus;
    unsigned thread_starts;
};

void PrintTo(const visible_case& c, std::ostream* os) { *os << c.name; }

class LineVisibleBeforeAStreamOpens : public testing::TestWithParam<visible_case> {};

TEST_P(LineVisibleBeforeAStreamOpens, AndNotBeforeARegularFile) {
    const visible_case& c = GetParam();
    fake_files fs;
    kept_lines out;
    std::atomic<bool> seen_before_open{false};
    fs.files["small"] = {.bytes = "small"};
    fs.files["fifo"] = {.bytes = "abc", .type = fake_file::kind::stream, .before_open = [&] {
                            seen_before_open = out.wait_for_flushed(1, std::chrono::seconds(2));
                        }};
    limited_threads threads(c.thread_starts);
    expect_lines_in(out, fs, {"small", "fifo"}, {measured("small"), measured("abc")},
                    {.cpus = c.cpus, .threads = &threads});
    EXPECT_TRUE(seen_before_open.load()) << "the first line was not flushed before the FIFO's open";
    if (c.cpus == 1 || c.thread_starts == 0) {
        std::vector<std::string> names;
        std::vector<file_result> expected;
        for (int i = 0; i < 1000; ++i) {
            names.push_back(numbered("f", i % 50));
            fs.files[names.back()] = {.bytes = random_bytes(10 + i % 50, 40 + i % 50)};
            expected.push_back(measured(fs.files[names.back()].bytes));
        }
        kept_lines many;
        limited_threads again(c.thread_starts);
        expect_lines_in(many, fs, names, expected, {.cpus = c.cpus, .threads = &again});
        EXPECT_EQ(many.flushes(), 0u) << "lines flushed before regular files";
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, LineVisibleBeforeAStreamOpens,
                         testing::Values(visible_case{"one_cpu", 1, std::numeric_limits<unsigned>::max()},
                                         visible_case{"no_thread_starts", 8, 0},
                                         visible_case{"threads", 8, std::numeric_limits<unsigned>::max()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream whose look-up tells it is one is opened and read by the printing
// thread, in its turn, not by a worker that hands its line over; a stream
// found only at the open is opened by a worker, which hands it over open,
// and read by the printing thread in its turn. Both get their bytes as one
// name after the other would.
class StreamsOnThePrintingThread : public testing::TestWithParam<bool> {};

TEST_P(StreamsOnThePrintingThread, WhenTheLookUpTellsThem) {
    const bool told = GetParam();
    fake_files fs;
    fs.look_ups_fail = !told;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    const std::string piped = random_bytes(5000, 8);
    fs.files["pipe"] = {.bytes = piped, .type = fake_file::kind::stream, .max_read = 700};
    fs.files["/dev/stdin"] = {.same_as = "pipe"};
    for (int i = 0; i < 300; ++i) {
        if (i % 10 == 3) {
            names.push_back(numbered("null", i));
            fs.files[names.back()] = {.type = fake_file::kind::stream};
            expected.push_back(measured(""));
        } else if (i == 150 || i == 151) {
            names.emplace_back("/dev/stdin");
            expected.push_back(measured(i == 150 ? piped : ""));
        } else {
            names.push_back(numbered("f", i));
            fs.files[names.back()] = {.bytes = random_bytes(100 + i, 60 + i)};
            expected.push_back(measured(fs.files[names.back()].bytes));
        }
    }
    for (unsigned lanes : {0u, 8u}) {
        fs.batch_lanes = lanes;
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        expect_lines(fs, names, expected, {.cpus = 8}, std::chrono::seconds(20));
        for (int i = 3; i < 300; i += 10) {
            const std::string name = numbered("null", i);
            EXPECT_EQ(fs.opened_by(name) == std::this_thread::get_id(), told) << name;
            if (told) {
                EXPECT_EQ(fs.look_ups(name), 1u) << name;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Measure, StreamsOnThePrintingThread, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "told" : "found_at_the_open"; });

// Whenever the printing thread waits for a later line, the lines before it
// are visible first: here the look-up of a FIFO said nothing, so a worker
// finds it at its open, which waits for a writer that comes only once the
// first line is visible.
class LineVisibleWhileAFifoFoundAtItsOpenWaits : public testing::TestWithParam<unsigned> {};

TEST_P(LineVisibleWhileAFifoFoundAtItsOpenWaits, BeforeTheWriterComes) {
    fake_files fs;
    kept_lines out;
    std::atomic<bool> writer_came{false};
    fs.files["hello"] = {.bytes = "hello"};
    fs.files["fifo"] = {.bytes = "x",
                        .type = fake_file::kind::stream,
                        .holding_descriptor = [&] { writer_came = out.wait_for_flushed(1, std::chrono::seconds(5)); },
                        .looks_like = name_kind::unknown};
    expect_lines_in(out, fs, {"hello", "fifo"}, {measured("hello"), measured("x")}, {.cpus = GetParam()},
                    std::chrono::seconds(20));
    EXPECT_TRUE(writer_came.load()) << "the printing thread waited for the FIFO's line with hello's not flushed";
}

INSTANTIATE_TEST_SUITE_P(Measure, LineVisibleWhileAFifoFoundAtItsOpenWaits, testing::Values(1u, 2u, 3u, 8u));

// A name left to the printing thread (a stream its look-up told) is not
// printed until its line is, and every worker waits for its turn: pairs of
// names that lead to one pipe each, /dev/stdin as told and then a link to it
// whose look-up said nothing, found only at its open on a worker. Each pipe
// is fed slowly, so a link that read out of its turn would take some of the
// bytes; as one name after the other, the first name reads them all and the
// link an empty pipe. On 2, 3 and 15 CPUs, so that each worker meets a link.
class StreamFoundAtTheOpen : public testing::TestWithParam<unsigned> {};

TEST_P(StreamFoundAtTheOpen, WaitsForTheNameLeftToThePrinter) {
    fake_files fs;
    std::vector<std::string> names;
    std::vector<file_result> expected;
    const auto slow = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    for (int k = 0; k < 16; ++k) {
        const std::string pipe = numbered("pipe", k);
        const std::string piped = random_bytes(40 * KiB + 17 * static_cast<std::size_t>(k), 90 + k);
        fs.files[pipe] = {.bytes = piped, .type = fake_file::kind::stream, .max_read = 1000, .before_read = slow};
        names.push_back(numbered("stdin", k));
        fs.files[names.back()] = {.same_as = pipe};
        expected.push_back(measured(piped));
        names.push_back(numbered("link", k));
        fs.files[names.back()] = {.same_as = pipe, .looks_like = name_kind::unknown};
        expected.push_back(measured(""));
        names.push_back(numbered("f", k));
        fs.files[names.back()] = {.bytes = random_bytes(100 + k, 60 + k)};
        expected.push_back(measured(fs.files[names.back()].bytes));
    }
    expect_lines(fs, names, expected, {.cpus = GetParam()}, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Measure, StreamFoundAtTheOpen, testing::Values(2u, 3u, 15u));

// A stream found only at its open (its look-up failed, or found a regular
// file that was then swapped for a link to a pipe) is handed, open, to the
// printing thread, and the worker that opened it goes on with the next
// names while the stream waits for its turn. On 2 CPUs the first name,
// read by the other worker, waits (up to 5 s) until the names after the
// stream are done: only the worker that holds the stream can measure them
// by then. The stream is read
// on the printing thread, after the first line is made visible.
class StreamHandedOver : public testing::TestWithParam<name_kind> {};

TEST_P(StreamHandedOver, WhileItsWorkerGoesOnWithTheNextNames) {
    fake_files fs;
    kept_lines out;
    const std::thread::id printing_thread = std::this_thread::get_id();
    std::vector<std::string> names{"first", "link"};
    std::vector<file_result> expected{measured("first"), {}};
    std::vector<std::string> later;
    for (int k = 0; k < 10; ++k) {
        later.push_back(numbered("f", k));
        fs.files[later.back()] = {.bytes = random_bytes(200 + static_cast<std::size_t>(k), 40 + k)};
        names.push_back(later.back());
        expected.push_back(measured(fs.files[later.back()].bytes));
    }
    const auto later_closed = [&] {
        return std::all_of(later.begin(), later.end(), [&](const std::string& f) { return fs.closes(f) > 0; });
    };
    std::atomic<bool> first_waits{true};
    std::atomic<bool> later_done{false};
    fs.files["first"] = {.bytes = "first", .before_read = [&] {
                             if (!first_waits.exchange(false)) return;
                             for (int k = 0; k < 500 && !later_closed(); ++k) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                             }
                             later_done = later_closed();
                         }};
    std::atomic<bool> first_read{true};
    std::atomic<bool> on_printing_thread{false};
    std::atomic<bool> first_line_visible{false};
    const std::string piped = random_bytes(5000, 41);
    fs.files["link"] = {.bytes = piped,
                        .type = fake_file::kind::stream,
                        .max_read = 1000,
                        .before_read =
                            [&] {
                                if (!first_read.exchange(false)) return;
                                on_printing_thread = std::this_thread::get_id() == printing_thread;
                                first_line_visible = out.wait_for_flushed(1, std::chrono::milliseconds(0));
                            },
                        .looks_like = GetParam()};
    expected[1] = measured(piped);
    expect_lines_in(out, fs, names, expected, {.cpus = 2}, std::chrono::seconds(30));
    EXPECT_NE(fs.opened_by("link"), printing_thread) << "the stream was not found at its open by a worker";
    EXPECT_TRUE(later_done.load()) << "the names after the stream were not measured before the first was done";
    EXPECT_TRUE(on_printing_thread.load()) << "the stream was not read by the printing thread";
    EXPECT_TRUE(first_line_visible.load()) << "the stream was read before the first line was made visible";
}

INSTANTIATE_TEST_SUITE_P(Measure, StreamHandedOver, testing::Values(name_kind::unknown, name_kind::regular),
                         [](const auto& info) {
                             return info.param == name_kind::unknown ? "look_up_failed" : "swapped_after_look_up";
                         });

}  // namespace
