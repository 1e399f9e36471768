// Wildcard expansion and name sorting of the Windows program, against a made-up
// directory search.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "entropy_win/wildcard.h"
#include "win_fake_code_page.h"

namespace {

using strings = std::vector<std::string>;

// Answers each pattern from a table, in the table's order, and records the
// patterns it was asked for.
class fake_search final : public directory_search {
public:
    // The table is taken by value, so a test can pass the answers of its const case and the search
    // keeps a copy of its own.
    explicit fake_search(std::map<std::string, strings> answers) : answers_(std::move(answers)) {}
    // No wildcard matching happens here: the pattern is a plain key, compared byte for byte. The
    // names come back as the table lists them, without a directory, since adding that is part of
    // what is tested.
    strings find(const std::string& pattern) override {
        // Recorded before the lookup, so a pattern without an answer is seen too: no_match_literal
        // has an empty table and still expects "*.none" here.
        asked.push_back(pattern);
        const auto it = answers_.find(pattern);
        // A pattern that is not in the table gives an empty list, which stands for a search
        // without a match.
        return it != answers_.end() ? it->second : strings{};
    }
    // Holds the patterns in call order, repeats included, so a search that is extra, left out or
    // out of turn fails the comparison.
    strings asked;

private:
    std::map<std::string, strings> answers_;
};

// One row for both expansion suites. The code page is not part of it: each test body picks its
// own. Rows are filled by position, so a new field in the middle would shift the values of every
// row.
struct expand_case {
    const char* name;
    // The first argument goes through the same rules as the others: program_name_expanded turns
    // "e*" into e1 and e2.
    std::vector<argument> args;              // program name first
    std::map<std::string, strings> answers;  // pattern -> names the search returns
    strings expected;
    // Empty means that the search must not be called at all. Several such rows still carry
    // answers, so that a wrong search would show in the names as well.
    strings asked;  // the patterns looked up
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the raw bytes of the row.
void PrintTo(const expand_case& c, std::ostream* os) { *os << c.name; }

// The flag false lets the text be expanded. It also stands for an argument with quotes only around
// a part, as in quote_inside_argument_expands.
argument plain(std::string text) { return {std::move(text), false}; }
// With the flag true the text must come through unchanged and without a search, whatever wildcards
// it holds.
argument quoted(std::string text) { return {std::move(text), true}; }

// The order differs from the sorted one, so a result left in search order fails.
const strings three = {"b.bin", "A.bin", "c.BIN"};
// Case is ignored only when comparing; the names keep their spelling, so c.BIN stays as the search
// gave it.
const strings three_sorted = {"A.bin", "b.bin", "c.BIN"};

// Prefixes every name with `prefix`.
strings with(const std::string& prefix, const strings& names) {
    strings out;
    // Nothing is put between the two parts, so the prefix brings its own separator: "d\\" needs
    // one, "Z:" has none.
    for (const auto& n : names) out.push_back(prefix + n);
    return out;
}

// The first list is a copy that is extended and returned, so shared constants such as three_sorted
// stay as they are. Calls nest to join several groups.
strings then(strings a, const strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// All 32 spellings of "abcde.bin" in upper and lower case, in an order that
// is neither sorted nor reversed: names that compare equal, as many as a
// folder that tells case apart can hold. A sort that keeps equal names in
// place only by chance (libstdc++'s std::sort does for up to 16 names, by
// insertion) moves these.
strings case_variants() {
    strings out;
    for (unsigned k = 0; k < 32; ++k) {
        // 13 is odd and so has no common factor with 32; k * 13 + 5 therefore takes each value
        // from 0 to 31 once, in scattered order: 5, 18, 31, 12 and so on. An even factor would
        // repeat spellings and miss others.
        const unsigned bits = (k * 13 + 5) % 32;
        std::string name = "abcde.bin";
        for (unsigned i = 0; i < 5; ++i) {
            // Bit i decides the case of letter i, and ".bin" stays lower case. For k = 0 the bits
            // are 5, binary 00101, which raises letters 0 and 2: "AbCde.bin".
            if ((bits >> i & 1) != 0) name[i] = static_cast<char>(name[i] - 'a' + 'A');
        }
        out.push_back(name);
    }
    return out;
}

class SingleByteExpand : public testing::TestWithParam<expand_case> {};

TEST_P(SingleByteExpand, GivesTheArgumentVector) {
    const auto& c = GetParam();
    // A new search for each row, so the recorded patterns start empty.
    fake_search search(c.answers);
    // The default code page stands for single bytes throughout: the rows expect bytes from 0x80 up
    // to sort after the letters and to keep their case apart.
    EXPECT_EQ(expand_arguments(c.args, search, code_page{}), c.expected);
    // Valid only after the expansion has run, as that fills the list. Being EXPECT checks, both
    // report even when the first one fails.
    EXPECT_EQ(search.asked, c.asked);
}

// In underscore_before_letters "[", "_" and "`" (0x5B, 0x5F, 0x60) come before "a" (0x61), which
// holds only if letters are folded to lower case; folded to upper case they would sort before "[".
// Each pattern's matches are sorted on their own, so groups stay in argument order. A row's name
// becomes part of the test name, so it must be unique in its table and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, SingleByteExpand,
    testing::Values(
        expand_case{"no_wildcard", {plain("e"), plain("a.bin"), plain("d\\x")}, {}, {"e", "a.bin", "d\\x"}, {}},
        expand_case{"sorted_without_case",
                    {plain("e"), plain("*.bin")},
                    {{"*.bin", three}},
                    then({"e"}, three_sorted),
                    {"*.bin"}},
        expand_case{
            "question_mark", {plain("e"), plain("?.bin")}, {{"?.bin", three}}, then({"e"}, three_sorted), {"?.bin"}},
        expand_case{"underscore_before_letters",
                    {plain("e"), plain("*")},
                    {{"*", {"b", "Z", "_a", "a", "[", "`"}}},
                    {"e", "[", "_a", "`", "a", "b", "Z"},
                    {"*"}},
        expand_case{"high_bytes_unsigned_and_not_folded",
                    {plain("e"), plain("*")},
                    {{"*", {"\xE9", "\xC9", "z", "\x01"}}},
                    {"e", "\x01", "z", "\xC9", "\xE9"},
                    {"*"}},
        expand_case{
            "prefix_first", {plain("e"), plain("a*")}, {{"a*", {"ab", "a", "A.b"}}}, {"e", "a", "A.b", "ab"}, {"a*"}},
        expand_case{"equal_names_keep_search_order",
                    {plain("e"), plain("x*"), plain("y*")},
                    {{"x*", {"xB", "xb"}}, {"y*", {"yb", "yB"}}},
                    {"e", "xB", "xb", "yb", "yB"},
                    {"x*", "y*"}},
        expand_case{"many_equal_names_keep_search_order",
                    {plain("e"), plain("*.bin")},
                    {{"*.bin", case_variants()}},
                    then({"e"}, case_variants()),
                    {"*.bin"}},
        // The directory part.
        expand_case{"backslash_directory",
                    {plain("e"), plain("d\\*.bin")},
                    {{"d\\*.bin", three}},
                    then({"e"}, with("d\\", three_sorted)),
                    {"d\\*.bin"}},
        expand_case{"forward_slash_directory",
                    {plain("e"), plain("d/*.bin")},
                    {{"d/*.bin", three}},
                    then({"e"}, with("d/", three_sorted)),
                    {"d/*.bin"}},
        expand_case{"nested_mixed_directory",
                    {plain("e"), plain("d/s\\t/*.bin")},
                    {{"d/s\\t/*.bin", three}},
                    then({"e"}, with("d/s\\t/", three_sorted)),
                    {"d/s\\t/*.bin"}},
        expand_case{"drive_letter",
                    {plain("e"), plain("Z:*.bin")},
                    {{"Z:*.bin", three}},
                    then({"e"}, with("Z:", three_sorted)),
                    {"Z:*.bin"}},
        expand_case{"drive_letter_and_directory",
                    {plain("e"), plain("Z:\\d\\*.bin")},
                    {{"Z:\\d\\*.bin", three}},
                    then({"e"}, with("Z:\\d\\", three_sorted)),
                    {"Z:\\d\\*.bin"}},
        expand_case{"two_letters_and_colon_literal",
                    {plain("e"), plain("ZZ:*.bin")},
                    {{"ZZ:*.bin", three}},
                    {"e", "ZZ:*.bin"},
                    {}},
        expand_case{"colon_first_literal", {plain("e"), plain(":*.bin")}, {{":*.bin", three}}, {"e", ":*.bin"}, {}},
        expand_case{"colon_after_directory_literal",
                    {plain("e"), plain("d\\Z:*.bin")},
                    {{"d\\Z:*.bin", three}},
                    {"e", "d\\Z:*.bin"},
                    {}},
        expand_case{"colon_before_last_separator",
                    {plain("e"), plain("ab:c\\*.bin")},
                    {{"ab:c\\*.bin", three}},
                    then({"e"}, with("ab:c\\", three_sorted)),
                    {"ab:c\\*.bin"}},
        expand_case{
            "colon_after_wildcard", {plain("e"), plain("d\\*:x")}, {{"d\\*:x", {"a"}}}, {"e", "d\\a"}, {"d\\*:x"}},
        expand_case{"directory_part_ends_before_first_wildcard",
                    {plain("e"), plain("d\\s*\\*.bin")},
                    {{"d\\s*\\*.bin", {"x.bin"}}},
                    {"e", "d\\x.bin"},
                    {"d\\s*\\*.bin"}},
        // What the search returns.
        expand_case{"dot_and_dot_dot_dropped",
                    {plain("e"), plain("d\\*")},
                    {{"d\\*", {".", "..", "y", ".x", "..z", "sub"}}},
                    {"e", "d\\..z", "d\\.x", "d\\sub", "d\\y"},
                    {"d\\*"}},
        expand_case{"only_dot_and_dot_dot_literal",
                    {plain("e"), plain("d\\*")},
                    {{"d\\*", {"..", "."}}},
                    {"e", "d\\*"},
                    {"d\\*"}},
        expand_case{
            "no_match_literal", {plain("e"), plain("*.none"), plain("x")}, {}, {"e", "*.none", "x"}, {"*.none"}},
        // Quoted arguments.
        expand_case{"quoted_never_expanded",
                    {plain("e"), quoted("*.bin"), quoted("d\\*.bin")},
                    {{"*.bin", three}, {"d\\*.bin", three}},
                    {"e", "*.bin", "d\\*.bin"},
                    {}},
        expand_case{"quote_inside_argument_expands",
                    {plain("e"), plain("my dir\\*.bin")},
                    {{"my dir\\*.bin", three}},
                    then({"e"}, with("my dir\\", three_sorted)),
                    {"my dir\\*.bin"}},
        // Order of groups and arguments.
        expand_case{"two_patterns_and_a_name",
                    {plain("e"), plain("*.bin"), plain("x"), plain("c.*")},
                    {{"*.bin", three}, {"c.*", {"c.txt", "c.BIN"}}},
                    then(then({"e"}, three_sorted), {"x", "c.BIN", "c.txt"}),
                    {"*.bin", "c.*"}},
        // The program name.
        expand_case{
            "program_name_expanded", {plain("e*"), plain("x")}, {{"e*", {"e2", "e1"}}}, {"e1", "e2", "x"}, {"e*"}},
        expand_case{
            "quoted_program_name_not_expanded", {quoted("e*"), plain("x")}, {{"e*", {"e2", "e1"}}}, {"e*", "x"}, {}},
        expand_case{"empty_arguments", {plain(""), quoted("")}, {}, {"", ""}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

class DoubleByteExpand : public testing::TestWithParam<expand_case> {};

TEST_P(DoubleByteExpand, GivesTheArgumentVector) {
    const auto& c = GetParam();
    fake_search search(c.answers);
    // Same rows and checks as in the single-byte suite, but text must now be walked by character,
    // since a lead byte takes the next byte with it.
    EXPECT_EQ(expand_arguments(c.args, search, fake_double_byte()), c.expected);
    EXPECT_EQ(search.asked, c.asked);
}

// In second_byte_backslash_no_directory the bytes 0x95 0x5C are one character, so there is no
// directory part; a bytewise scan would put those two bytes before the name a second time. In
// double_byte_after_single_bytes the pair counts as 0x8140 and so follows 0xFF. In
// single_byte_folded_by_code_page plain byte order would put 0xC1 before 0xC5; the expected order
// has 0xC5 first and then goes by the letters a, b, c, as when 0xC1 and 0xD1 fold to one value.
INSTANTIATE_TEST_SUITE_P(
    Rules, DoubleByteExpand,
    testing::Values(
        // A second byte 0x5C is not a backslash, 0x2A not a "*", 0x3A not a colon.
        expand_case{"second_byte_backslash_no_directory",
                    {plain("e"), plain("\x95\\*.bin")},
                    {{"\x95\\*.bin", {"\x95\\x.bin"}}},
                    {"e", "\x95\\x.bin"},
                    {"\x95\\*.bin"}},
        expand_case{"second_byte_backslash_then_directory",
                    {plain("e"), plain("d\\\x95\\\\*.bin")},
                    {{"d\\\x95\\\\*.bin", {"x.bin"}}},
                    {"e", "d\\\x95\\\\x.bin"},
                    {"d\\\x95\\\\*.bin"}},
        expand_case{"second_byte_star_no_wildcard",
                    {plain("e"), plain("\x81*x"), plain("\x81?")},
                    {},
                    {"e", "\x81*x", "\x81?"},
                    {}},
        expand_case{"second_byte_colon_not_a_colon",
                    {plain("e"), plain("a\x81:*")},
                    {{"a\x81:*", {"z"}}},
                    {"e", "z"},
                    {"a\x81:*"}},
        expand_case{"lead_byte_last_before_nothing", {plain("e"), plain("a\x81")}, {}, {"e", "a\x81"}, {}},
        // Single bytes first; double-byte characters folded to upper case and
        // compared as one value; single bytes folded as the code page says.
        expand_case{"double_byte_after_single_bytes",
                    {plain("e"), plain("*")},
                    {{"*", {"\x81\x40", "\xFF", "z", "\xA0"}}},
                    {"e", "z", "\xA0", "\xFF", "\x81\x40"},
                    {"*"}},
        // A hex escape ends where its literal ends ("\xD1" "b"); clang-format would
        // put every such piece on a line of its own.
        // clang-format off
        expand_case{"double_byte_case_folded",
                    {plain("e"), plain("*")},
                    {{"*", {"\x82\x60" "b", "\x82\x81" "a", "\x82\x81" "c"}}},
                    {"e", "\x82\x81" "a", "\x82\x60" "b", "\x82\x81" "c"},
                    {"*"}},
        expand_case{"single_byte_folded_by_code_page",
                    {plain("e"), plain("*")},
                    {{"*", {"\xD1" "b", "\xC1" "a", "\xD1" "c", "\xC5"}}},
                    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the pieces end hex escapes
                    {"e", "\xC5", "\xC1" "a", "\xD1" "b", "\xD1" "c"},
                    {"*"}}),
    // clang-format on
    [](const auto& info) { return std::string(info.param.name); });

struct order_case {
    const char* name;
    std::string a, b;
    // Given as -1, 0 or 1, because it is compared with the result of sign().
    int order;  // sign of compare_names(a, b)
};

void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

// Reduces a comparison result to -1, 0 or 1, so the tests don't depend on its size: 7 gives 1 - 0
// = 1, and -3 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

class DoubleByteOrder : public testing::TestWithParam<order_case> {};

TEST_P(DoubleByteOrder, ComparesBothWays) {
    const auto& c = GetParam();
    EXPECT_EQ(sign(compare_names(c.a, c.b, fake_double_byte())), c.order);
    // Swapping the names must turn the sign round, and equal names must give 0 both ways. Sorting
    // relies on this: an order that contradicts itself breaks the precondition of the standard
    // sorts.
    EXPECT_EQ(sign(compare_names(c.b, c.a, fake_double_byte())), -c.order);
}

// A lead byte at the end of a name has no partner and counts as one byte: 0x81 is below the pair
// 0x8140 and below 0xFF. In pair_by_first_byte 0x81FF is less than 0x8240, so the first byte
// weighs more, although the second one is larger.
INSTANTIATE_TEST_SUITE_P(Names, DoubleByteOrder,
                         testing::Values(order_case{"equal", "\x82\x60x", "\x82\x81X", 0},
                                         order_case{"empty_first", "", "a", -1},
                                         order_case{"lone_lead_byte_before_pair", "a\x81", "a\x81\x40", -1},
                                         order_case{"lone_lead_byte_is_a_single_byte", "a\x81", "a\xFF", -1},
                                         order_case{"pair_by_second_byte", "\x81\x40", "\x81\x41", -1},
                                         order_case{"pair_by_first_byte", "\x81\xFF", "\x82\x40", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
