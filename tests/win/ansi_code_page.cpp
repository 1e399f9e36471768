// ansi_code_page: prints the number of the process's ANSI code page (GetACP),
// so that the tests can check which code page Wine gave a locale.
#include <windows.h>

#include <cstdio>

int main() {
    std::printf("%u\n", GetACP());
    return 0;
}
