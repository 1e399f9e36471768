// entropy_win: prints the Shannon entropy, in bits per byte and with six
// decimals, of each file named or matched on the command line.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

#include "core/measure_files.h"
#include "core/schedule/sizes.h"
#include "entropy_win/command_line.h"
#include "entropy_win/fixed_format.h"
#include "entropy_win/os_win32.h"
#include "entropy_win/wildcard.h"
#include "entropy_win/win32_threads.h"

// The program splits and expands its command line itself (command_line.h,
// wildcard.h); MinGW-w64's start-up must not expand wildcards first.
extern "C" {
int _dowildcard = 0;
}

namespace {

// Prints the line of each file that was measured to its end; nothing for a
// file that does not open or cannot be read.
class stdout_lines final : public line_writer {
public:
    // Standard output fully buffered, whatever it is (schedule::
    // output_buffer): the C runtime writes to a character device unbuffered,
    // a write a character. The run flushes the lines itself whenever the next
    // keeps it waiting (measure_files.h), as on a pipe. The buffer is the
    // process's, as the stream is: the runtime may touch it as the process
    // ends.
    stdout_lines() {
        static char buffer[schedule::output_buffer];
        (void)std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }

    void line(const char* name, const file_result& r) override {
        if (r.what != file_result::kind::measured) return;
        format_fixed(r.bits, value_);
        std::printf("%s: %s bits\n", name, value_);
    }
    // A failed write shows in ferror(stdout) at the end.
    void flush() override { (void)std::fflush(stdout); }

private:
    char value_[fixed_capacity];
};

// Under Wine a thread's end goes through glibc's pthread_exit(), which loads
// its unwinder (libgcc_s) at the first end of a thread in the process; when
// no descriptor is free then, as when the limit falls while the program
// runs and the workers leave, the load fails and glibc ends the whole
// process. One thread started and ended first, while descriptors are
// plenty, has it loaded for the run.
void end_a_thread_first() {
    const HANDLE h = CreateThread(
        nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
    if (h == nullptr) return;
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

}  // namespace

int main() {
    std::vector<std::string> args;
    std::vector<const char*> names;
    try {
        const code_page cp = system_code_page();
        system_directory_search search;
        args = expand_arguments(split_command_line(system_command_line(), cp), search, cp);
        names.reserve(args.size());
    } catch (const std::bad_alloc&) {
        // Before any file is touched, as when the runtime cannot build argv.
        report_no_space_for_arguments();
        return 255;
    }
    for (std::size_t i = 1; i < args.size(); ++i) names.push_back(args[i].c_str());
    if (names.size() >= 2 && usable_cpus() >= 2) end_a_thread_first();
    win32_file_system files;
    stdout_lines out;
    win32_threads threads;
    // Under Wine each thread holds descriptors of its own: the run starts
    // as many as the handles free at its start leave room for, and for one
    // name as many as the kernel's first table of descriptors holds.
    measure_files(names, files,
                  {.cpus = usable_cpus(), .threads = &threads, .thread_descriptors = schedule::wine_thread_descriptors},
                  out);
    // Every argument has been handled; a status other than 0 says only that
    // the results could not all be written.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
