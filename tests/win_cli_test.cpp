// The real entropy_win.exe under Wine: exact output bytes and exit status for
// exact command lines, passed to CreateProcessA by the launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"
#include "wine_run.h"

namespace {

namespace fs = std::filesystem;
using wine::line;
using wine::run_line;

const std::string entropy_win_exe = ENTROPY_WIN_EXE;
const std::string no_memory_exe = NO_MEMORY_EXE;

const std::string no_space_message = "\r\nruntime error R6008\r\n- not enough space for arguments\r\n";

// The folder tree every case may name, created fresh for the case.
void write_fixtures(const temp_dir& dir) {
    dir.write("empty.bin", "");
    dir.write("same.bin", std::string(777, 'z'));
    dir.write("ab.bin", "ab");
    dir.write("aab.bin", "aab");
    dir.write("hello.bin", "hello");
    dir.write("c.bin", "hello");
    dir.write("million.bin", million_a_one_b());
    dir.write("all256.bin", all_byte_values());
    dir.write("exact.bin", exact_2_1328125());
    dir.write("chunk.bin", std::string(4096, 'q') + std::string(4096, 'r'));
    dir.write("chunk1.bin", std::string(8192, 'q') + "r");
    for (const char* sub : {"case", "under", "my dir", "mixed", "mixed/d.bin", "dots"}) {
        fs::create_directory(dir.path() / sub);
    }
    dir.write("case/b.bin", "ab");
    dir.write("case/A.bin", "hello");
    dir.write("case/c.BIN", "");
    dir.write("under/_x.bin", "ab");
    dir.write("under/a.bin", "ab");
    dir.write("under/Z.bin", "ab");
    dir.write("my dir/x.bin", "hello");
    dir.write("my dir/y.bin", "ab");
    dir.write("mixed/f1.bin", "ab");
    dir.write("mixed/f2.bin", "hello");
    dir.write("dots/.x.bin", "ab");
    dir.write("dots/y.bin", "hello");
}

struct wine_case {
    const char* name;
    std::string line;                   // the whole command line, program name first
    std::string out;                    // standard output, line ends included
    const char* cwd = "";               // subfolder to run in
    std::vector<std::string> env = {};  // extra environment
};

void PrintTo(const wine_case& c, std::ostream* os) { *os << c.name; }

const std::string hello = line("hello.bin", "1.921928");
const std::string case_sorted = line("A.bin", "1.921928") + line("b.bin", "1.000000") + line("c.BIN", "0.000000");

// `case_sorted` with `prefix` in front of every name.
std::string case_sorted_in(const std::string& prefix) {
    return line(prefix + "A.bin", "1.921928") + line(prefix + "b.bin", "1.000000") + line(prefix + "c.BIN", "0.000000");
}

class WinCli : public testing::TestWithParam<wine_case> {};

TEST_P(WinCli, PrintsExactlyTheExpectedLines) {
    const auto& c = GetParam();
    temp_dir dir;
    write_fixtures(dir);
    const auto r = run_line(entropy_win_exe, c.line, dir.path() / c.cwd, c.env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WinCli,
    testing::Values(
        wine_case{"no_arguments", "entropy_win", ""}, wine_case{"only_blanks_after_name", "entropy_win \t  ", ""},
        // Values, each line ending in CR LF.
        wine_case{"empty_file", "entropy_win empty.bin", line("empty.bin", "0.000000")},
        wine_case{"one_value", "entropy_win same.bin", line("same.bin", "0.000000")},
        wine_case{"two_values", "entropy_win ab.bin", line("ab.bin", "1.000000")},
        wine_case{"a_a_b", "entropy_win aab.bin", line("aab.bin", "0.918296")},
        wine_case{"hello", "entropy_win hello.bin", hello},
        wine_case{"million_a_one_b", "entropy_win million.bin", line("million.bin", "0.000021")},
        wine_case{"all_256", "entropy_win all256.bin", line("all256.bin", "8.000000")},
        wine_case{"exact_halfway", "entropy_win exact.bin", line("exact.bin", "2.132813")},
        wine_case{"one_chunk", "entropy_win chunk.bin", line("chunk.bin", "1.000000")},
        wine_case{"one_chunk_and_a_byte", "entropy_win chunk1.bin", line("chunk1.bin", "0.001763")},
        // Files that do not open or cannot be read.
        wine_case{"missing_between_good", "entropy_win hello.bin missing.bin ab.bin",
                  hello + line("ab.bin", "1.000000")},
        wine_case{"directory_named", "entropy_win case hello.bin", hello},
        wine_case{"read_error_after_open", "entropy_win /proc/self/mem hello.bin", hello},
        wine_case{"same_file_twice", "entropy_win hello.bin hello.bin", hello + hello},
        // Wildcards.
        wine_case{"pattern_sorted_without_case", "entropy_win *.bin", case_sorted, "case"},
        wine_case{"underscore_before_letters", "entropy_win *.bin",
                  line("_x.bin", "1.000000") + line("a.bin", "1.000000") + line("Z.bin", "1.000000"), "under"},
        wine_case{"backslash_directory", "entropy_win case\\*.bin", case_sorted_in("case\\")},
        wine_case{"forward_slash_directory", "entropy_win case/*.bin", case_sorted_in("case/")},
        wine_case{"drive_letter", "entropy_win Z:*.bin", case_sorted_in("Z:"), "case"},
        wine_case{"two_letters_and_colon_literal", "entropy_win ZZ:*.bin ..\\hello.bin",
                  line("..\\hello.bin", "1.921928"), "case"},
        wine_case{"subdirectory_matched", "entropy_win mixed\\*.bin",
                  line("mixed\\f1.bin", "1.000000") + line("mixed\\f2.bin", "1.921928")},
        wine_case{"names_beginning_with_dot", "entropy_win dots\\*",
                  line("dots\\.x.bin", "1.000000") + line("dots\\y.bin", "1.921928")},
        wine_case{"no_match_literal", "entropy_win *.none hello.bin", hello},
        wine_case{"two_patterns_and_a_name", "entropy_win case\\*.bin hello.bin case\\c.*",
                  case_sorted_in("case\\") + hello + line("case\\c.BIN", "0.000000")},
        wine_case{"quoted_pattern", "entropy_win \"case\\*.bin\" hello.bin", hello},
        wine_case{"quoted_directory", "entropy_win \"my dir\"\\*.bin hello.bin", hello},
        wine_case{"quoted_blank_only", "entropy_win my\" \"dir\\*.bin",
                  line("my dir\\x.bin", "1.921928") + line("my dir\\y.bin", "1.000000")},
        // Splitting.
        wine_case{"doubled_quote_closes_stretch", "entropy_win \"a\"\"b c.bin\"", line("c.bin", "1.921928")},
        wine_case{"quoted_name_with_blank", "entropy_win \"my dir\\x.bin\"", line("my dir\\x.bin", "1.921928")},
        wine_case{"argument_right_after_quoted_name", "\"entropy_win\"hello.bin", hello},
        wine_case{"program_name_expanded", "case\\*.bin hello.bin",
                  line("case\\b.bin", "1.000000") + line("case\\c.BIN", "0.000000") + hello},
        wine_case{"quoted_program_name_not_expanded", "\"case\\*.bin\" hello.bin", hello},
        // The ANSI code page: under code page 932 the bytes 0x95 0x5C are one
        // character, so the quote after them opens a stretch; under a
        // single-byte code page they are a byte and an escaped quote.
        wine_case{"double_byte_code_page", "entropy_win \x95\\\"x\" hello.bin", hello, "", {"LC_ALL=ja_JP.UTF-8"}},
        wine_case{"single_byte_code_page", "entropy_win \x95\\\"x\" hello.bin", "", "", {"LC_ALL=C"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The tests' variant of the program, whose allocations fail after the first
// n: every n gives either the runtime's message and status 255 with nothing
// on standard output, or the whole output; from some n on, the whole output.
TEST(WinCliNoMemory, ReportsAndStopsBeforeAnyFile) {
    temp_dir dir;
    write_fixtures(dir);
    const std::string command = "entropy_win case\\*.bin \"my dir\\x.bin\" hello.bin";
    const std::string expected = case_sorted_in("case\\") + line("my dir\\x.bin", "1.921928") + hello;
    int failed = 0;
    for (int n = 0; n < 200; ++n) {
        const auto r = run_line(no_memory_exe, command, dir.path(), {"ENTROPY_WIN_ALLOCATIONS=" + std::to_string(n)});
        if (r.status == 0) {
            EXPECT_EQ(r.out, expected) << "with " << n << " allocations";
            EXPECT_EQ(r.err, "");
            break;
        }
        EXPECT_EQ(r.out, "") << "with " << n << " allocations";
        EXPECT_EQ(r.err, no_space_message) << "with " << n << " allocations";
        EXPECT_EQ(r.status, 255) << "with " << n << " allocations";
        ++failed;
    }
    // Splitting, the search's names and the argument vector all allocate.
    EXPECT_GE(failed, 3);
    EXPECT_LT(failed, 200) << "never got through with enough memory";
}

// Results that cannot be written are not a success: standard output on a
// full device gives status 1.
TEST(WinCliOutput, WriteFailureIsNotSuccess) {
    temp_dir dir;
    dir.write("hello.bin", "hello");
    const auto r = wine::run_wine({"sh", "-c", "exec \"$@\" >/dev/full", "sh", "env",
                                   std::string("WINEPREFIX=") + WINE_PREFIX, "WINEDEBUG=-all", WINE_PROGRAM, LAUNCH_EXE,
                                   wine::hex(wine::windows_path(entropy_win_exe)), wine::hex("entropy_win hello.bin")},
                                  dir.path());
    EXPECT_EQ(r.status, 1);
}

// To a character device, as a console is, each line goes out in one write
// at most, not a write a character (the C runtime's way there, which under
// Wine asks the Wine server before each): the writes that strace sees hold
// every line whole.
TEST(WinCliOutput, ACharacterDeviceTakesWholeLines) {
    temp_dir dir;
    dir.write("hello.bin", "hello");
    dir.write("ab.bin", "ab");
    const fs::path trace = dir.path() / "trace";
    const auto r =
        wine::run_wine({"sh", "-c", "exec strace -f -qq -s 256 -e trace=write,writev -o \"$0\" \"$@\" >/dev/null",
                        trace.string(), "env", std::string("WINEPREFIX=") + WINE_PREFIX, "WINEDEBUG=-all", WINE_PROGRAM,
                        LAUNCH_EXE, wine::hex(wine::windows_path(entropy_win_exe)),
                        wine::hex("entropy_win hello.bin ab.bin")},
                       dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(trace);
    const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* whole : {"\"hello.bin: 1.921928 bits\\r\\n", "ab.bin: 1.000000 bits\\r\\n\""}) {
        EXPECT_NE(traced.find(whole), std::string::npos)
            << "no write holds " << whole << ": the lines went out in pieces";
    }
}

// A file that another program holds open for writing is measured: here the
// command interpreter, which opens log.txt to append the program's output
// to it before the program reads it. The bytes read are those written before.
// The program's name is quoted inside the quoted command (cmd drops the outer
// pair), so a build tree whose path holds a blank runs it too.
TEST(WinCliSharing, FileHeldOpenForWritingByAnotherProgram) {
    temp_dir dir;
    dir.write("log.txt", "hello");
    const fs::path cmd = fs::path(WINE_PREFIX) / "drive_c/windows/system32/cmd.exe";
    const auto r =
        run_line(cmd, "cmd /c \"\"" + wine::windows_path(entropy_win_exe) + "\" log.txt >> log.txt\"", dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    std::ifstream log(dir.path() / "log.txt", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "hello" + line("log.txt", "1.921928"));
}

// A named pipe whose server writes a few bytes and then closes its end: the
// program reads them up to the end of the pipe and measures them.
TEST(WinCliStreams, NamedPipeReadToItsEnd) {
    temp_dir dir;
    const std::string pipe = "\\\\.\\pipe\\entropy-test-" + std::to_string(getpid());
    const auto r = wine::run_wine({"env", std::string("WINEPREFIX=") + WINE_PREFIX, "WINEDEBUG=-all", WINE_PROGRAM,
                                   SERVE_PIPE_EXE, wine::hex(pipe), wine::hex("hello"),
                                   wine::hex(wine::windows_path(entropy_win_exe)), wine::hex("entropy_win " + pipe)},
                                  dir.path());
    EXPECT_EQ(r.out, line(pipe, "1.921928"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Only the system's own DLLs, never the compiler's runtime libraries.
TEST(WinCliLinking, ImportsOnlySystemLibraries) {
    const auto r = run_process(MINGW_OBJDUMP, {"objdump", "-p", entropy_win_exe});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll"};
    std::istringstream lines(r.out);
    std::vector<std::string> imported;
    for (std::string text; std::getline(lines, text);) {
        const auto at = text.find("DLL Name: ");
        if (at == std::string::npos) continue;
        std::string dll = text.substr(at + 10);
        std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return std::tolower(c); });
        imported.push_back(dll);
        EXPECT_TRUE(system.count(dll)) << "imports " << dll;
    }
    EXPECT_FALSE(imported.empty());
}

// A large file, counted in blocks by several threads, and a pattern that
// matches hundreds of files, measured ahead and printed in sorted order:
// the lines of one file after the other.
TEST(WinCliThreads, LargeFileAndManyMatches) {
    temp_dir dir;
    fs::create_directory(dir.path() / "many");
    const auto value_of = [](const std::string& bytes) {
        char text[32];
        EXPECT_GT(std::snprintf(text, sizeof text, "%.6f", entropy_of_bytes(bytes)), 0);
        return std::string(text);
    };
    const auto big_bytes = pseudo_random(21 * 1024 * 1024 + 5, 9);
    const std::string big(big_bytes.begin(), big_bytes.end());
    dir.write("big.bin", big);
    const std::string big_line = line("big.bin", value_of(big).c_str());
    std::string matches;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        ASSERT_GT(std::snprintf(name, sizeof name, "F%03d.bin", i), 0);
        const auto bytes = pseudo_random(std::size_t{100} + 37 * static_cast<std::size_t>(i), 1000 + i);
        const std::string content(bytes.begin(), bytes.end());
        matches += line(std::string("many\\") + name, value_of(content).c_str());
    }
    // Written in another order than the sorted one, so the system's order
    // shows if the sort is skipped.
    for (int k = 0; k < 300; ++k) {
        const int i = (k * 7) % 300;
        char name[32];
        ASSERT_GT(std::snprintf(name, sizeof name, "many/F%03d.bin", i), 0);
        const auto bytes = pseudo_random(std::size_t{100} + 37 * static_cast<std::size_t>(i), 1000 + i);
        dir.write(name, std::string(bytes.begin(), bytes.end()));
    }
    const auto r = run_line(entropy_win_exe, "entropy_win big.bin many\\f*.BIN big.bin", dir.path());
    EXPECT_EQ(r.out, big_line + matches + big_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A file of 1 MiB or more, the first of two names, is probed for whether it
// is in memory before its first read, through its own handle: the probe
// gives the handle's position back, so the file is read from its start, and
// the value stays that of its bytes. The first 64 KiB of it differ from the
// rest: read from where the probe left off, it would show 0. (Only on more
// than 8 CPUs, where a run may widen to every worker, is it probed there.)
TEST(WinCliThreads, FileProbedBeforeItsFirstRead) {
    temp_dir dir;
    const std::string head =
        std::string(std::size_t{64} * 1024, 'a') + std::string(std::size_t{2} * 1024 * 1024 + 3, 'b');
    dir.write("head.bin", head);
    dir.write("ab.bin", "ab");
    char value[32];
    ASSERT_GT(std::snprintf(value, sizeof value, "%.6f", entropy_of_bytes(head)), 0);
    const auto r = run_line(entropy_win_exe, "entropy_win head.bin ab.bin", dir.path());
    EXPECT_EQ(r.out, line("head.bin", value) + line("ab.bin", "1.000000"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A file in memory large enough to be counted in blocks by the helpers,
// through the one handle they share, each read at its own offset: zeros,
// but for a byte at each end of every 64 KiB, so that a read from a wrong
// place, or a block read twice or not at all, changes the value.
TEST(WinCliThreads, BlocksOfAFileInMemoryReadEachAtItsPlace) {
    temp_dir dir;
    std::string bytes(std::size_t{12} * 1024 * 1024 + 5, '\0');
    for (std::size_t at = 0; at < bytes.size(); at += std::size_t{64} * 1024) {
        bytes[at] = 'x';
        if (at > 0) bytes[at - 1] = 'y';
    }
    dir.write("marks.bin", bytes);
    char value[32];
    ASSERT_GT(std::snprintf(value, sizeof value, "%.6f", entropy_of_bytes(bytes)), 0);
    for (int run = 0; run < 3; ++run) {
        const auto r = run_line(entropy_win_exe, "entropy_win marks.bin", dir.path());
        EXPECT_EQ(r.out, line("marks.bin", value)) << "run " << run;
        EXPECT_EQ(r.err, "") << "run " << run;
        EXPECT_EQ(r.status, 0) << "run " << run;
    }
}

// A sparse file of 4 GiB of zeros and a few other bytes at its end: neither
// 2^31 nor 2^32 bytes wrap the counters. Its entropy is about 1.6e-8, so the
// line shows 0; a wrapped count of the zeros would show 1.521928, a signed
// one a negative value or "nan". Reads 4 GiB (label "large").
TEST(WinCliLarge, FileOfFourGibibytesAndMore) {
    temp_dir dir;
    const std::string tail = "xyzzy";
    const std::uint64_t zeros = std::uint64_t{1} << 32;
    dir.write_sparse("sparse.img", zeros, tail);
    const auto r = run_line(entropy_win_exe, "entropy_win sparse.img", dir.path());
    EXPECT_EQ(r.out, line("sparse.img", "0.000000"));
    EXPECT_EQ(r.status, 0);
}

}  // namespace
