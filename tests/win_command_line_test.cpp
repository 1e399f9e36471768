// Splitting of the Windows program's raw command line into arguments.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "entropy_win/command_line.h"
#include "win_fake_code_page.h"

namespace {

// An argument as expected: its text and whether its raw text began with a quote.
struct arg {
    std::string text;
    // The default lets a row write an unquoted argument as just {"a"}. The flag depends on how the
    // raw text starts, not on whether quotes occur in it: a"b c"d gives "ab cd" with false, and so
    // does an argument that starts with an escaped quote.
    bool quoted = false;
    // Compares the flag as well as the text, so a row fails when the words are right but quoted is
    // wrong.
    bool operator==(const arg&) const = default;
};

// Has to stay in the namespace of arg, where GoogleTest finds it by argument-dependent lookup.
// PrintToString escapes unprintable bytes, so a stray 0x81 or tab shows up in a failure message.
void PrintTo(const arg& a, std::ostream* os) { *os << (a.quoted ? "quoted " : "") << testing::PrintToString(a.text); }

struct split_case {
    // Becomes the test's name suffix through the lambda that ends each instantiation, so it may
    // hold only letters, digits and underscores and must be unique within its suite. The two
    // suites may share a name, as with doubled_quote_closes_stretch.
    const char* name;
    // A std::string, because some rows hold a NUL: they pass the length explicitly (10 for "prog
    // a\0b c"), as a plain literal would be cut at the NUL before the splitter saw the rest.
    std::string line;
    // The program name comes first, so even an empty line expects one argument, with empty text.
    std::vector<arg> args;
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

// Copies each result into an arg, keeping the order, so that both suites can compare and print
// whole vectors.
std::vector<arg> split(const std::string& line, const code_page& cp) {
    std::vector<arg> out;
    for (const argument& a : split_command_line(line, cp)) out.push_back({a.text, a.quoted});
    return out;
}

class SingleByteSplit : public testing::TestWithParam<split_case> {};

// The default page must not treat 0xE9 as a lead byte: high_bytes_are_ordinary expects the blank
// after it to separate two arguments.
TEST_P(SingleByteSplit, GivesTheArguments) { EXPECT_EQ(split(GetParam().line, code_page{}), GetParam().args); }

const arg prog{"prog"};

// Inside a stretch, two quotes give one literal quote and also close it. So "a""b c.bin" yields
// a"b, then the blank separates, and the last quote merely opens an empty stretch after c.bin.
// Before a quote, backslashes halve and an odd one makes the quote literal: three give one
// backslash and a quote, four give two backslashes and open a stretch. In the program name
// backslashes never escape.
INSTANTIATE_TEST_SUITE_P(
    Rules, SingleByteSplit,
    testing::Values(
        // The program name.
        split_case{"empty_line", "", {{""}}}, split_case{"name_only", "prog", {prog}},
        split_case{"quoted_name_with_blank",
                   "\"C:\\Program Files\\e.exe\" a",
                   {{"C:\\Program Files\\e.exe", true}, {"a"}}},
        split_case{"argument_right_after_quoted_name", "\"prog\"abc", {{"prog", true}, {"abc"}}},
        split_case{"quoted_argument_right_after_quoted_name", "\"prog\"\"a b\"", {{"prog", true}, {"a b", true}}},
        split_case{"unterminated_quoted_name", "\"pro g", {{"pro g", true}}},
        split_case{"backslash_ends_nothing_in_quoted_name", "\"pro g\\\"x", {{"pro g\\", true}, {"x"}}},
        split_case{"quotes_and_backslashes_plain_in_name", "pr\"o\\\"g a", {{"pr\"o\\\"g"}, {"a"}}},
        split_case{"leading_blank_gives_empty_name", " prog a", {{""}, prog, {"a"}}},
        split_case{"name_ends_at_tab", "prog\ta", {prog, {"a"}}},
        // Blanks.
        split_case{"blanks_separate", "prog a b", {prog, {"a"}, {"b"}}},
        split_case{"runs_of_blanks_and_trailing_blanks", "prog  \t a\t\tb  \t", {prog, {"a"}, {"b"}}},
        // A hex escape ends where its literal ends ("\x0c" "d"); clang-format would
        // put every such piece on a line of its own.
        // clang-format off
        split_case{"control_characters_are_ordinary", "prog\r a\rb\nc\x01\x0b\x0c" "d",
                   {{"prog\r"}, {"a\rb\nc\x01\x0b\x0c" "d"}}},
        // clang-format on
        split_case{"high_bytes_are_ordinary", "prog \xE9t\xE9 \xFF", {prog, {"\xE9t\xE9"}, {"\xFF"}}},
        // Quoted stretches.
        split_case{"quoted_blank", "prog \"a b\" c", {prog, {"a b", true}, {"c"}}},
        split_case{"quoted_tab", "prog \"a\tb\"", {prog, {"a\tb", true}}},
        split_case{"stretch_inside_argument", "prog a\"b c\"d", {prog, {"ab cd"}}},
        split_case{"empty_quotes_alone", "prog \"\" x", {prog, {"", true}, {"x"}}},
        split_case{"empty_quotes_at_end", "prog \"\"", {prog, {"", true}}},
        split_case{"lone_quote_at_end", "prog \"", {prog, {"", true}}},
        split_case{"unterminated_stretch", "prog \"a b", {prog, {"a b", true}}},
        split_case{"quotes_closing_and_reopening", "prog a\"\"b", {prog, {"ab"}}},
        // Two quotes inside a stretch.
        split_case{"doubled_quote_closes_stretch", "prog \"a\"\"b c.bin\"", {prog, {"a\"b", true}, {"c.bin"}}},
        split_case{"four_quotes", "prog \"\"\"\"", {prog, {"\"", true}}},
        split_case{"three_quotes_then_text", "prog \"\"\"a\" b", {prog, {"\"a b", true}}},
        // Backslashes.
        split_case{"backslashes_without_quote_copied",
                   "prog a\\b c\\\\d e\\ \\",
                   {prog, {"a\\b"}, {"c\\\\d"}, {"e\\"}, {"\\"}}},
        split_case{"one_backslash_escapes_quote", "prog a\\\"b", {prog, {"a\"b"}}},
        split_case{"two_backslashes_then_quote_opens", "prog a\\\\\"b c\"", {prog, {"a\\b c"}}},
        split_case{"three_backslashes_then_quote", "prog a\\\\\\\"b", {prog, {"a\\\"b"}}},
        split_case{"four_backslashes_then_quote_opens", "prog a\\\\\\\\\"b c\"", {prog, {"a\\\\b c"}}},
        split_case{"escaped_quote_inside_stretch", "prog \"a\\\"b\"", {prog, {"a\"b", true}}},
        split_case{"escaped_quote_at_start_is_not_quoted", "prog \\\"a", {prog, {"\"a"}}},
        split_case{"two_backslashes_close_stretch", "prog \"a\\\\\" b", {prog, {"a\\", true}, {"b"}}},
        split_case{"escaped_quote_before_double_quote", "prog \"a\\\"\"\" b", {prog, {"a\"\"", true}, {"b"}}},
        // The text ends at a NUL.
        split_case{"nul_ends_the_line", std::string("prog a\0b c", 10), {prog, {"a"}}},
        split_case{"nul_first", std::string("\0prog", 5), {{""}}}),
    [](const auto& info) { return std::string(info.param.name); });

class DoubleByteSplit : public testing::TestWithParam<split_case> {};

// The page is built in the test, so results do not depend on the machine's own code page.
TEST_P(DoubleByteSplit, GivesTheArguments) { EXPECT_EQ(split(GetParam().line, fake_double_byte()), GetParam().args); }

// In the first row 0x95 is a lead byte and takes the backslash as its second byte, so the quote
// opens a stretch and "a b" stays together. Read byte by byte, the backslash would escape the
// quote and the blank would split the argument. Bytes outside the lead ranges, such as 0xA1 and
// 0xFD, take no second byte, so the blank after 0xA1 still separates. A NUL is not taken as a
// second byte either: it ends the line and leaves 0x81 alone.
INSTANTIATE_TEST_SUITE_P(
    Rules, DoubleByteSplit,
    testing::Values(
        // The second byte of a character is never a backslash, quote or blank.
        split_case{"second_byte_backslash_before_quote", "prog \x95\\\"a b\"", {prog, {"\x95\\a b"}}},
        split_case{"second_byte_quote", "prog \x81\"a b", {prog, {"\x81\"a"}, {"b"}}},
        split_case{"second_byte_blank", "prog \x81 x", {prog, {"\x81 x"}}},
        split_case{"second_byte_tab_inside_stretch", "prog \"\x81\t\" x", {prog, {"\x81\t", true}, {"x"}}},
        split_case{"first_byte_quote_is_a_quote", "prog \"\x81\x40\"", {prog, {"\x81\x40", true}}},
        split_case{"backslashes_before_a_pair", "prog \\\\\x81\" x", {prog, {"\\\\\x81\""}, {"x"}}},
        split_case{"second_byte_quote_in_quoted_name", "\"p\x81\"q\" a", {{"p\x81\"q", true}, {"a"}}},
        split_case{"second_byte_blank_in_name", "p\x81 q a", {{"p\x81 q"}, {"a"}}},
        // A lead byte as the last byte stands alone.
        split_case{"lead_byte_last", "prog a\x81", {prog, {"a\x81"}}},
        split_case{"lead_byte_last_in_quoted_name", "\"\x81", {{"\x81", true}}},
        split_case{"lead_byte_last_in_stretch", "prog \"a\x81", {prog, {"a\x81", true}}},
        split_case{"lead_byte_before_nul", std::string("prog a\x81\0b", 9), {prog, {"a\x81"}}},
        // The single-byte rules still hold around double-byte characters.
        split_case{"doubled_quote_closes_stretch", "prog \"\x82\x60\"\"b c\"", {prog, {"\x82\x60\"b", true}, {"c"}}},
        split_case{"high_single_bytes", "prog \xA1 \xFD\xFE\xFF", {prog, {"\xA1"}, {"\xFD\xFE\xFF"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
