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
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The bytes of the hex text `hex`; false if it is not hex of whole bytes.
bool unhex(const char* hex, std::string& bytes) {
    const auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (; hex[0] != '\0'; hex += 2) {
        const int high = nibble(hex[0]), low = hex[1] != '\0' ? nibble(hex[1]) : -1;
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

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
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child;
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        (void)std::fprintf(stderr, "launch: CreateProcessA failed, error %lu\n", GetLastError());
        return 121;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 122;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}
