// The Windows program's only calls into the system, outside the C runtime.
#include "entropy_win/os_win32.h"

#include <windows.h>

std::string_view system_command_line() { return GetCommandLineA(); }

namespace {

// Folds one double-byte character of the ANSI code page to upper case; a
// character the system does not map to one double-byte character stays.
std::uint16_t upper_double_byte(std::uint16_t c) {
    const char in[2] = {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    char folded[2];
    if (LCMapStringA(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, in, 2, folded, 2) != 2) return c;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(folded[0]) << 8 |
                                      static_cast<unsigned char>(folded[1]));
}

}  // namespace

code_page system_code_page() {
    code_page cp;
    CPINFO info;
    if (!GetCPInfo(CP_ACP, &info) || info.MaxCharSize != 2) return cp;
    for (int b = 0; b < 256; ++b) cp.lead[b] = IsDBCSLeadByte(static_cast<BYTE>(b)) != 0;
    for (int b = 1; b < 256; ++b) {
        if (cp.lead[b]) continue;
        const char in = static_cast<char>(b);
        char folded;
        if (LCMapStringA(LOCALE_SYSTEM_DEFAULT, LCMAP_LOWERCASE, &in, 1, &folded, 1) == 1) {
            cp.lower[b] = static_cast<unsigned char>(folded);
        }
    }
    cp.upper = upper_double_byte;
    return cp;
}

std::vector<std::string> system_directory_search::find(const std::string& pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    // The search is closed even when memory runs out on the way.
    struct closer {
        HANDLE h;
        ~closer() { FindClose(h); }
    } close_search{search};
    do {
        names.emplace_back(entry.cFileName);
    } while (FindNextFileA(search, &entry));
    return names;
}

void report_no_space_for_arguments() {
    static constexpr char message[] = "\r\nruntime error R6008\r\n- not enough space for arguments\r\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, sizeof message - 1, &written, nullptr);
}
