// The Windows program's only calls into the system, outside the C runtime.
#include "entropy_win/os_win32.h"

#include <windows.h>

#include <bit>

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

namespace {

// A handle is a pointer-sized token, kept as a file_id by the portable code.
HANDLE handle_of(file_id file) { return reinterpret_cast<HANDLE>(file); }  // NOLINT(performance-no-int-to-ptr)

// Reads take at most this much at once: ReadFile counts in 32 bits.
constexpr std::size_t max_read = 1u << 30;

// The outcome of a ReadFile that returned `ok` with `got` bytes. The end of
// a pipe whose writer has gone, and a positioned read at or past the end of
// a file, are the end of the file, as the C runtime's reads take them.
read_result result_of(BOOL ok, DWORD got) {
    if (ok) return {read_status::ok, got};
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {read_status::ok, 0};
    return {read_status::failed, 0};
}

}  // namespace

open_result win32_file_system::open(const char* name) {
    // Through the wide name, as the C runtime opens files: CreateFileA
    // refuses names longer than MAX_PATH, the wide call takes any the
    // system does. The longest wide name is 32767 characters.
    wchar_t wide[32768];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 32768) == 0) return {open_status::failed, 0, false, 0};
    const HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return {error == ERROR_TOO_MANY_OPEN_FILES ? open_status::no_descriptor : open_status::failed, 0, false, 0};
    }
    // Consoles (CON), pipes and whatever the system cannot class are
    // streams; only files on a disk have a size and positions.
    const auto file = reinterpret_cast<file_id>(h);
    if (GetFileType(h) != FILE_TYPE_DISK) return {open_status::opened, file, true, 0};
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0) return {open_status::opened, file, false, 0};
    return {open_status::opened, file, false, static_cast<std::uint64_t>(size.QuadPart)};
}

read_result win32_file_system::read(file_id file, unsigned char* buffer, std::size_t n) {
    DWORD got = 0;
    const BOOL ok = ReadFile(handle_of(file), buffer, static_cast<DWORD>(n < max_read ? n : max_read), &got, nullptr);
    return result_of(ok, got);
}

read_result win32_file_system::read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const BOOL ok = ReadFile(handle_of(file), buffer, static_cast<DWORD>(n < max_read ? n : max_read), &got, &at);
    return result_of(ok, got);
}

void win32_file_system::close(file_id file) { CloseHandle(handle_of(file)); }

file_id win32_file_system::share(file_id file) {
    const HANDLE h = ReOpenFile(handle_of(file), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    return h == INVALID_HANDLE_VALUE ? file : reinterpret_cast<file_id>(h);
}

void win32_file_system::unshare(file_id file, file_id shared) {
    if (shared != file) CloseHandle(handle_of(shared));
}

// Handles have no limit per process that a run of names could reach.
unsigned win32_file_system::free_descriptors(unsigned at_most) { return at_most; }

unsigned usable_cpus() {
    DWORD_PTR process_mask;
    DWORD_PTR system_mask;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
    const int n = std::popcount(static_cast<std::uint64_t>(process_mask));
    return n > 0 ? static_cast<unsigned>(n) : 1;
}
