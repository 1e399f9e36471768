#include "entropy_win/wildcard.h"

#include <algorithm>
#include <optional>

namespace {

// The length of the character that begins at `s[i]`: 2 for a lead byte with
// a byte after it, else 1.
std::size_t char_length(std::string_view s, std::size_t i, const code_page& cp) {
    return cp.lead[static_cast<unsigned char>(s[i])] && i + 1 < s.size() ? 2 : 1;
}

// The length of the directory part of `arg` when it is a pattern to look up:
// the text up to and including the last "\", "/" or ":" before the first "*"
// or "?". Nothing when there is no wildcard, or when that last separator is a
// colon anywhere but in the second character (the drive letter's colon).
std::optional<std::size_t> directory_part(std::string_view arg, const code_page& cp) {
    std::size_t separator_end = 0;  // just past the last separator seen
    bool usable = true;             // that separator is not a colon, or the drive letter's
    for (std::size_t i = 0; i < arg.size(); i += char_length(arg, i, cp)) {
        if (char_length(arg, i, cp) == 2) continue;
        const char c = arg[i];
        if (c == '*' || c == '?') {
            if (!usable) return std::nullopt;
            return separator_end;
        }
        if (c == '\\' || c == '/' || c == ':') {
            separator_end = i + 1;
            usable = c != ':' || i == 1;
        }
    }
    return std::nullopt;
}

// The sort key of the character that begins at `s[i]`.
unsigned sort_key(std::string_view s, std::size_t i, const code_page& cp) {
    const auto first = static_cast<unsigned char>(s[i]);
    if (char_length(s, i, cp) == 1) return cp.lower[first];
    const auto both = static_cast<std::uint16_t>(first << 8 | static_cast<unsigned char>(s[i + 1]));
    return cp.upper != nullptr ? cp.upper(both) : both;
}

bool is_dot_or_dot_dot(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

int compare_names(std::string_view a, std::string_view b, const code_page& cp) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const unsigned ka = sort_key(a, i, cp), kb = sort_key(b, j, cp);
        if (ka != kb) return ka < kb ? -1 : 1;
        i += char_length(a, i, cp);
        j += char_length(b, j, cp);
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::vector<std::string> expand_arguments(const std::vector<argument>& args, directory_search& search,
                                          const code_page& cp) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const argument& arg : args) {
        const auto dir = arg.quoted ? std::nullopt : directory_part(arg.text, cp);
        std::vector<std::string> names;
        if (dir) {
            names = search.find(arg.text);
            std::erase_if(names, is_dot_or_dot_dot);
        }
        if (names.empty()) {
            out.push_back(arg.text);
            continue;
        }
        std::stable_sort(names.begin(), names.end(),
                         [&cp](const std::string& x, const std::string& y) { return compare_names(x, y, cp) < 0; });
        const std::string_view prefix = std::string_view(arg.text).substr(0, *dir);
        for (const std::string& name : names) {
            std::string& full = out.emplace_back(prefix);
            full += name;
        }
    }
    return out;
}
