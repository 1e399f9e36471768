// Runs a program as a child process and captures what it prints.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct process_result {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status;       // exit status, or 128 + signal number if killed by one
};

// The status of a run stopped at its time limit (see run_process()).
inline constexpr int status_stopped_at_limit = -2;

// run_process():
//   Starts `path` with the argument vector `argv` (argv[0] included, so the
//   name as invoked can differ from the path), in directory `cwd` when it is
//   not empty, with standard input from /dev/null. Waits for it to end.
//   Returns its output and status; status is -1 if it could not be started.
//   With a `limit`, the program runs in a process group of its own; if it
//   has not ended and closed its output by then, every process of the group
//   is killed, the status is status_stopped_at_limit and `err` ends with
//   what was still running: each process of the group and each process that
//   still held the output pipes, with its state and where it waited.
process_result run_process(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd = {},
                           std::chrono::milliseconds limit = {});

// target_command():
//   The command words that start the program at `path`, built for the
//   machine the tests run on: `path` alone natively; for a cross build the
//   emulator and its options (qemu-user, see CMAKE_CROSSCOMPILING_EMULATOR),
//   then `path`.
std::vector<std::string> target_command(const std::string& path);

// run_target():
//   As run_process(), for a program built for the machine the tests run on:
//   through target_command(), with argv[0] still what the program sees.
process_result run_target(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd = {});
