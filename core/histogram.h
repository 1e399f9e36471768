// The Shannon entropy of a byte histogram, shared by both programs.
#pragma once

#include <cstdint>

// entropy_bits():
//   Shannon entropy of the distribution `counts`, whose sum is `total`, in
//   bits per byte: -sum p*log2(p) over the values that occur, summed in
//   ascending byte order. Between 0.0 and 8.0; exactly 0.0 for a single value
//   and for total == 0 (then every count must be 0), never negative zero.
double entropy_bits(const std::uint64_t (&counts)[256], std::uint64_t total);
