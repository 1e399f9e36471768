// The real `entropy` binary: exact output bytes and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace {

// Path of the program under test, set by the build through a macro. It is kept apart from argv[0],
// which each test chooses for itself.
const std::string entropy_binary = ENTROPY_BINARY;

// Files every case may name, created fresh in the case's working folder.
void write_fixtures(const temp_dir& dir) {
    dir.write("empty.bin", "");
    dir.write("same.bin", std::string(777, 'z'));
    dir.write("ab.bin", "ab");
    dir.write("hello.bin", "hello");
    dir.write("million.bin", million_a_one_b());
    dir.write("all256.bin", all_byte_values());
    dir.write("exact.bin", exact_2_1328125());
    dir.write("my file.bin", "hello");
    // A name that starts with a dash, to show that it is measured like any other and not taken for
    // an option.
    dir.write("-x.bin", "ab");
    std::filesystem::create_directory(dir.path() / "sub");
}

// One run of the program: its arguments, everything it must write to standard output, and its exit
// status.
struct cli_case {
    const char* name;
    std::vector<std::string> args;  // after the program name
    std::string out;
    int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const cli_case& c, std::ostream* os) { *os << c.name; }

class EntropyCli : public testing::TestWithParam<cli_case> {};

// Each case gets its own folder and runs inside it, so the relative names in `args` find the
// fixtures and come back unchanged in the output.
TEST_P(EntropyCli, PrintsExactlyTheExpectedLines) {
    const auto& c = GetParam();
    temp_dir dir;
    write_fixtures(dir);
    // argv[0] comes first, as in any program start; the case's own arguments follow it.
    std::vector<std::string> argv{"entropy"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_target(entropy_binary, argv, dir.path());
    EXPECT_EQ(r.out, c.out);
    // Lines such as "Can not open ..." belong to standard output, in order with the results, so
    // standard error must stay empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

// Values show six significant digits, so 2.1328125 prints as 2.13281. A file that cannot be opened
// or read gets its own line, the names after it are still measured, and the status stays 0.
// /proc/self/mem opens, but a read at its offset 0 fails because nothing is mapped there, which
// reaches the read error rather than the open error.
INSTANTIATE_TEST_SUITE_P(
    Binary, EntropyCli,
    testing::Values(
        cli_case{"empty", {"empty.bin"}, "empty.bin: empty file\n", 0},
        cli_case{"one_value", {"same.bin"}, "same.bin: entropy = 0 bits\n", 0},
        cli_case{"two_values", {"ab.bin"}, "ab.bin: entropy = 1 bits\n", 0},
        cli_case{"hello", {"hello.bin"}, "hello.bin: entropy = 1.92193 bits\n", 0},
        cli_case{"million", {"million.bin"}, "million.bin: entropy = 2.13742e-05 bits\n", 0},
        cli_case{"all_256", {"all256.bin"}, "all256.bin: entropy = 8 bits\n", 0},
        cli_case{"exact", {"exact.bin"}, "exact.bin: entropy = 2.13281 bits\n", 0},
        cli_case{"missing_between_good",
                 {"hello.bin", "missing.bin", "ab.bin"},
                 "hello.bin: entropy = 1.92193 bits\nCan not open missing.bin\nab.bin: entropy = 1 bits\n",
                 0},
        cli_case{"only_missing", {"missing.bin"}, "Can not open missing.bin\n", 0},
        cli_case{"same_file_twice",
                 {"hello.bin", "hello.bin"},
                 "hello.bin: entropy = 1.92193 bits\nhello.bin: entropy = 1.92193 bits\n",
                 0},
        cli_case{"directory", {"sub", "sub/", "."}, "Can not open sub\nCan not open sub/\nCan not open .\n", 0},
        cli_case{"unreadable_after_open",
                 {"/proc/self/mem", "ab.bin"},
                 "Can not read /proc/self/mem\nab.bin: entropy = 1 bits\n",
                 0},
        cli_case{"name_with_spaces", {"my file.bin"}, "my file.bin: entropy = 1.92193 bits\n", 0},
        cli_case{"leading_dash_is_a_name",
                 {"-x.bin", "--help", "-"},
                 "-x.bin: entropy = 1 bits\nCan not open --help\nCan not open -\n",
                 0},
        cli_case{"order_kept",
                 {"exact.bin", "empty.bin", "all256.bin"},
                 "exact.bin: entropy = 2.13281 bits\nempty.bin: empty file\nall256.bin: entropy = 8 bits\n",
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without file names the program prints its usage line and exits with 1. The same binary runs each
// time under a different argv[0], so the name printed must come from there and not from the path
// of the file.
TEST(EntropyCliUsage, NamesTheProgramAsInvoked) {
    for (const std::string& argv0 : {std::string("entropy"), std::string("./entropy"), entropy_binary}) {
        const auto r = run_target(entropy_binary, {argv0});
        EXPECT_EQ(r.out, argv0 + " <filename> [...]\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

// Every write to /dev/full fails for lack of space, so the measurement succeeds but its line is
// lost, and the status has to say so.
TEST(EntropyCliOutput, WriteFailureIsNotSuccess) {
    temp_dir dir;
    dir.write("hello.bin", "hello");
    // The shell's "$@" is the command that starts the program (under the
    // emulator in a cross build).
    std::vector<std::string> argv{"sh", "-c", "exec \"$@\" hello.bin >/dev/full", "sh"};
    const auto command = target_command(entropy_binary);
    // The last "sh" in `argv` becomes the shell's $0, so only what is appended here ends up in
    // "$@". Since exec replaces the shell, the status checked is that of the command itself.
    argv.insert(argv.end(), command.begin(), command.end());
    const auto r = run_process("/bin/sh", argv, dir.path());
    EXPECT_EQ(r.status, 1);
}

// A sparse file of 4 GiB of zeros with a few other bytes at its end: the
// counters must not wrap at 2^32. Reads 4 GiB (label "large").
TEST(EntropyCliLarge, FileOfFourGibibytesAndMore) {
    temp_dir dir;
    const std::string tail = "xyzzy";
    const std::uint64_t zeros = std::uint64_t{1} << 32;
    dir.write_sparse("sparse.img", zeros, tail);
    // Independently: H = log2(N) - sum(c * log2(c)) / N, with c = 2^32 for the zeros.
    long double sum = 32.0L * static_cast<long double>(zeros);
    // In "xyzzy" x occurs once and y and z twice, so they add 0, 2 and 2 to the sum. A new letter
    // in `tail` must be added to this list too.
    for (const char v : {'x', 'y', 'z'}) {
        const auto c = static_cast<long double>(std::count(tail.begin(), tail.end(), v));
        sum += c * std::log2(c);
    }
    const long double n = static_cast<long double>(zeros) + tail.size();
    // N is 2^32 + 5, and the two terms, both close to 32, differ by only about 3.8e-08; hence the
    // long double arithmetic up to this point.
    const double expected = static_cast<double>(std::log2(n) - sum / n);
    char line[128];
    const int length = std::snprintf(line, sizeof line, "sparse.img: entropy = %g bits\n", expected);
    // snprintf() returns the length it needed, even when that did not fit, so this rules out both
    // an error and a line cut short.
    ASSERT_TRUE(length > 0 && static_cast<std::size_t>(length) < sizeof line);

    const auto r = run_target(entropy_binary, {"entropy", "sparse.img"}, dir.path());
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.status, 0);
    // Guards the expectation itself: had the two terms cancelled out, `line` would say 0 and the
    // comparison above could pass for a program that ignores the tail.
    EXPECT_NE(r.out, "sparse.img: entropy = 0 bits\n");
}

}  // namespace
