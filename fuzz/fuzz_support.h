// Shared pieces of the fuzz targets: the code pages they run under and the
// standard quoting of an argument vector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entropy_win/code_page.h"

// A made-up double-byte code page: lead bytes 0x81 to 0x9F and 0xE0 to 0xFC,
// which include bytes that look like no ASCII character; double-byte
// characters fold to upper case by clearing bit 5 of their second byte when it
// is a lower-case ASCII letter.
inline code_page fake_double_byte_code_page() {
    code_page cp;
    for (int b = 0x81; b <= 0x9F; ++b) cp.lead[b] = true;
    for (int b = 0xE0; b <= 0xFC; ++b) cp.lead[b] = true;
    cp.upper = [](std::uint16_t c) -> std::uint16_t {
        const unsigned trail = c & 0xFF;
        return trail >= 'a' && trail <= 'z' ? static_cast<std::uint16_t>(c & ~0x20) : c;
    };
    return cp;
}

// quote_command_line():
//   The command line that hands `args` to a program called "prog": each
//   argument in double quotes, a run of backslashes doubled where it stands
//   before a quote (or before the closing quote), each quote escaped with a
//   backslash, one space between arguments.
inline std::string quote_command_line(const std::vector<std::string>& args) {
    std::string line = "prog";
    for (const auto& arg : args) {
        line += " \"";
        std::size_t backslashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(2 * backslashes + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}
