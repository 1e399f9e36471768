// serve_pipe: serves known bytes on a named pipe to a program that it starts,
// then closes the pipe, and exits with the program's exit status; the program
// shares serve_pipe's standard input, output and error.
//
//   serve_pipe PIPE_NAME BYTES PROGRAM COMMAND_LINE
//
// Every argument is hex-encoded bytes, as for launch; PIPE_NAME is the whole
// name, \\.\pipe\... The pipe exists before the program starts. Once the
// program has opened it, the bytes are written, the server waits until they
// have been read and closes its end: the program's next read finds the end
// of the pipe (ERROR_BROKEN_PIPE). A program that ends without opening the
// pipe ends the wait.
#include <cstdio>
#include <string>

#include "child.h"

namespace {

// Waits for the overlapped call on `pipe` that `call` stands for, or for
// `child` to end, whichever comes first; true if the call succeeded.
bool finish(HANDLE pipe, OVERLAPPED& call, HANDLE child) {
    const HANDLE events[2] = {call.hEvent, child};
    DWORD done = 0;
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        return GetOverlappedResult(pipe, &call, &done, FALSE) != 0;
    }
    CancelIo(pipe);
    (void)GetOverlappedResult(pipe, &call, &done, TRUE);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name, bytes, program, line;
    if (argc != 5 || !unhex(argv[1], name) || !unhex(argv[2], bytes) || !unhex(argv[3], program) ||
        !unhex(argv[4], line)) {
        (void)std::fprintf(stderr, "usage: serve_pipe HEX_PIPE_NAME HEX_BYTES HEX_PROGRAM HEX_COMMAND_LINE\n");
        return 120;
    }
    // One instance, outbound, not inherited: the program must not hold the
    // server's end, or the pipe would never end for it.
    const HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        (void)std::fprintf(stderr, "serve_pipe: CreateNamedPipeA failed, error %lu\n", GetLastError());
        return 123;
    }
    PROCESS_INFORMATION child;
    if (!start_child(program, line, child)) {
        (void)std::fprintf(stderr, "serve_pipe: CreateProcessA failed, error %lu\n", GetLastError());
        CloseHandle(pipe);
        return 121;
    }
    OVERLAPPED call{};
    call.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool connected = ConnectNamedPipe(pipe, &call) != 0;
    if (!connected) {
        const DWORD error = GetLastError();
        connected = error == ERROR_PIPE_CONNECTED || (error == ERROR_IO_PENDING && finish(pipe, call, child.hProcess));
    }
    if (connected) {
        ResetEvent(call.hEvent);
        DWORD written = 0;
        bool ok = WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &call) != 0;
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = finish(pipe, call, child.hProcess);
        // Returns once the program has read every byte, or has closed its end.
        if (ok) (void)FlushFileBuffers(pipe);
    }
    CloseHandle(pipe);
    CloseHandle(call.hEvent);
    return wait_child(child);
}
