// Byte histogram and Shannon entropy of one open file, shared by both programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

// Occurrences of each byte value (taken as unsigned) in the file last counted
// by count_bytes(). Static, reused for every file, cleared at the start of each.
// 64-bit counters, so no file is too long to be counted exactly.
extern std::uint64_t freq[256];

// count_bytes():
//   Reads `stream` from its current position to its end, in chunks of
//   buffer.size() bytes read into `buffer`, and counts every byte into `freq`
//   (cleared first, so nothing carries over from an earlier file).
//   Assumes `stream` is open for reading in binary mode and `buffer` is not
//   empty; the stream is neither closed nor repositioned, nothing is printed
//   and nothing is allocated.
//   Returns the number of bytes counted (the sum of `freq`), or std::nullopt
//   when the stream reported a read error: the count is then partial and must
//   not be reported as the file's value, and errno is as the failed read set it.
std::optional<std::uint64_t> count_bytes(std::FILE* stream, std::span<unsigned char> buffer);

// entropy_bits():
//   Shannon entropy of the distribution `counts`, whose sum is `total`, in
//   bits per byte: -sum p*log2(p) over the values that occur, summed in
//   ascending byte order. Between 0.0 and 8.0; exactly 0.0 for a single value
//   and for total == 0 (then every count must be 0), never negative zero.
double entropy_bits(const std::uint64_t (&counts)[256], std::uint64_t total);
