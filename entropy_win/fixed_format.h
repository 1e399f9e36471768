// Fixed-point text of a value with six decimals, the same on every platform.
#pragma once

#include <cstddef>
#include <span>

// Room for the longest text format_fixed() writes: a sign, the 309 integer
// digits of the largest double, the point, six decimals and the closing NUL.
inline constexpr std::size_t fixed_capacity = 320;

// format_fixed():
//   Writes `value` to `out` in fixed notation with six decimals, followed by
//   a NUL. The value is first rounded to 17 significant decimal
//   digits (digits past those are zeros), then that digit string is cut after
//   the sixth decimal and rounded up when the digit after it is 5 or more. So
//   2.1328125 gives "2.132813", 8 gives "8.000000", 2.137424295738942e-05
//   gives "0.000021". A negative value (negative zero too) gets a "-";
//   infinities give "inf" or "-inf", NaN gives "nan".
//   Returns the length written without the NUL, or 0 (and writes nothing)
//   when `out` holds fewer than fixed_capacity bytes. Allocates nothing.
std::size_t format_fixed(double value, std::span<char> out);
