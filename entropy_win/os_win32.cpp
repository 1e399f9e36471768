// The Windows program's calls into the system, outside the C runtime, but
// for the probe of the handles it may still use (free_handles.cpp).
#include "entropy_win/os_win32.h"

#include "core/checked_mutex.h"
#include "entropy_win/long_path.h"
#include "entropy_win/memory_probe.h"
#include "entropy_win/shared_handles.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <bit>
#include <optional>

std::string_view system_command_line() { return GetCommandLineA(); }

bool out_of_resources(unsigned long error) {
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NO_SYSTEM_RESOURCES ||
           error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_NOT_ENOUGH_QUOTA;
}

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

namespace {

// The longest wide name the system takes, and its 0.
constexpr DWORD wide_capacity = 32768;

// wide_name():
//   The ANSI name or pattern `name` in `wide`, for the system's wide calls:
//   as it is when it and its full path are shorter than MAX_PATH, else that full
//   path in the \\?\ form, which the system takes up to 32767 characters
//   long where the ordinary form stops at MAX_PATH. The full path is made
//   as the system makes it of the ordinary form (GetFullPathNameW: "." and
//   ".." taken away, "/" as "\", a final dot or blank trimmed), so a long
//   name means what a short one would. False when it does not convert.
bool wide_name(const char* name, wchar_t (&wide)[wide_capacity]) {
    const int given = MultiByteToWideChar(CP_ACP, 0, name, -1, wide, static_cast<int>(wide_capacity));
    if (given == 0) return false;
    wchar_t full[wide_capacity];
    const DWORD length = GetFullPathNameW(wide, wide_capacity, full, nullptr);
    if ((given <= MAX_PATH && length < MAX_PATH) || length == 0 || length >= wide_capacity) return true;
    return long_path_form({full, length}, wide) != 0;
}

// The ANSI form of the wide `name`, as the system's ANSI calls give names.
std::string ansi_name(const wchar_t* name) {
    const int size = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, name, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::vector<std::string> system_directory_search::find(const std::string& pattern) {
    std::vector<std::string> names;
    wchar_t wide[wide_capacity];
    if (!wide_name(pattern.c_str(), wide)) return names;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW(wide, &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    // The search is closed even when memory runs out on the way.
    struct closer {
        HANDLE h;
        ~closer() { FindClose(h); }
    } close_search{search};
    do {
        names.push_back(ansi_name(entry.cFileName));
    } while (FindNextFileW(search, &entry));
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

// The outcome of a read that failed with the system error `error`. The end
// of a pipe whose writer has gone, and a positioned read at or past the end
// of a file, are the end of the file, as the C runtime's reads take them. A
// read the system had no resources for read nothing, and may work once
// another file is closed.
read_result failure_of(DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {read_status::ok, 0};
    return {out_of_resources(error) ? read_status::out_of_resources : read_status::failed, 0};
}

// The outcome of a ReadFile that returned `ok` with `got` bytes.
read_result result_of(BOOL ok, DWORD got) {
    if (ok) return {read_status::ok, got};
    return failure_of(GetLastError());
}

// The helpers' handles, one for each open file last found in memory
// (shared_handles.h), under a lock that waits without a request to the Wine
// server (checked_mutex.h). The process's.
shared_handles<checked_mutex> helper_handles;

}  // namespace

// The system's positioned read, below ReadFile (documented with the driver
// kit, not in the headers of the programs' SDK).
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                                     PIO_STATUS_BLOCK io, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                                     PULONG key);

open_result win32_file_system::open(const char* name) {
    // Through the wide name, as the C runtime opens files: CreateFileA
    // refuses names longer than MAX_PATH, the wide call takes any the
    // system does.
    wchar_t wide[wide_capacity];
    if (!wide_name(name, wide)) return {open_status::failed, 0, false, 0};
    const HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return {error == ERROR_TOO_MANY_OPEN_FILES ? open_status::no_descriptor : open_status::failed, 0, false, 0};
    }
    // Consoles (CON), pipes and whatever the system cannot class are
    // streams; only files on a disk have a size and positions. Under Wine
    // the class is asked through the handle's Unix descriptor: with none
    // left, the file is not told apart, and the open is as good as refused.
    const auto file = reinterpret_cast<file_id>(h);
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && out_of_resources(GetLastError())) {
        CloseHandle(h);
        return {open_status::no_descriptor, 0, false, 0};
    }
    if (type != FILE_TYPE_DISK) return {open_status::opened, file, true, 0};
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
    // NtReadFile with the offset, and neither an event nor a completion to
    // signal: under Wine it reads the Unix descriptor at once (pread), with
    // no request to the Wine server, which serves every thread in turn.
    // ReadFile with an OVERLAPPED costs one such request a read, for the
    // completion it may have to post (5 GiB of a sparse file on 15 CPUs: 666
    // ms so, against 183 ms without; docs/performance-notes.md). On the helpers' overlapped handle
    // (share()) the reads of several threads run side by side; a read that
    // is still pending on return (not under Wine, whose reads of a file
    // complete at once) is waited for, its status block polled each tick
    // as the handle is signalled for whichever read completes.
    IO_STATUS_BLOCK io = {};
    io.Status = STATUS_PENDING;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    NTSTATUS status = NtReadFile(handle_of(file), nullptr, nullptr, nullptr, &io, buffer,
                                 static_cast<ULONG>(n < max_read ? n : max_read), &at, nullptr);
    if (status == STATUS_PENDING) {
        const volatile NTSTATUS& done = io.Status;
        while (done == STATUS_PENDING) WaitForSingleObject(handle_of(file), 1);
        status = done;
    }
    if (NT_SUCCESS(status)) return {read_status::ok, static_cast<std::size_t>(io.Information)};
    return failure_of(RtlNtStatusToDosError(status));
}

void win32_file_system::close(file_id file) {
    helper_handles.forget(file);
    CloseHandle(handle_of(file));
}

bool win32_file_system::in_memory(file_id file, std::uint64_t size) {
    const HANDLE h = handle_of(file);
    // The reads move the handle's position, which the file's next read()
    // reads from: it is taken first and set back last. Under Wine asking for
    // it also fetches the handle's Unix descriptor, at a handle's first use
    // a request to the Wine server that no read's time should hold, and
    // fails where there is no room for one. Setting it back only seeks that
    // descriptor, which cannot fail for a position the handle has had.
    LARGE_INTEGER was;
    if (SetFilePointerEx(h, LARGE_INTEGER{}, &was, FILE_CURRENT) == 0) {
        // Not seen in memory: its helpers read through handles of their own.
        helper_handles.forget(file);
        return false;
    }
    LARGE_INTEGER ticks_per_second;
    QueryPerformanceFrequency(&ticks_per_second);
    const bool yes = bytes_seem_in_memory(size, [&](std::uint64_t at) {
        LARGE_INTEGER to;
        to.QuadPart = static_cast<LONGLONG>(at);
        unsigned char byte;
        DWORD got = 0;
        LARGE_INTEGER before;
        LARGE_INTEGER after;
        QueryPerformanceCounter(&before);
        const bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0 && ReadFile(h, &byte, 1, &got, nullptr) != 0;
        QueryPerformanceCounter(&after);
        const auto ns = (after.QuadPart - before.QuadPart) * 1'000'000'000 / ticks_per_second.QuadPart;
        return probe_read{ok && got == 1, std::chrono::nanoseconds(ns)};
    });
    SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
    // What the file's helpers read through, until the next guess.
    if (yes) {
        helper_handles.allow(file);
    } else {
        helper_handles.forget(file);
    }
    return yes;
}

std::optional<file_id> win32_file_system::share(file_id file) {
    // For a file in memory one overlapped handle for all its helpers, whose
    // positioned reads run side by side (read_at()); for one on the disk a
    // handle for each (shared_handles.h). Under Wine a handle is usable only
    // once the process has received the Unix descriptor behind it, at its
    // first use, and there may be no room for one: then a helper's first
    // read fails with out_of_resources, and it gives its block back to the
    // file's owner.
    const auto reopen = [](DWORD flags) {
        return [flags](file_id f) -> std::optional<file_id> {
            const HANDLE h = ReOpenFile(handle_of(f), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, flags);
            if (h == INVALID_HANDLE_VALUE) return std::nullopt;
            return reinterpret_cast<file_id>(h);
        };
    };
    return helper_handles.share(file, reopen(FILE_FLAG_OVERLAPPED), reopen(0));
}

void win32_file_system::unshare(file_id file, file_id shared) {
    if (const std::optional<file_id> done = helper_handles.unshare(file, shared)) CloseHandle(handle_of(*done));
}

unsigned usable_cpus() {
    DWORD_PTR process_mask;
    DWORD_PTR system_mask;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
    const int n = std::popcount(static_cast<std::uint64_t>(process_mask));
    return n > 0 ? static_cast<unsigned>(n) : 1;
}
