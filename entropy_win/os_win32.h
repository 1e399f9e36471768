// What the Windows program takes from the system: its argument vector, its
// file reads and its CPUs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "entropy_win/code_page.h"
#include "entropy_win/wildcard.h"

// system_command_line():
//   The process's command line as the system passed it, program name
//   included, in the ANSI code page. Valid for the whole run.
std::string_view system_command_line();

// system_code_page():
//   The byte classes of the ANSI code page: its lead bytes, and for a
//   double-byte code page the case folding of its single bytes and
//   double-byte characters as the system classes them. A single-byte code
//   page folds only A to Z.
code_page system_code_page();

// The system's directory search: FindFirstFileW, FindNextFileW and
// FindClose, with the names in the ANSI code page both ways, as the ANSI
// calls take and give them, but for patterns and names of any length.
class system_directory_search final : public directory_search {
public:
    std::vector<std::string> find(const std::string& pattern) override;
};

// report_no_space_for_arguments():
//   Writes the runtime's message for an argument vector that could not be
//   built for lack of memory to standard error, allocating nothing.
void report_no_space_for_arguments();

// Files through CreateFileW, ReadFile (NtReadFile at an offset for
// positioned reads), GetFileType, GetFileSizeEx and CloseHandle: read access
// only, others may read and write the file meanwhile. The system serialises
// the reads of one synchronous handle, so share() gives the helpers of a
// file found in memory one overlapped handle to share, those of a file from
// the disk a handle each (ReOpenFile; shared_handles.h), or none when it
// cannot have one. Whether a file is in
// memory it guesses from how long reads of one byte of it take
// (memory_probe.h); it has no batches of calls. A read that fails for want
// of handles, or under Wine of the Unix descriptors behind them, or of the
// memory the system keeps for them, is out_of_resources.
class win32_file_system final : public file_system {
public:
    // What a name is shows only once it is open: every name is opened.
    name_kind look_up(const char*) override { return name_kind::unknown; }
    open_result open(const char* name) override;
    read_result read(file_id file, unsigned char* buffer, std::size_t n) override;
    read_result read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) override;
    void close(file_id file) override;
    std::optional<file_id> share(file_id file) override;
    void unshare(file_id file, file_id shared) override;
    // Through the file's own handle, whose position it gives back; so not
    // while another thread reads that handle. Each call on a file on the
    // disk brings one more of its probe places into memory (the scheduler
    // asks at most twice a file, of schedule::memory_probe_places). Its guess also chooses the
    // handles of the file's helpers, until the next guess or the close.
    bool in_memory(file_id file, std::uint64_t size) override;
    unsigned prepare_batches(unsigned) override { return 0; }
    void end_batches(unsigned) override {}
    void read_small_files(unsigned, std::span<small_file>, unsigned char*, std::size_t) override {}
    // The handles the process can use now, beside the one standard output
    // takes, probed: `at_most` where handles have no limit that the run
    // could reach. Under Wine each handle in use holds a Unix descriptor,
    // and so does each thread (schedule::wine_thread_descriptors of them).
    // In free_handles.cpp, which the tests' variants of the program may
    // leave out for a probe of their own.
    unsigned free_descriptors(unsigned at_most) override;
};

// out_of_resources():
//   Whether a call failed with the system error `error` (GetLastError) for
//   want of what the system hands out per process: handles, or under Wine
//   the Unix descriptor behind each handle in use, which the process
//   receives at the handle's first use and may find no room for
//   (ERROR_TOO_MANY_OPEN_FILES); or the memory and resources the system
//   keeps for them.
bool out_of_resources(unsigned long error);

// usable_cpus():
//   The number of CPUs in the process's affinity mask; 1 when the system
//   does not say.
unsigned usable_cpus();
