// How many handles the Windows program may still use, probed once a run:
// under Wine, as many as the process's Unix descriptors carry. The run's
// plan (core/schedule/run_plan.h) starts as many threads as they leave room
// for.
#include <windows.h>

#include <algorithm>

#include "core/schedule/sizes.h"
#include "entropy_win/os_win32.h"

namespace {

// How many more handles the process can use now, counted up to `at_most`
// (at most schedule::handle_probe_max): `at_most` when it can use that many, or when the
// system does not tell. Windows sets no limit on the handles of a process
// that a run of names could reach, but Wine backs each handle in use by a
// Unix descriptor of the process, received at the handle's first use, so
// its limit (`ulimit -n`) is the program's. Probed with the program's own
// file, duplicated, and one byte read through each copy, until `at_most`
// is reached or a read fails for want of a descriptor; then every copy is
// closed again.
unsigned usable_handles(unsigned at_most) {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    if (length == 0 || length >= 32768) return at_most;
    const HANDLE program = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (program == INVALID_HANDLE_VALUE) return at_most;
    const unsigned want = std::min(at_most, schedule::handle_probe_max);
    HANDLE copies[schedule::handle_probe_max];
    unsigned made = 0;
    unsigned usable = 0;
    bool cannot_tell = false;
    while (usable < want) {
        if (!DuplicateHandle(GetCurrentProcess(), program, GetCurrentProcess(), &copies[made], 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            cannot_tell = !out_of_resources(GetLastError());
            break;
        }
        unsigned char byte;
        OVERLAPPED start = {};
        DWORD got = 0;
        if (ReadFile(copies[made++], &byte, 1, &got, &start) == 0) {
            cannot_tell = !out_of_resources(GetLastError());
            break;
        }
        ++usable;
    }
    for (unsigned k = 0; k < made; ++k) CloseHandle(copies[k]);
    CloseHandle(program);
    return cannot_tell ? at_most : usable;
}

}  // namespace

unsigned win32_file_system::free_descriptors(unsigned at_most) {
    // Standard output takes one at its first write.
    const unsigned want = at_most + schedule::output_descriptors;
    const unsigned usable = usable_handles(want);
    // As many as the probe counts: no limit the run could reach.
    if (usable >= std::min(want, schedule::handle_probe_max)) return at_most;
    return usable > schedule::output_descriptors ? usable - schedule::output_descriptors : 0;
}
