// Runs a program as a child process and captures what it prints.
#pragma once

#include <string>
#include <vector>

struct process_result {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status;       // exit status, or 128 + signal number if killed by one
};

// run_process():
//   Starts `path` with the argument vector `argv` (argv[0] included, so the
//   name as invoked can differ from the path), in directory `cwd` when it is
//   not empty, with standard input from /dev/null. Waits for it to end.
//   Returns its output and status; status is -1 if it could not be started.
process_result run_process(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd = {});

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
