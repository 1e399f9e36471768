// entropy_win: prints the Shannon entropy, in bits per byte and with six
// decimals, of each file named or matched on the command line.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "core/histogram.h"
#include "core/stream_tuning.h"
#include "entropy_win/command_line.h"
#include "entropy_win/fixed_format.h"
#include "entropy_win/os_win32.h"
#include "entropy_win/wildcard.h"

// The program splits and expands its command line itself (command_line.h,
// wildcard.h); MinGW-w64's start-up must not expand wildcards first.
extern "C" {
int _dowildcard = 0;
}

namespace {

// One read chunk, reused for every file.
unsigned char buffer[8192];
char value[fixed_capacity];

// Prints the line for the file `name`, or nothing when it does not open or
// cannot be read to its end.
void measure(const char* name) {
    std::FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr) return;
    tune_stream(stream);
    const auto total = count_bytes(stream, buffer);
    std::fclose(stream);
    if (!total) return;
    format_fixed(entropy_bits(freq, *total), value);
    std::printf("%s: %s bits\n", name, value);
}

}  // namespace

int main() {
    std::vector<std::string> args;
    try {
        const code_page cp = system_code_page();
        system_directory_search search;
        args = expand_arguments(split_command_line(system_command_line(), cp), search, cp);
    } catch (const std::bad_alloc&) {
        // Before any file is touched, as when the runtime cannot build argv.
        report_no_space_for_arguments();
        return 255;
    }
    for (std::size_t i = 1; i < args.size(); ++i) measure(args[i].c_str());
    // Every argument has been handled; a status other than 0 says only that
    // the results could not all be written.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
