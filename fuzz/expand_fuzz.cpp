// Fuzzes the wildcard expansion against a fake directory search and a fake
// double-byte code page. Besides crashes and sanitizer reports it checks that
// every argument that is not searched for, and every argument without "*" or
// "?", comes out unchanged and in order, that each pattern's names form one
// sorted group in its place, and that the name order is antisymmetric.
//
// Input: a first byte choosing the code page, then a raw command line, then
// the names of the fake directory, the parts separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "entropy_win/command_line.h"
#include "entropy_win/wildcard.h"
#include "fuzz_support.h"
#include "win_fake_code_page.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int sign(int v) { return (v > 0) - (v < 0); }

// Returns a subset of its names, chosen by the pattern, with "." and ".."
// mixed in for some patterns; records every call.
class fake_search final : public directory_search {
public:
    explicit fake_search(std::vector<std::string> names) : names_(std::move(names)) {}

    std::vector<std::string> find(const std::string& pattern) override {
        std::uint32_t h = 2166136261u;
        for (const char c : pattern) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        std::vector<std::string> found;
        if (h & 1) found.emplace_back(".");
        for (std::size_t i = 0; i < names_.size(); ++i)
            if ((h >> (i % 24)) & 2) found.push_back(names_[i]);
        if (h & 4) found.emplace_back("..");
        calls.push_back({pattern, found});
        return found;
    }

    struct call {
        std::string pattern;
        std::vector<std::string> found;
    };
    std::vector<call> calls;

private:
    std::vector<std::string> names_;
};

bool has_wildcard_byte(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const code_page single_byte;
    static const code_page double_byte = fake_double_byte();
    const code_page& cp = (data[0] & 1) ? double_byte : single_byte;

    std::vector<std::string> parts(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    const std::string line = parts[0];
    // Names the system returns are never empty.
    std::vector<std::string> names;
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (!parts[i].empty()) names.push_back(parts[i]);

    const auto args = split_command_line(line, cp);
    fake_search search(names);
    const auto out = expand_arguments(args, search, cp);

    std::size_t cursor = 0;
    std::size_t next_call = 0;
    for (const auto& arg : args) {
        const bool searched = next_call < search.calls.size() && search.calls[next_call].pattern == arg.text &&
                              !arg.quoted && has_wildcard_byte(arg.text);
        if (!searched) {
            check(cursor < out.size() && out[cursor] == arg.text);
            ++cursor;
            continue;
        }
        std::vector<std::string> found;
        for (const auto& name : search.calls[next_call].found)
            if (name != "." && name != "..") found.push_back(name);
        ++next_call;
        if (found.empty()) {
            check(cursor < out.size() && out[cursor] == arg.text);
            ++cursor;
            continue;
        }
        check(cursor + found.size() <= out.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            const auto& entry = out[cursor + i];
            bool from_search = false;
            for (const auto& name : found) from_search = from_search || ends_with(entry, name);
            check(from_search);
            if (i > 0) check(compare_names(out[cursor + i - 1], entry, cp) <= 0);
        }
        cursor += found.size();
    }
    check(next_call == search.calls.size());
    check(cursor == out.size());

    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        check(compare_names(names[i], names[i], cp) == 0);
        check(sign(compare_names(names[i], names[i + 1], cp)) == -sign(compare_names(names[i + 1], names[i], cp)));
    }
    return 0;
}
