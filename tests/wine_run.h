// Running MinGW-built programs under Wine with exact command lines, for the
// tests of entropy_win: each run bounded in time, without address
// randomisation, and run once more after a failure of Wine's own. Needs the
// definitions WINE_PROGRAM, WINE_PREFIX, LAUNCH_EXE and SETARCH_PROGRAM
// (see win_tests.cmake).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "process.h"

namespace wine {

namespace fs = std::filesystem;

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The Windows name of a Linux path: Wine maps the root as drive Z:.
inline std::string windows_path(const fs::path& path) {
    std::string p = fs::absolute(path).string();
    std::replace(p.begin(), p.end(), '/', '\\');
    return "Z:" + p;
}

// How long one run under Wine may take before it is stopped and reported as
// a failure: far above the slowest runs of the tests (WinFewDescriptors'
// 2,000 files, 6.2 s for a test's 3 runs at a load average of 50) and below
// the tests' own timeout of 120 s.
inline constexpr std::chrono::seconds run_limit{60};

// A failure that is Wine's own and that the program under test cannot have
// caused, recognised from the outside; empty if the run shows none.
inline const char* wine_failure(const process_result& r) {
    // glibc's check of its list of loaded libraries, failing at the exit of
    // a Wine process ("Inconsistency detected by ld.so: dl-fini.c: 87",
    // status 127) when Wine has mapped over that list (see
    // without_randomisation below): nothing in the programs under test
    // touches it.
    if (r.err.find("Inconsistency detected by ld.so") != std::string::npos) return "the Unix loader crashed";
    // The launcher's CreateProcessA failed: the program never ran (Wine
    // failed its start, as below).
    if (r.status == 121 && r.err.find(": CreateProcessA failed, error ") != std::string::npos) {
        return "the program did not start";
    }
    return nullptr;
}

// Wine's processes run without address randomisation (setarch -R; the
// tests' other Wine commands, in win_tests.cmake and win/wine-prefix, too).
// Debian's wine64 comes without Wine's preloader, which would keep Wine's
// fixed addresses free before anything else is mapped, and the kernel
// starts the program break (the brk heap) of a randomised process anywhere
// in the GiB above wine64's image at 0x7d000000. Wine needs the page at
// 0x7ffe0000 (the shared user data) free, and maps the one at 0x7ffe1000
// over whatever is there. A heap started to cover 0x7ffe0000 fails the start
// ("failed to map the shared user data: c0000018"): the launcher ends with
// status 1 and prints nothing under WINEDEBUG=-all, and a program it starts
// fails CreateProcessA with ERROR_INTERNAL_ERROR. A heap started at
// 0x7ffe1000 is overwritten: the launcher ends with "Inconsistency detected
// by ld.so: dl-fini.c: 87" and status 127, and the program it starts loses
// lines with "wine client error: write: Bad file descriptor". Each was shown
// by moving the break there on purpose; with randomisation 5 starts of the
// launcher alone in 20,000 failed on a busy machine, and 1 full run of the
// Wine tests in 93; of 42,000 Wine processes whose heaps were logged, the 2
// that failed their start were the 2 whose heap covered 0x7ffe0000.
// Without it the heap begins right after wine64's image, 47 MiB below
// 0x7ff00000, and 0 starts in 20,000 failed.
inline const std::vector<std::string> without_randomisation{SETARCH_PROGRAM, "-R"};

// Runs the command words `command` (Wine and what it is to run, found in
// PATH) in `cwd` without address randomisation, stopped at `limit`. A run
// that fails in one of Wine's own ways (wine_failure()) is run once more,
// and the test's output says so; whatever else goes wrong, such as a wrong
// line or status, is the result. A run stopped at the limit says what was
// still running, in `err` and in the test's output.
inline process_result run_wine(const std::vector<std::string>& command, const fs::path& cwd,
                               std::chrono::seconds limit = run_limit) {
    auto argv = without_randomisation;
    argv.insert(argv.end(), command.begin(), command.end());
    auto result = run_process(argv.front(), argv, cwd.string(), limit);
    if (const char* failure = wine_failure(result)) {
        (void)std::fprintf(stderr, "wine_run: %s (status %d, standard error \"%s\"): run once more\n", failure,
                           result.status, result.err.c_str());
        result = run_process(argv.front(), argv, cwd.string(), limit);
    }
    if (result.status == status_stopped_at_limit) {
        (void)std::fprintf(stderr, "wine_run: the run did not end within %lld s%s\n",
                           static_cast<long long>(limit.count()), result.err.c_str());
    }
    return result;
}

// Runs `program` under Wine with exactly the command line `line`, in `cwd`,
// with the extra environment variables `env` ("NAME=value"), through the
// shell script `script` when it is not empty: sh runs it with "$@" the
// command that starts the launcher (env, Wine, the launcher and its
// arguments), in a process group of its own, as is every Wine process it
// starts. The run is stopped at run_limit (the 4 GiB file of WinCliLarge
// takes 1.5 s).
inline process_result run_line_through(const std::string& script, const std::string& program, const std::string& line,
                                       const fs::path& cwd, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"env", "WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all"};
    argv.insert(argv.end(), env.begin(), env.end());
    // The launcher's own command line holds at most 32767 characters, and
    // hex doubles the line: a long one goes through a file.
    const fs::path line_file = fs::temp_directory_path() / ("wine-line-" + std::to_string(getpid()));
    const bool long_line = line.size() > 8000;
    if (long_line) std::ofstream(line_file, std::ios::binary) << line;
    std::string line_arg = long_line ? "@" : "";
    line_arg += hex(long_line ? windows_path(line_file) : line);
    argv.insert(argv.end(), {WINE_PROGRAM, LAUNCH_EXE, hex(windows_path(program)), line_arg});
    if (!script.empty()) argv.insert(argv.begin(), {"sh", "-c", script, "sh"});
    auto result = run_wine(argv, cwd);
    if (long_line) fs::remove(line_file);
    return result;
}

// As run_line_through() without a script; when `descriptor_limit` is not 0
// with that limit of open descriptors (`ulimit -n`) for Wine's processes.
// The Wine server, started by the tests' fixture, keeps its own limit.
inline process_result run_line(const std::string& program, const std::string& line, const fs::path& cwd,
                               const std::vector<std::string>& env = {}, int descriptor_limit = 0) {
    const std::string script =
        descriptor_limit > 0 ? "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$@\"" : "";
    return run_line_through(script, program, line, cwd, env);
}

// "NAME: VALUE bits" with the CR LF of text mode.
inline std::string line(const std::string& name, const char* value) { return name + ": " + value + " bits\r\n"; }

}  // namespace wine
