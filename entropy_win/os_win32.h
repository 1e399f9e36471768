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

// The system's directory search: FindFirstFileA, FindNextFileA, FindClose.
class system_directory_search final : public directory_search {
public:
    std::vector<std::string> find(const std::string& pattern) override;
};

// report_no_space_for_arguments():
//   Writes the runtime's message for an argument vector that could not be
//   built for lack of memory to standard error, allocating nothing.
void report_no_space_for_arguments();

// Files through CreateFileW, ReadFile (with an offset for positioned reads),
// GetFileType, GetFileSizeEx and CloseHandle: read access only, others may
// read and write the file meanwhile. The system serialises the reads of one
// synchronous handle, so share() gives each helper a handle of its own
// (ReOpenFile). Whether a file is in memory it does not tell, and it has no
// batches of calls.
class win32_file_system final : public file_system {
public:
    // What a name is shows only once it is open: every name is opened.
    name_kind look_up(const char*) override { return name_kind::unknown; }
    open_result open(const char* name) override;
    read_result read(file_id file, unsigned char* buffer, std::size_t n) override;
    read_result read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) override;
    void close(file_id file) override;
    file_id share(file_id file) override;
    void unshare(file_id file, file_id shared) override;
    bool in_memory(file_id, std::uint64_t) override { return false; }
    unsigned prepare_batches(unsigned) override { return 0; }
    void read_small_files(unsigned, std::span<small_file>, unsigned char*, std::size_t) override {}
    unsigned free_descriptors(unsigned at_most) override;
};

// usable_cpus():
//   The number of CPUs in the process's affinity mask; 1 when the system
//   does not say.
unsigned usable_cpus();
