// The real entropy_win.exe under Wine with the Japanese locale ja_JP.UTF-8,
// whose ANSI code page is 932 (Shift JIS), on names that hold double-byte
// characters: by name, by pattern, and sorted as the program folds them.
//
// The files are created here with UTF-8 names; Wine maps them to Unicode
// through the Linux locale's UTF-8, and the program sees and prints them in
// CP932 bytes. Each process takes its code pages from its own environment,
// so these tests share the prefix and wine server of the other Wine tests.
#include <gtest/gtest.h>

#include <langinfo.h>
#include <clocale>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"
#include "wine_run.h"

namespace {

namespace fs = std::filesystem;
using wine::line;
using wine::run_line;

const std::string entropy_win_exe = ENTROPY_WIN_EXE;
const std::vector<std::string> japanese = {"LC_ALL=ja_JP.UTF-8"};

// Text in both forms: the UTF-8 bytes of the name on disk and the CP932
// bytes the program reads and prints.
struct text {
    std::string utf8, cp932;
};

// ASCII text, the same bytes in both.
text ascii(const std::string& s) { return {s, s}; }

text operator+(const text& a, const text& b) { return {a.utf8 + b.utf8, a.cp932 + b.cp932}; }
text operator+(const text& a, const std::string& s) { return a + ascii(s); }
text operator+(const std::string& s, const text& b) { return ascii(s) + b; }

// Double-byte characters of CP932 (lead byte, trail byte), and one single
// byte beyond ASCII. The folded value is what LCMapStringA(LCMAP_UPPERCASE)
// gives, and so the program's sort key.
const text full_A{"\xEF\xBC\xA1", "\x82\x60"};   // U+FF21 fullwidth A: 0x8260, stays
const text full_a{"\xEF\xBD\x81", "\x82\x81"};   // U+FF41 fullwidth a: 0x8281, folds to 0x8260
const text full_b{"\xEF\xBD\x82", "\x82\x82"};   // U+FF42 fullwidth b: 0x8282, folds to 0x8261
const text full_C{"\xEF\xBC\xA3", "\x82\x62"};   // U+FF23 fullwidth C: 0x8262, stays
const text hira_a{"\xE3\x81\x82", "\x82\xA0"};   // U+3042 hiragana a: 0x82A0
const text kata_a{"\xE3\x82\xA2", "\x83\x41"};   // U+30A2 katakana a: 0x8341
const text kata_so{"\xE3\x82\xBD", "\x83\x5C"};  // U+30BD katakana so: 0x835C, trail byte "\"
const text alpha{"\xCE\xB1", "\x83\xBF"};        // U+03B1 Greek alpha: 0x83BF, folds to 0x839F
const text beta{"\xCE\x92", "\x83\xA0"};         // U+0392 Greek capital beta: 0x83A0, stays
const text roman_1{"\xE2\x85\xA0", "\x87\x54"};  // U+2160 Roman numeral one: 0x8754, stays
// U+2170 small Roman numeral one: 0xFA40 (the code the system gives it, of
// the two that CP932 has), folds to 0x8754
const text small_1{"\xE2\x85\xB0", "\xFA\x40"};
const text kan{"\xE6\xBC\xA2", "\x8A\xBF"};  // U+6F22 kanji kan: 0x8ABF
const text hyo{"\xE8\xA1\xA8", "\x95\x5C"};  // U+8868 kanji hyo: 0x955C, trail byte "\"
const text half_a{"\xEF\xBD\xB1", "\xB1"};   // U+FF71 halfwidth katakana a: the single byte 0xB1

// A file of the fixture tree: its path and a content of k distinct bytes,
// whose entropy is log2(k), so that every file prints its own value.
struct fixture_file {
    text path;
    std::string content;
    const char* value;
};

// The folder whose name is two double-byte characters that both end in the
// byte of "\": 0x95 0x5C 0x83 0x5C.
const text hyo_so = hyo + kata_so;

const fixture_file f_underscore{ascii("mix/_.bin"), "a", "0.000000"};
const fixture_file f_a{ascii("mix/a.bin"), "ab", "1.000000"};
const fixture_file f_B{ascii("mix/B.bin"), "abc", "1.584963"};
const fixture_file f_half_a{"mix/" + half_a + ".bin", "abcd", "2.000000"};
const fixture_file f_full_aA{"mix/" + full_a + "A.bin", "abcde", "2.321928"};
const fixture_file f_full_Ab{"mix/" + full_A + "b.bin", "abcdef", "2.584963"};
const fixture_file f_full_b{"mix/" + full_b + ".bin", "abcdefg", "2.807355"};
const fixture_file f_full_C{"mix/" + full_C + ".bin", "abcdefgh", "3.000000"};
const fixture_file f_hira_a{"mix/" + hira_a + ".bin", "abcdefghi", "3.169925"};
const fixture_file f_kata_a{"mix/" + kata_a + ".bin", "abcdefghij", "3.321928"};
const fixture_file f_kata_so{"mix/" + kata_so + ".bin", "abcdefghijk", "3.459432"};
const fixture_file f_alpha{"mix/" + alpha + ".bin", "abcdefghijkl", "3.584963"};
const fixture_file f_beta{"mix/" + beta + ".bin", "abcdefghijklm", "3.700440"};
const fixture_file f_kan{"mix/" + kan + ".bin", "abcdefghijklmn", "3.807355"};
const fixture_file f_hyo{"mix/" + hyo + ".bin", "abcdefghijklmno", "3.906891"};
// Matches no pattern of the cases.
const fixture_file f_notes{ascii("mix/notes.txt"), "abcdefghijklmnop", "4.000000"};
const fixture_file f_dir_A{hyo_so + "/A.bin", "abcdefghijklmnopq", "4.087463"};
const fixture_file f_dir_b{hyo_so + "/b.bin", "abcdefghijklmnopqr", "4.169925"};
const fixture_file f_dir_full_A{hyo_so + "/" + full_A + ".bin", "abcdefghijklmnopqrs", "4.247928"};
const fixture_file f_roman_1{"mix/" + roman_1 + ".bin", "abcdefghijklmnopqrst", "4.321928"};
const fixture_file f_small_1x{"mix/" + small_1 + "x.bin", "abcdefghijklmnopqrstu", "4.392317"};

const fixture_file* const fixture_files[] = {&f_underscore, &f_a,       &f_B,       &f_half_a, &f_full_aA, &f_full_Ab,
                                             &f_full_b,     &f_full_C,  &f_hira_a,  &f_kata_a, &f_kata_so, &f_alpha,
                                             &f_beta,       &f_kan,     &f_hyo,     &f_notes,  &f_dir_A,   &f_dir_b,
                                             &f_dir_full_A, &f_roman_1, &f_small_1x};

// Creates mix/, the folder hyo_so and every file of fixture_files in `dir`.
void write_fixtures(const temp_dir& dir) {
    fs::create_directory(dir.path() / "mix");
    fs::create_directory(dir.path() / hyo_so.utf8);
    for (const fixture_file* f : fixture_files) dir.write(f->path.utf8, f->content);
}

// The lines for `files` in this order, each file named as `typed` (CP932)
// followed by its own name in CP932: what the program prints for a name or a
// pattern whose directory part is `typed`. (No CP932 trail byte is "/".)
std::string lines(const std::string& typed, const std::vector<const fixture_file*>& files) {
    std::string out;
    for (const fixture_file* f : files) {
        const std::string& path = f->path.cp932;
        out += line(typed + path.substr(path.find('/') + 1), f->value);
    }
    return out;
}

// Every *.bin of mix/ in the order of the program's folding under CP932:
// single bytes first, as their lower case (so "_" 0x5F before "a" 0x61
// before "B" as 0x62), the single byte 0xB1 after every ASCII letter, then
// the double-byte characters as the value lead * 256 + trail folded to upper
// case: fullwidth a A (0x8260 0x61) before fullwidth A b (0x8260 0x62),
// fullwidth b (0x8261) before fullwidth C (0x8262), hiragana 0x82A0,
// katakana 0x8341 and 0x835C, alpha (0x839F) before capital beta (0x83A0),
// Roman numeral one "." (0x8754 0x2E) before small Roman numeral one "x"
// (0x8754 0x78), kanji 0x8ABF and 0x955C. Byte order would put "B" first
// and fullwidth a A after fullwidth C; Unicode order would put the Greek
// letters first and the fullwidth and halfwidth letters last; folding to
// lower case instead would put both Roman numerals (0xFA40, far from the
// capitals) after the kanji.
const std::vector<const fixture_file*> mix_sorted = {&f_underscore, &f_a,      &f_B,      &f_half_a,  &f_full_aA,
                                                     &f_full_Ab,    &f_full_b, &f_full_C, &f_hira_a,  &f_kata_a,
                                                     &f_kata_so,    &f_alpha,  &f_beta,   &f_roman_1, &f_small_1x,
                                                     &f_kan,        &f_hyo};

// The folder named 0x95 0x5C 0x83 0x5C: "A" (0x61) before "b" (0x62) before
// fullwidth A (0x8260).
const std::vector<const fixture_file*> dir_sorted = {&f_dir_A, &f_dir_b, &f_dir_full_A};

struct japanese_case {
    const char* name;
    std::string line;   // the whole command line in CP932, program name first
    std::string out;    // standard output, line ends included
    std::string cwd{};  // subfolder to run in, as named on disk (UTF-8)
};

void PrintTo(const japanese_case& c, std::ostream* os) { *os << c.name; }

// Whether Linux has the locale ja_JP.UTF-8: glibc's own look-up, through
// LOCPATH or the locale archive, as Wine's processes make it. (`locale -a`
// lists the archive even where LOCPATH hides it.) Without it Wine cannot map
// the names on disk, and the cases skip with this reason.
bool japanese_locale_generated() {
    const locale_t ja = newlocale(LC_ALL_MASK, "ja_JP.UTF-8", locale_t{});
    if (ja == locale_t{}) return false;
    freelocale(ja);
    return true;
}

constexpr const char* no_japanese_locale =
    "the locale ja_JP.UTF-8 is not generated (locale-gen ja_JP.UTF-8, after adding it to /etc/locale.gen; "
    "tools/run-tests does it)";

// The locale checks, run before any case (see win_tests.cmake). Linux must
// have the locale generated, or Wine cannot map the names on disk (it still
// reports code page 932 then); Wine must give it the ANSI code page 932, or
// every case would test a single-byte code page.
TEST(WinJapaneseLocale, IsGeneratedOnLinux) {
    if (!japanese_locale_generated()) GTEST_SKIP() << no_japanese_locale;
    const locale_t ja = newlocale(LC_ALL_MASK, "ja_JP.UTF-8", locale_t{});
    ASSERT_NE(ja, locale_t{});
    EXPECT_STREQ(nl_langinfo_l(CODESET, ja), "UTF-8");
    freelocale(ja);
}

// The check above agrees with the list of `locale -a` where LOCPATH does not
// hide the archive, so that the cases skip only where the locale is missing.
TEST(WinJapaneseLocale, CheckAgreesWithTheLocaleList) {
    if (std::getenv("LOCPATH") != nullptr) GTEST_SKIP() << "LOCPATH is set: `locale -a` still lists the archive";
    const auto listed = run_process("/bin/sh", {"sh", "-c", "locale -a | grep -qix 'ja_JP.utf-\\?8'"});
    ASSERT_TRUE(listed.status == 0 || listed.status == 1) << "locale -a failed: " << listed.err;
    EXPECT_EQ(japanese_locale_generated(), listed.status == 0);
}

TEST(WinJapaneseLocale, GivesAnsiCodePage932UnderWine) {
    temp_dir dir;
    const auto r = run_line(ANSI_CODE_PAGE_EXE, "ansi_code_page", dir.path(), japanese);
    EXPECT_EQ(r.out, "932\r\n");
    EXPECT_EQ(r.status, 0);
}

class WinJapanese : public testing::TestWithParam<japanese_case> {
protected:
    void SetUp() override {
        if (!japanese_locale_generated()) GTEST_SKIP() << no_japanese_locale;
    }
};

TEST_P(WinJapanese, PrintsExactlyTheExpectedBytes) {
    const auto& c = GetParam();
    temp_dir dir;
    write_fixtures(dir);
    const auto r = run_line(entropy_win_exe, c.line, dir.path() / c.cwd, japanese);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

const std::string mix = "mix\\";
const std::string in_dir = hyo_so.cp932 + "\\";

INSTANTIATE_TEST_SUITE_P(
    Wine, WinJapanese,
    testing::Values(
        // Names, in command-line order; the trail byte 0x5C of 0x955C and
        // 0x835C is part of the character, not a separator.
        japanese_case{"by_name",
                      "entropy_win mix\\" + hyo.cp932 + ".bin mix\\" + kata_so.cp932 + ".bin mix\\" + full_a.cp932 +
                          "A.bin mix\\" + half_a.cp932 + ".bin",
                      lines(mix, {&f_hyo, &f_kata_so, &f_full_aA, &f_half_a})},
        japanese_case{"by_name_in_double_byte_folder",
                      "entropy_win " + in_dir + full_A.cp932 + ".bin " + hyo_so.cp932 + "/b.bin",
                      lines(in_dir, {&f_dir_full_A}) + lines(hyo_so.cp932 + "/", {&f_dir_b})},
        // The quote after 0x83 0x5C closes the stretch: under a single-byte
        // code page 0x5C 0x22 would be an escaped, literal quote.
        japanese_case{"quote_after_trail_backslash_byte", "entropy_win \"mix\\" + kata_so.cp932 + "\".bin",
                      lines(mix, {&f_kata_so})},
        japanese_case{"quoted_double_byte_folder", "entropy_win \"" + hyo_so.cp932 + "\"\\b.bin",
                      lines(in_dir, {&f_dir_b})},
        // Patterns: every *.bin of the folder, sorted by the folding above.
        japanese_case{"pattern_in_folder", "entropy_win mix\\*.bin", lines(mix, mix_sorted)},
        japanese_case{"pattern_here", "entropy_win *.bin", lines("", mix_sorted), "mix"},
        japanese_case{"pattern_in_double_byte_folder", "entropy_win " + in_dir + "*.bin", lines(in_dir, dir_sorted)},
        japanese_case{"pattern_in_double_byte_folder_forward_slash", "entropy_win " + hyo_so.cp932 + "/*.bin",
                      lines(hyo_so.cp932 + "/", dir_sorted)},
        japanese_case{"pattern_here_in_double_byte_folder", "entropy_win *.bin", lines("", dir_sorted), hyo_so.utf8},
        // The wildcard right after a trail byte 0x5C: the directory part
        // ends at the real "\", so each name keeps its first character.
        japanese_case{"wildcard_after_trail_backslash_byte",
                      "entropy_win mix\\" + hyo.cp932 + "* mix\\" + kata_so.cp932 + "*",
                      lines(mix, {&f_hyo, &f_kata_so})},
        // "?" stands for one whole double-byte character: the three names of
        // two characters, fullwidth a A before fullwidth A b (0x8260 0x61
        // before 0x8260 0x62; byte order would give the reverse), then
        // small Roman numeral one x.
        japanese_case{"question_mark_is_one_character", "entropy_win mix\\??.bin",
                      lines(mix, {&f_full_aA, &f_full_Ab, &f_small_1x})},
        // Groups stay in argument order; a quoted pattern is a name.
        japanese_case{"patterns_names_and_quoted",
                      "entropy_win " + in_dir + "*.bin mix\\" + alpha.cp932 + ".bin \"mix\\*.bin\" mix\\B*",
                      lines(in_dir, dir_sorted) + lines(mix, {&f_alpha, &f_B})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
