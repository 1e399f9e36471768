// The byte classes of the ANSI code page that splitting the command line,
// expanding wildcards and sorting names depend on.
#pragma once

#include <array>
#include <cstdint>

// ascii_lower():
//   The folding table of a single-byte code page: the ASCII letters A to Z
//   folded to a to z, every other byte left as it is.
constexpr std::array<unsigned char, 256> ascii_lower() {
    std::array<unsigned char, 256> lower{};
    for (int b = 0; b < 256; ++b) {
        lower[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    }
    return lower;
}

// A default-constructed code_page is a single-byte one: no lead bytes, only
// A to Z folded.
struct code_page {
    // lead[b]: byte b begins a double-byte character. All false under a
    // single-byte code page.
    std::array<bool, 256> lead{};
    // lower[b]: the single byte b folded to lower case for sorting.
    std::array<unsigned char, 256> lower = ascii_lower();
    // Folds the double-byte character lead * 256 + trail to upper case for
    // sorting; nullptr leaves every double-byte character as it is. Must give
    // the same result for the same character every time.
    std::uint16_t (*upper)(std::uint16_t) = nullptr;
};
