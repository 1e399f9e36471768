// The \\?\ form of full paths that the Windows program hands the system's
// wide calls when a name or pattern is longer than MAX_PATH.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "entropy_win/long_path.h"

namespace {

struct long_path_case {
    const char* name;
    std::wstring full;      // as GetFullPathNameW gives it
    std::wstring expected;  // empty: does not fit
    std::size_t room = 64;  // characters of the output, its 0 included
};

void PrintTo(const long_path_case& c, std::ostream* os) { *os << c.name; }

class WinLongPath : public testing::TestWithParam<long_path_case> {};

TEST_P(WinLongPath, GivesTheLongForm) {
    const auto& c = GetParam();
    std::wstring out(c.room, L'#');
    const std::size_t n = long_path_form(c.full, out);
    EXPECT_EQ(n, c.expected.size());
    if (n == 0) {
        EXPECT_EQ(out, std::wstring(c.room, L'#')) << "written though it does not fit";
        return;
    }
    EXPECT_EQ(out.substr(0, n), c.expected);
    EXPECT_EQ(out[n], L'\0');
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinLongPath,
    testing::Values(long_path_case{"drive", L"C:\\d\\f.bin", L"\\\\?\\C:\\d\\f.bin"},
                    long_path_case{"drive_pattern", L"Z:\\tmp\\*.bin", L"\\\\?\\Z:\\tmp\\*.bin"},
                    long_path_case{"unc", L"\\\\server\\share\\f.bin", L"\\\\?\\UNC\\server\\share\\f.bin"},
                    long_path_case{"already_long", L"\\\\?\\C:\\f", L"\\\\?\\C:\\f"},
                    long_path_case{"already_long_unc", L"\\\\?\\UNC\\s\\h\\f", L"\\\\?\\UNC\\s\\h\\f"},
                    long_path_case{"device", L"\\\\.\\NUL", L"\\\\.\\NUL"},
                    // C:\f is 4 characters, \\?\ 4 more, and the 0 one.
                    long_path_case{"just_fits", L"C:\\f", L"\\\\?\\C:\\f", 9},
                    long_path_case{"one_short", L"C:\\f", L"", 8},
                    long_path_case{"unc_one_short", L"\\\\s\\h", L"", 11},
                    long_path_case{"unc_just_fits", L"\\\\s\\h", L"\\\\?\\UNC\\s\\h", 12}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
