// A made-up double-byte code page for the tests of the Windows program's
// splitting, expansion and sorting.
#pragma once

#include <cstdint>

#include "entropy_win/code_page.h"

// Full-width a to z (0x8281 to 0x829A) fold to full-width A to Z (0x8260 to
// 0x8279); every other double-byte character stays.
inline std::uint16_t fake_upper(std::uint16_t c) {
    return c >= 0x8281 && c <= 0x829A ? static_cast<std::uint16_t>(c - 0x21) : c;
}

// Lead bytes 0x81 to 0x9F and 0xE0 to 0xFC; single bytes fold A to Z and,
// beyond ASCII, 0xC1 to 0xD1.
inline code_page fake_double_byte() {
    code_page cp;
    for (int b = 0x81; b <= 0x9F; ++b) cp.lead[b] = true;
    for (int b = 0xE0; b <= 0xFC; ++b) cp.lead[b] = true;
    cp.lower[0xC1] = 0xD1;
    cp.upper = fake_upper;
    return cp;
}
