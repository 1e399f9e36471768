// The checks every run of measure_files() in the tests of the scheduler's
// parts must pass (expect_lines()): each line the one expected, in order, to
// the last bit, no file left open, no shared handle kept, no thread holding
// two files, no more threads taking names than the run allows, and no hang.
// Owns what the expected lines are made of: measured(), cannot_open and
// cannot_read, and the sizes, names and bytes of the test files.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/measure_files.h"
#include "fake_files.h"
#include "kept_lines.h"
#include "test_support.h"

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = KiB * KiB;

// The tests of the promises of measure_files() split files from this size
// on, so that kilobytes take the path of large files.
inline constexpr std::uint64_t small_split = 64 * KiB;

// What the line for a file holding `bytes` must say, worked out plainly.
inline file_result measured(const std::string& bytes) {
    return {file_result::kind::measured, bytes.size(), entropy_of_bytes(bytes)};
}

inline constexpr file_result cannot_open{file_result::kind::cannot_open, 0, 0.0};
inline constexpr file_result cannot_read{file_result::kind::cannot_read, 0, 0.0};

// `prefix` followed by the number `i`.
inline std::string numbered(const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

inline std::string random_bytes(std::size_t n, std::uint32_t seed = 12345) {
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
inline void expect_lines_in(kept_lines& out, fake_files& fs, const std::vector<std::string>& names,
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
    EXPECT_LE(fs.peak_per_thread(), 1u) << "a thread held more than one file open, beside streams";
    // The calling thread (alone, or for streams) and up to name_workers
    // workers, the others only helping with blocks, until a file is found in
    // memory; then every worker.
    const unsigned takers = fs.said_in_memory ? schedule::max_workers : schedule::name_workers;
    EXPECT_LE(fs.opening_threads_but(std::this_thread::get_id()), takers)
        << "more workers than " << takers << " took names";
}

inline void expect_lines(fake_files& fs, const std::vector<std::string>& names,
                         const std::vector<file_result>& expected, const measure_options& options,
                         std::chrono::seconds hang_after = std::chrono::minutes(2)) {
    kept_lines out;
    expect_lines_in(out, fs, names, expected, options, hang_after);
}
