// The real entropy_win.exe under Wine with few Unix descriptors (`ulimit
// -n`): Wine backs each Windows handle in use by one, so the program runs
// short of them where Windows would not. Every line that one file after
// another would print must still come, right and in order, in every run,
// and the run must end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "test_support.h"
#include "wine_run.h"

namespace {

using wine::line;
using wine::run_line;
using wine::run_line_through;

const std::string entropy_win_exe = ENTROPY_WIN_EXE;
const std::string every_thread_exe = EVERY_THREAD_EXE;

// The value entropy_win prints for `bytes`, worked out here.
std::string value_of(const std::string& bytes) {
    char text[32];
    EXPECT_GT(std::snprintf(text, sizeof text, "%.6f", entropy_of_bytes(bytes)), 0);
    return text;
}

// Writes the files of a case and returns its command line and the output
// expected of it.
using fixture = void (*)(const temp_dir& dir, std::string& command, std::string& out);

// 2,000 small files of different lengths and values, named one by one.
void small_files(const temp_dir& dir, std::string& command, std::string& out) {
    command = "entropy_win";
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        ASSERT_GT(std::snprintf(name, sizeof name, "s%04d", i), 0);
        const auto random = pseudo_random(std::size_t{1} + static_cast<std::size_t>(i % 97) * 11, 500 + i);
        const std::string bytes(random.begin(), random.end());
        dir.write(name, bytes);
        command += std::string(" ") + name;
        out += line(name, value_of(bytes).c_str());
    }
}

// Random files of 64 MiB, 9 MiB and 7 MiB: the first two are counted in
// blocks by several threads, each reading through a handle of its own.
void large_files(const temp_dir& dir, std::string& command, std::string& out) {
    command = "entropy_win";
    int seed = 70;
    for (const char* name : {"b64", "b9", "b7"}) {
        const std::size_t mib = name[1] == '6' ? 64 : static_cast<std::size_t>(name[1] - '0');
        const auto random = pseudo_random(mib * 1024 * 1024, static_cast<std::uint32_t>(seed++));
        const std::string bytes(random.begin(), random.end());
        dir.write(name, bytes);
        command += std::string(" ") + name;
        out += line(name, value_of(bytes).c_str());
    }
}

struct descriptor_case {
    const char* name;
    fixture files;
    int limit;  // ulimit -n for Wine's processes
};

void PrintTo(const descriptor_case& c, std::ostream* os) { *os << c.name; }

class WinFewDescriptors : public testing::TestWithParam<descriptor_case> {};

TEST_P(WinFewDescriptors, PrintsEveryLineInOrder) {
    const auto& c = GetParam();
    temp_dir dir;
    std::string command, expected;
    c.files(dir, command, expected);
    for (int run = 0; run < 3; ++run) {
        const auto r = run_line(entropy_win_exe, command, dir.path(), {}, c.limit);
        EXPECT_EQ(r.out, expected) << "run " << run;
        EXPECT_EQ(r.err, "") << "run " << run;
        EXPECT_EQ(r.status, 0) << "run " << run;
    }
}

// The tests' variant that starts a thread for each CPU whatever the
// descriptors: its reads run short of them, and a read that waits for one,
// and a helper that gives its blocks back to the file's owner when its own
// handle cannot read, keep every line. Wine ends a thread that finds no descriptor for
// itself as it starts, and says so on standard error.
//
// Wine ends that thread with pthread_exit(), and glibc loads libgcc_s for it
// on first use. With no descriptor free that load fails and glibc aborts the
// whole process: about one run in eight then lost lines (status 3, and once
// status 0 after 2 lines) or left the launcher waiting for good. Preloading
// the library leaves only the program's own handling under test. The real
// program plans its threads by the descriptors: 40 runs of it at a limit of 45
// met no such abort and printed nothing on standard error.
TEST_P(WinFewDescriptors, ReadsWaitForDescriptorsWithEveryThread) {
    const auto& c = GetParam();
    temp_dir dir;
    std::string command, expected;
    c.files(dir, command, expected);
    for (int run = 0; run < 3; ++run) {
        const auto r = run_line(every_thread_exe, command, dir.path(), {"LD_PRELOAD=libgcc_s.so.1"}, c.limit);
        EXPECT_EQ(r.out, expected) << "run " << run;
        EXPECT_EQ(r.status, 0) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Wine, WinFewDescriptors,
                         testing::Values(descriptor_case{"small_files_50", small_files, 50},
                                         descriptor_case{"small_files_45", small_files, 45},
                                         descriptor_case{"large_files_50", large_files, 50},
                                         descriptor_case{"large_files_45", large_files, 45}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit on open files lowered on the running program (prlimit), to 32,
// 16 or 8 while it is among 2,000 small files named three times over, with
// two sparse files of 64 MiB after them, counted in blocks by several
// threads, each through a handle of its own. The limit is applied to the
// Windows program's own process (Debian's wine64, without a preloader, runs
// it; the launcher is a process of its own), once its first 3,000 lines are
// on the output pipe, half way through the names (about 0.6 s into a run of
// 1 to 1.5 s here; at 1,000 lines a limit of 32 lost lines in about three
// runs of four, at 3,000 in 14 of 15). At 32 and 16 every line must come,
// nothing on standard error, status 0: what one name after the other gives,
// as on one CPU. Files of 1 GiB showed the same fault, at 0.8 s more a run
// on 15 CPUs and seconds more on 2.
//
// At 8 the process's descriptors 0 to 7 are all Wine's own for good (the
// standard three, the current folder, the server's socket, the main thread's
// request and reply pipes, /dev/null), so no file opens once the limit has
// fallen: Wine cannot pass a handle's descriptor into the process, and a
// file whose kind cannot be asked through it counts as not opened. One file
// after another then prints no more lines, and ends: so must the run. Its
// lines are those of the names read before the limit fell, in order, each
// right; the workers may have read a few names ahead of the first that no
// longer opens, never more than the window of results ahead of the printed
// line (1,024 names). On one CPU the lines are a plain beginning of the
// expected ones.
struct lowered_case {
    const char* name;
    bool patterns;  // `small\*` three times, else each name
    int limit;
    bool every_line;  // else no file opens once the limit has fallen
};

void PrintTo(const lowered_case& c, std::ostream* os) { *os << c.name; }

class WinLimitLowered : public testing::TestWithParam<lowered_case> {};

// Whether `out` holds the lines of `expected` that a run gives whose files
// stopped opening once its first 3,000 lines were out: every one of those,
// then some more in order, as one file after another: `from_start`, every
// line up to the first missing one and none after; else a few after it,
// read ahead before the limit fell, within 1,024 names of it.
bool lines_read_before_limit(const std::string& out, const std::string& expected, bool from_start) {
    std::istringstream want(expected);
    std::istringstream got(out);
    std::size_t index = 0;
    std::size_t first_missing = 0;
    bool missing = false;
    std::string w;
    for (std::string g; std::getline(got, g);) {
        while (std::getline(want, w) && w != g) {
            if (!missing) first_missing = index;
            missing = true;
            ++index;
        }
        if (w != g) return false;  // not among the lines still expected, or out of order
        if (missing && (from_start || index >= first_missing + 1024)) return false;
        ++index;
    }
    return (missing ? first_missing : index) >= 3000 && index < 6000;
}

std::string replace_first(std::string text, const std::string& what, const std::string& with) {
    const auto at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

TEST_P(WinLimitLowered, PrintsWhatOneFileAfterAnotherWould) {
    const auto& c = GetParam();
    temp_dir dir;
    std::filesystem::create_directory(dir.path() / "small");
    std::string small_lines, names;
    for (int i = 0; i < 2000; ++i) {
        char name[8];
        ASSERT_GT(std::snprintf(name, sizeof name, "%04d", i), 0);
        const auto random = pseudo_random(std::size_t{1} + static_cast<std::size_t>(i % 97) * 11, 500 + i);
        const std::string bytes(random.begin(), random.end());
        dir.write(std::string("small/") + name, bytes);
        small_lines += line(c.patterns ? std::string("small\\") + name : name, value_of(bytes).c_str());
        names += std::string(" ") + name;
    }
    for (const char* big : {"g1", "g2"}) dir.write_sparse(big, std::uint64_t{64} * 1024 * 1024, "");
    // By name from inside small\ (30,000 characters, within a command
    // line's 32,767), or by pattern from the folder above it.
    const std::string up = c.patterns ? "" : "..\\";
    const std::string command = c.patterns ? "entropy_win small\\* small\\* small\\* g1 g2"
                                           : "entropy_win" + names + names + names + " ..\\g1 ..\\g2";
    const std::string expected =
        small_lines + small_lines + small_lines + line(up + "g1", "0.000000") + line(up + "g2", "0.000000");
    const std::string pipe = (dir.path() / "lines").string();
    // The program is the process of the run's group whose name is the
    // program's; the launcher's is launch.exe.
    const std::string script =
        "p='" + pipe + "'; limit=" + std::to_string(c.limit) +
        "\n"
        "rm -f \"$p\"; mkfifo \"$p\"\n"
        "\"$@\" > \"$p\" & pid=$!\n"
        "{\n"
        "  i=0\n"
        "  while [ $i -lt 3000 ] && IFS= read -r l; do printf '%s\\n' \"$l\"; i=$((i + 1)); done\n"
        "  program=$(pgrep -g $$ entropy_win | head -n 1)\n"
        "  if [ -n \"$program\" ]; then prlimit --pid $program --nofile=$limit:$limit\n"
        "  else echo 'no program to limit' >&2; fi\n"
        "  cat\n"
        "} < \"$p\"\n"
        "wait $pid";
    const auto cwd = c.patterns ? dir.path() : dir.path() / "small";
    for (int run = 0; run < 3; ++run) {
        const auto r = run_line_through(script, entropy_win_exe, command, cwd);
        std::size_t lines = 0;
        std::istringstream out(r.out);
        for (std::string l; std::getline(out, l);) ++lines;
        const bool right = c.every_line ? r.out == expected : lines_read_before_limit(r.out, expected, false);
        ASSERT_TRUE(right && r.err.empty() && r.status == 0)
            << "run " << run << ": " << lines << " of 6002 lines" << (right ? "" : ", not those expected")
            << ", status " << r.status << ", standard error \"" << r.err.substr(0, 300) << "\"";
    }
    if (c.every_line) return;
    // The same names one after the other, on one CPU.
    std::string one_cpu;
    for (const auto& word : on_first_cpus(1)) one_cpu += word + " ";
    const auto r = run_line_through(replace_first(script, "\"$@\"", one_cpu + "\"$@\""), entropy_win_exe, command, cwd);
    EXPECT_TRUE(lines_read_before_limit(r.out, expected, true)) << r.out.size() << " bytes on one CPU";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WinLimitLowered,
    testing::Values(lowered_case{"names_32", false, 32, true}, lowered_case{"names_16", false, 16, true},
                    lowered_case{"names_8", false, 8, false}, lowered_case{"patterns_32", true, 32, true},
                    lowered_case{"patterns_16", true, 16, true}, lowered_case{"patterns_8", true, 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
