// Fuzzes the command-line splitting. Besides crashes and sanitizer reports it
// checks that no argument is longer than the line and that quoting any vector
// by the standard rules and splitting it again gives the vector back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "entropy_win/command_line.h"
#include "fuzz_support.h"
#include "win_fake_code_page.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The input read as an argument vector: its bytes split at each NUL.
std::vector<std::string> arguments_of(std::string_view bytes) {
    std::vector<std::string> args(1);
    for (const char c : bytes) {
        if (c == '\0') {
            args.emplace_back();
        } else {
            args.back() += c;
        }
    }
    return args;
}

bool has_lead_byte(const std::vector<std::string>& args, const code_page& cp) {
    for (const auto& arg : args)
        for (const char c : arg)
            if (cp.lead[static_cast<unsigned char>(c)]) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const code_page single_byte;
    static const code_page double_byte = fake_double_byte();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Any bytes as a raw command line, under both code pages.
    for (const code_page* cp : {&single_byte, &double_byte}) {
        const auto split = split_command_line(bytes, *cp);
        check(!split.empty());
        for (const auto& arg : split) check(arg.text.size() <= bytes.size());
    }

    // The same bytes as an argument vector: quoted and split again, it comes
    // back whole (under a double-byte code page only when no byte of it is a
    // lead byte, since a lead byte takes the quote or backslash after it).
    const auto args = arguments_of(bytes);
    const auto line = quote_command_line(args);
    for (const code_page* cp : {&single_byte, &double_byte}) {
        if (cp == &double_byte && has_lead_byte(args, *cp)) continue;
        const auto split = split_command_line(line, *cp);
        check(split.size() == args.size() + 1);
        check(split[0].text == "prog" && !split[0].quoted);
        for (std::size_t i = 0; i < args.size(); ++i) {
            check(split[i + 1].text == args[i]);
            check(split[i + 1].quoted);
        }
    }
    return 0;
}
