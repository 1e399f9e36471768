// The real entropy_win.exe under Wine on the names and argument lists that
// users meet: long names and paths, blanks, bytes beyond ASCII in the ANSI
// code page, thousands of arguments and a pattern matching hundreds of files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "wine_run.h"

namespace {

namespace fs = std::filesystem;
using wine::line;
using wine::run_line;

const std::string entropy_win_exe = ENTROPY_WIN_EXE;

const std::string long_name = std::string(251, 'n') + ".bin";  // 255 bytes, the longest a name can be
const std::string long_dir = std::string(100, 'd');
// About 310 bytes: longer than the traditional 260 of MAX_PATH.
const std::string long_path = long_dir + "\\" + long_dir + "\\" + long_dir + "\\f.bin";

void write_fixtures(const temp_dir& dir) {
    dir.write("hello.bin", "hello");
    dir.write(long_name, "ab");
    fs::create_directories(dir.path() / long_dir / long_dir / long_dir);
    dir.write(long_dir + "/" + long_dir + "/" + long_dir + "/f.bin", "ab");
    dir.write("sp ace.bin", "ab");
    dir.write("caf\xc3\xa9.bin", "hello");  // UTF-8 on disk; é is 0xE9 in the ANSI code page 1252
    // Names that Windows cannot open: it trims a final dot or blank.
    dir.write("td", "ab");
    dir.write("ts ", "ab");
}

struct hostile_case {
    const char* name;
    std::string line;  // the whole command line, program name first
    std::string out;
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

const std::string hello = line("hello.bin", "1.921928");

class WinHostile : public testing::TestWithParam<hostile_case> {};

TEST_P(WinHostile, PrintsExactlyTheExpectedLines) {
    const auto& c = GetParam();
    temp_dir dir;
    write_fixtures(dir);
    // A UTF-8 locale, so that Wine maps the names on disk to Unicode and the
    // ANSI code page is 1252.
    const auto r = run_line(entropy_win_exe, c.line, dir.path(), {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WinHostile,
    testing::Values(
        hostile_case{"longest_name", "entropy_win " + long_name, line(long_name, "1.000000")},
        hostile_case{"longest_name_by_pattern", "entropy_win nnnn*", line(long_name, "1.000000")},
        // Wine sets no MAX_PATH limit on this path, so the file opens.
        hostile_case{"path_beyond_max_path", "entropy_win " + long_path, line(long_path, "1.000000")},
        // Patterns of more than MAX_PATH characters are searched as well.
        hostile_case{"pattern_beyond_max_path", "entropy_win " + long_dir + "\\" + long_dir + "\\" + long_dir + "\\f*",
                     line(long_path, "1.000000")},
        hostile_case{"pattern_beyond_max_path_with_slashes",
                     "entropy_win " + long_dir + "/" + long_dir + "/" + long_dir + "/*.bin",
                     line(long_dir + "/" + long_dir + "/" + long_dir + "/f.bin", "1.000000")},
        hostile_case{"pattern_beyond_max_path_through_dot_dot",
                     "entropy_win " + long_dir + "\\" + long_dir + "\\..\\" + long_dir + "\\" + long_dir + "\\f.*",
                     line(long_dir + "\\" + long_dir + "\\..\\" + long_dir + "\\" + long_dir + "\\f.bin", "1.000000")},
        hostile_case{"long_pattern_of_a_short_path",
                     "entropy_win " + long_dir + "\\" + long_dir + "\\" + long_dir + "\\..\\..\\..\\nnn*",
                     line(long_dir + "\\" + long_dir + "\\" + long_dir + "\\..\\..\\..\\" + long_name, "1.000000")},
        // A final dot or blank is trimmed, whatever the length, as Windows
        // opens names: "td." is td, and "ts " is ts, which is not there.
        hostile_case{"final_dot_trimmed", "entropy_win td. hello.bin", line("td.", "1.000000") + hello},
        hostile_case{"final_blank_trimmed", "entropy_win \"ts \" hello.bin", hello},
        hostile_case{"path_beyond_max_path_final_dot_trimmed", "entropy_win " + long_path + ".",
                     line(long_path + ".", "1.000000")},
        hostile_case{"missing_path_of_5000_bytes",
                     "entropy_win " + std::string(2500, 'x') + std::string(2500, '\\') + " hello.bin", hello},
        hostile_case{"name_with_blank_quoted", "entropy_win \"sp ace.bin\"", line("sp ace.bin", "1.000000")},
        hostile_case{"name_with_blank_by_pattern", "entropy_win sp*.bin", line("sp ace.bin", "1.000000")},
        hostile_case{"name_with_blank_unquoted_is_two_names", "entropy_win sp ace.bin hello.bin", hello},
        hostile_case{"ansi_name", "entropy_win caf\xe9.bin", line("caf\xe9.bin", "1.921928")},
        hostile_case{"ansi_name_by_pattern", "entropy_win caf*", line("caf\xe9.bin", "1.921928")},
        hostile_case{"ansi_name_quoted_with_blank_pattern", "entropy_win \"caf\xe9\"*.bin sp*",
                     line("sp ace.bin", "1.000000")}),
    [](const auto& info) { return std::string(info.param.name); });

// Five thousand arguments, good and missing ones mixed, in one command line
// of about 20,000 bytes: one line for each good one, in order.
TEST(WinHostileArguments, ThousandsOfArguments) {
    temp_dir dir;
    dir.write("h.bin", "hello");
    std::string command = "entropy_win";
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        if (i % 2 == 0) {
            command += " h.bin";
            expected += line("h.bin", "1.921928");
        } else {
            command += " m" + std::to_string(i % 10);
        }
    }
    const auto r = run_line(entropy_win_exe, command, dir.path());
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

// One pattern matching 600 files whose names differ in letter case: every
// file once, sorted without regard to case.
TEST(WinHostileArguments, PatternMatchingHundredsOfFiles) {
    temp_dir dir;
    fs::create_directory(dir.path() / "many");
    std::string expected;
    for (int i = 0; i < 600; ++i) {
        char name[32];
        ASSERT_EQ(std::snprintf(name, sizeof name, "%s%03d.bin", i % 3 == 0 ? "F" : "f", i), 8);
        dir.write(std::string("many/") + name, i % 2 == 0 ? "ab" : "hello");
        expected += line(std::string("many\\") + name, i % 2 == 0 ? "1.000000" : "1.921928");
    }
    dir.write("many/notes.txt", "not a match");
    const auto r = run_line(entropy_win_exe, "entropy_win many\\f*.BIN", dir.path());
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
