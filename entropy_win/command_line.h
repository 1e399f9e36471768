// Splitting of the raw Windows command line into arguments, done by the
// program itself so that it behaves the same under every C runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entropy_win/code_page.h"

struct argument {
    std::string text;  // the argument with its grouping quotes and escapes removed
    bool quoted;       // its raw text on the command line began with a double quote
};

// split_command_line():
//   Splits the command line `line` as the program receives it (program name
//   included) into arguments. The text ends at the first NUL byte or at the
//   end of `line`.
//   - The first argument is the program name: if the line begins with a
//     double quote, everything up to the next double quote (or the end),
//     copied as it is, and the next argument may follow that quote directly;
//     otherwise everything up to the first space or tab.
//   - After it, runs of spaces and tabs separate arguments; no other byte does.
//   - A double quote opens or closes a quoted stretch, in which blanks belong
//     to the argument, and is not copied. Inside a stretch, two double quotes
//     in a row give one literal double quote and close the stretch.
//   - 2n backslashes before a double quote give n backslashes and the quote
//     keeps its meaning; 2n+1 give n backslashes and a literal double quote.
//     Other backslashes are copied as they are.
//   - A lead byte of `cp` and the byte after it are copied as one character
//     whose second byte has no meaning; a lead byte at the end stands alone.
//   Returns at least one argument (the program name, possibly empty). Takes
//   any bytes; allocates (std::bad_alloc when memory runs out), nothing else.
std::vector<argument> split_command_line(std::string_view line, const code_page& cp);
