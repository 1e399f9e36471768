// Values and their six-decimal text, shared by the native test of
// format_fixed() and the same check built for Windows and run under Wine.
// The expected texts were worked out with exact decimal arithmetic: round the
// value's exact decimal expansion to 17 significant digits (ties to even),
// then to six decimals with halves rounded up.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

struct fixed_format_case {
    const char* name;
    double value;
    std::string text;
};

inline const fixed_format_case fixed_format_cases[] = {
    {"zero", 0.0, "0.000000"},
    {"eight", 8.0, "8.000000"},
    {"one", 1.0, "1.000000"},
    {"hello", 1.9219280948873623, "1.921928"},
    {"a_a_b", 0.9182958340544896, "0.918296"},
    {"million_a_one_b", 2.137424295738942e-05, "0.000021"},
    // Exactly halfway between two six-decimal results: the larger one.
    {"exact_halfway", 2.1328125, "2.132813"},
    // Just below halfway, but its 17 digits end the halfway 5 and zeros.
    {"below_halfway_by_less_than_17_digits", 1.0009975, "1.000998"},
    {"small_below_halfway_by_less_than_17_digits", 1.95e-05, "0.000020"},
    // Below halfway within 17 digits (4.9999999999999998e-07).
    {"below_halfway", 5e-07, "0.000000"},
    {"above_halfway", 1.0000005, "1.000001"},
    {"just_below_a_carry", 0.9999994999999999, "0.999999"},
    {"carry_into_integer_digit", 0.9999995, "1.000000"},
    {"carry_adds_an_integer_digit", 9.999999500000001, "10.000000"},
    // 1 + 2^-17 = 1.00000762939453125 is a tie at the 18th digit.
    {"tie_at_the_eighteenth_digit", 1.00000762939453125, "1.000008"},
    {"large_exact", 1e20, "100000000000000000000.000000"},
    // Digits past the 17th are zeros, not the exact expansion.
    {"large_beyond_17_digits", 1.2345678901234566e+25, "12345678901234566000000000.000000"},
    {"largest_double", DBL_MAX, "17976931348623157" + std::string(292, '0') + ".000000"},
    {"smallest_subnormal", 4.9406564584124654e-324, "0.000000"},
    {"negative", -1.5, "-1.500000"},
    {"negative_zero", -0.0, "-0.000000"},
    {"infinity", std::numeric_limits<double>::infinity(), "inf"},
    {"negative_infinity", -std::numeric_limits<double>::infinity(), "-inf"},
    {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
};
