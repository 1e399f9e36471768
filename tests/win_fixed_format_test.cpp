// The Windows program's six-decimal number format.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "entropy_win/fixed_format.h"
#include "win_fixed_format_cases.h"

// Names the case in test listings (found by argument-dependent lookup, so
// in the namespace of fixed_format_case).
void PrintTo(const fixed_format_case& c, std::ostream* os) { *os << c.name; }

namespace {

class FixedFormat : public testing::TestWithParam<fixed_format_case> {};

TEST_P(FixedFormat, WritesTheText) {
    char text[fixed_capacity];
    const std::size_t n = format_fixed(GetParam().value, text);
    EXPECT_EQ(text, GetParam().text);
    EXPECT_EQ(n, std::strlen(text));
}

INSTANTIATE_TEST_SUITE_P(Values, FixedFormat, testing::ValuesIn(fixed_format_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FixedFormatBuffer, TooSmallIsLeftUntouched) {
    std::vector<char> text(fixed_capacity - 1, 'x');
    EXPECT_EQ(format_fixed(1.0, text), 0u);
    EXPECT_EQ(text, std::vector<char>(fixed_capacity - 1, 'x'));
}

}  // namespace
