// Shared pieces of the fuzz targets: the standard quoting of an argument
// vector. The made-up double-byte code page is the unit tests' own.
#pragma once

#include <string>
#include <vector>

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
