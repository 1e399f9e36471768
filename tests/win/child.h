// What the Wine test helpers share: arguments passed as hex-encoded bytes,
// so that no layer in between (a shell, Wine building the helper's own
// command line) can re-quote them, and starting a program with an exact
// command line.
#pragma once

#include <windows.h>

#include <string>

// The bytes of the hex text `hex`; false if it is not hex of whole bytes.
inline bool unhex(const char* hex, std::string& bytes) {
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

// Starts `program` with the command line `line`, sharing this process's
// standard input, output and error (and no handle that was not made
// inheritable). False if it could not be started.
inline bool start_child(const std::string& program, std::string line, PROCESS_INFORMATION& child) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // A start that fails (Wine's CreateProcess now and then fails with
    // ERROR_INTERNAL_ERROR before the program runs at all) is tried once
    // more by the tests' wine::run_wine(), which says so.
    return CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &child) != 0;
}

// Waits for `child` to end, closes its handles and returns its exit status.
inline int wait_child(const PROCESS_INFORMATION& child) {
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 122;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}
