// format_check: format_fixed() as built for Windows, checked against the same
// table as the native test. Prints each mismatch; exits with their number.
#include <cstdio>

#include "entropy_win/fixed_format.h"
#include "win_fixed_format_cases.h"

int main() {
    int mismatches = 0;
    char text[fixed_capacity];
    for (const auto& c : fixed_format_cases) {
        format_fixed(c.value, text);
        if (c.text != text) {
            std::printf("%s: expected %s, got %s\n", c.name, c.text.c_str(), text);
            ++mismatches;
        }
    }
    if (mismatches == 0) std::printf("%zu values formatted as expected\n", std::size(fixed_format_cases));
    return mismatches;
}
