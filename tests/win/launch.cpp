// launch: starts a program with an exact command line and exits with its exit
// status; the program shares the launcher's standard input, output and error.
//
//   launch PROGRAM COMMAND_LINE
//   launch PROGRAM @FILE        the command line is the bytes of FILE
//
// The arguments are hex-encoded bytes, so that no layer in between (a shell,
// Wine building the launcher's own command line) can re-quote them. A line
// too long to pass hex-encoded on the launcher's own command line goes
// through a file.
#include <cstdio>
#include <string>

#include "child.h"

namespace {

// The bytes of the file `name`; false if it cannot be read.
bool read_file(const std::string& name, std::string& bytes) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) return false;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    const bool ok = !std::ferror(f);
    (void)std::fclose(f);  // read only: a failed close loses nothing
    return ok;
}

// The command line given as hex, or as "@" and the hex of a file holding it.
bool command_line(const char* arg, std::string& line) {
    std::string file;
    if (arg[0] != '@') return unhex(arg, line);
    return unhex(arg + 1, file) && read_file(file, line);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program, line;
    if (argc != 3 || !unhex(argv[1], program) || !command_line(argv[2], line)) {
        (void)std::fprintf(stderr, "usage: launch HEX_PROGRAM HEX_COMMAND_LINE|@HEX_FILE\n");
        return 120;
    }
    PROCESS_INFORMATION child;
    if (!start_child(program, line, child)) {
        (void)std::fprintf(stderr, "launch: CreateProcessA failed, error %lu\n", GetLastError());
        return 121;
    }
    return wait_child(child);
}
