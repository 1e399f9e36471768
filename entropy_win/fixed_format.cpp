#include "entropy_win/fixed_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr int significant = 17;
constexpr int decimals = 6;

// Copies `text` and a NUL to `out`; returns its length.
std::size_t put(std::span<char> out, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out.data(), text, n + 1);
    return n;
}

}  // namespace

std::size_t format_fixed(double value, std::span<char> out) {
    if (out.size() < fixed_capacity) return 0;
    if (std::isnan(value)) return put(out, "nan");
    if (std::isinf(value)) return put(out, value < 0 ? "-inf" : "inf");

    // The 17 significant digits, correctly rounded, and the decimal exponent
    // of the first: "d.dddddddddddddddde+XXX". std::to_chars is exact and the
    // same code on every platform, unlike the C libraries' printf.
    char sci[32];
    const auto sci_end =
        std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific, significant - 1).ptr;
    char digits[significant];
    digits[0] = sci[0];
    std::memcpy(digits + 1, sci + 2, significant - 1);
    const char* e = sci + 2 + (significant - 1) + 1;  // past the 'e'
    if (*e == '+') ++e;
    int exponent = 0;
    std::from_chars(e, sci_end, exponent);

    // The digit of the power 10^k in the 17-digit value.
    const auto digit_at = [&](int k) {
        const int index = exponent - k;
        return index >= 0 && index < significant ? digits[index] - '0' : 0;
    };

    // Every digit from the highest integer one down to the sixth decimal,
    // then rounded up when the digit after the sixth decimal is 5 or more.
    // One more place in front takes a carry out of the highest digit.
    const int top = exponent > 0 ? exponent : 0;
    char fixed[1 + 309 + decimals];
    const int count = top + 1 + decimals + 1;
    fixed[0] = 0;
    for (int k = top, i = 1; k >= -decimals; --k, ++i) fixed[i] = static_cast<char>(digit_at(k));
    if (digit_at(-decimals - 1) >= 5) {
        for (int i = count - 1; ++fixed[i] == 10; --i) fixed[i] = 0;
    }

    char* p = out.data();
    if (std::signbit(value)) *p++ = '-';
    const int integer_end = count - decimals;
    for (int i = fixed[0] == 0 ? 1 : 0; i < integer_end; ++i) *p++ = static_cast<char>('0' + fixed[i]);
    *p++ = '.';
    for (int i = integer_end; i < count; ++i) *p++ = static_cast<char>('0' + fixed[i]);
    *p = '\0';
    return static_cast<std::size_t>(p - out.data());
}
