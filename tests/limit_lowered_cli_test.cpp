// The real `entropy` when the limit on open files falls while it runs
// (prlimit on the running program): one file at a time still fits in the
// descriptors left, so every name that exists gets its value, the lines one
// name after the other give. Measured on one CPU, two and all of the test's
// own CPUs; one CPU, where names are measured one after the other, is the
// case that cannot go wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace {

const std::string entropy_binary = ENTROPY_BINARY;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = KiB * KiB;

// How long one run may take before it is stopped and reported: far above
// the slowest (40,003 names on one CPU, 2.5 s here; 3.7 s on all CPUs at a
// limit of 4, where they waited for each other) on a loaded machine.
constexpr std::chrono::seconds run_limit{60};

// "NAME: entropy = VALUE bits", worked out here from the bytes.
std::string line_for(const std::string& name, const std::string& bytes) {
    char text[64];
    (void)std::snprintf(text, sizeof text, ": entropy = %g bits\n", entropy_of_bytes(bytes));
    return name + text;
}

// The 40 files f00 to f39 of the cases: every eighth of 3 MiB, every eighth
// of 1 MiB + 7 bytes (one block and a little more), every eighth of 300,000
// bytes, the others of a few KB; returns the line of each.
std::vector<std::string> write_files(const temp_dir& dir) {
    std::vector<std::string> lines;
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::size_t size = i % 8 == 0 ? 3 * MiB : i % 8 == 1 ? MiB + 7 : i % 8 == 2 ? 300000 : 2000 + 97 * i;
        const auto random = pseudo_random(size, 4000 + i);
        const std::string bytes(random.begin(), random.end());
        char name[8];
        (void)std::snprintf(name, sizeof name, "f%02u", i);
        dir.write(name, bytes);
        lines.push_back(line_for(name, bytes));
    }
    return lines;
}

// The CPU sets of a case: the first CPU of the test's mask, where the names
// are measured one after the other; its first two, where one worker besides
// the first takes names; and all of them (no taskset).
std::vector<std::vector<std::string>> cpu_wrappers() {
    const std::size_t cpus = usable_cpus().size();
    std::vector<std::vector<std::string>> sets;
    if (cpus >= 1) sets.push_back(on_first_cpus(1));
    if (cpus >= 2) sets.push_back(on_first_cpus(2));
    sets.emplace_back();
    return sets;
}

std::string describe(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += w + " ";
    return text.empty() ? "all CPUs" : text;
}

// Whether `command` is on the PATH.
bool have(const std::string& command) {
    return run_process("/bin/sh", {"sh", "-c", "command -v " + command}).status == 0;
}

// "" when `got` is `expected`; else how many lines differ, how many of them
// say "Can not open" or "Can not read", how many are missing or extra, and
// the first that differs, so that thousands of lines do not fill the report.
std::string differences(const std::string& got, const std::string& expected) {
    if (got == expected) return "";
    std::istringstream a(got);
    std::istringstream b(expected);
    std::size_t lines = 0, differ = 0, cannot_open = 0, cannot_read = 0, missing = 0, extra = 0;
    std::string first;
    for (std::string x, y;;) {
        const bool more_a = static_cast<bool>(std::getline(a, x));
        const bool more_b = static_cast<bool>(std::getline(b, y));
        if (!more_a && !more_b) break;
        ++lines;
        if (more_a && more_b && x == y) continue;
        ++differ;
        missing += !more_a;
        extra += !more_b;
        if (more_a) {
            cannot_open += x.starts_with("Can not open ");
            cannot_read += x.starts_with("Can not read ");
        }
        if (first.empty()) {
            first = "line " + std::to_string(lines) + (more_a ? ": got \"" + x + "\"" : ": no line") +
                    (more_b ? ", not \"" + y + "\"" : ", not the end");
        }
    }
    return std::to_string(differ) + " of " + std::to_string(lines) + " lines differ (" + std::to_string(cannot_open) +
           " \"Can not open\", " + std::to_string(cannot_read) + " \"Can not read\", " + std::to_string(missing) +
           " missing, " + std::to_string(extra) + " extra); first: " + first;
}

// A case: whether the first name is the FIFO f1, and the limit on open
// files (soft and hard) the program is given while it runs.
struct limit_case {
    const char* name;
    bool fifo_first;
    int limit;
};

void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

// The script of a case; "$@" is the program, through its CPU set, with the
// names. With the FIFO: the limit falls while the program waits for the
// FIFO's writer (a thread of it shows wait_for_partner, the kernel's wait
// in a FIFO's open, in /proc; or, opened without that wait, f1 is among
// its descriptors), and then the writer comes with "hello".
// Without it: the limit falls once the first line is on the output pipe,
// the program well into the names.
std::string script_for(const limit_case& c) {
    const std::string lower = "prlimit --pid $pid --nofile=" + std::to_string(c.limit) + ":" + std::to_string(c.limit);
    if (c.fifo_first) {
        return "rm -f f1; mkfifo f1\n"
               "\"$@\" & pid=$!\n"
               "k=0\n"
               "until grep -qsx wait_for_partner /proc/$pid/task/*/wchan || ls -l /proc/$pid/fd 2>/dev/null | grep -q "
               "'/f1$'; do\n"
               "  k=$((k + 1)); [ $k -le 3000 ] || { echo 'never waited for the writer of f1' >&2; kill $pid; exit 3; "
               "}\n"
               "  sleep 0.01\n"
               "done\n" +
               lower +
               "\n"
               "printf hello > f1\n"
               "wait $pid";
    }
    return "rm -f out; mkfifo out\n"
           "\"$@\" > out & pid=$!\n"
           "{ IFS= read -r first && " +
           lower +
           "; printf '%s\\n' \"$first\"; exec cat; } < out\n"
           "wait $pid";
}

class LimitLoweredWhileRunning : public testing::TestWithParam<limit_case> {};

TEST_P(LimitLoweredWhileRunning, PrintsTheLinesOfOneCpu) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "the sanitizer's runtime or the emulator takes descriptors of its own";
#endif
    if (!have("prlimit")) GTEST_SKIP() << "no prlimit";
    if (!have("taskset")) GTEST_SKIP() << "no taskset";
    const limit_case& c = GetParam();
    temp_dir dir;
    const auto lines = write_files(dir);
    std::vector<std::string> names;
    std::string expected;
    if (c.fifo_first) {
        names.emplace_back("f1");
        expected = line_for("f1", "hello");
    }
    const std::size_t count = c.fifo_first ? 3000 : 40003;
    for (std::size_t i = 0; i < count; ++i) {
        char name[8];
        (void)std::snprintf(name, sizeof name, "f%02zu", i % 40);
        names.emplace_back(name);
        expected += lines[i % 40];
    }
    const std::string script = script_for(c);
    for (const auto& wrapper : cpu_wrappers()) {
        // All CPUs, where the fault showed in most runs but not every one,
        // three times.
        const int runs = wrapper.empty() ? 3 : 1;
        for (int run = 0; run < runs; ++run) {
            std::vector<std::string> argv{"sh", "-c", script, "sh"};
            argv.insert(argv.end(), wrapper.begin(), wrapper.end());
            argv.push_back(entropy_binary);
            argv.insert(argv.end(), names.begin(), names.end());
            const auto r = run_process("/bin/sh", argv, dir.path().string(), run_limit);
            const std::string where = describe(wrapper) + ", run " + std::to_string(run);
            // A run that hung is not run again: the test ends within its time.
            ASSERT_NE(r.status, status_stopped_at_limit) << where << ": " << r.err;
            EXPECT_EQ(differences(r.out, expected), "") << where;
            EXPECT_EQ(r.err, "") << where;
            EXPECT_EQ(r.status, 0) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Binary, LimitLoweredWhileRunning,
                         testing::Values(limit_case{"fifo_4", true, 4}, limit_case{"fifo_5", true, 5},
                                         limit_case{"fifo_8", true, 8}, limit_case{"fifo_12", true, 12},
                                         limit_case{"plain_4", false, 4}, limit_case{"plain_5", false, 5},
                                         limit_case{"plain_8", false, 8}, limit_case{"plain_12", false, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
