// What a name is, before it is opened, for the Linux program: one statx(2)
// of the name, links followed, shared by the plain look-up of
// linux_file_system and by the batches of small files, so that each name is
// looked up once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdint>

#include "core/file_system.h"

struct looked_up {
    name_kind kind;
    std::uint64_t size;  // of a regular file, else 0
};

// look_up_name():
//   statx(2) of `name`. Only ENOENT and ENOTDIR say that the name cannot
//   open; after any other error (EACCES, ENOMEM, ELOOP, one injected by a
//   test) the name is unknown and is opened as any other.
inline looked_up look_up_name(const char* name) {
    struct statx st;
    int r;
    do {
        r = ::statx(AT_FDCWD, name, 0, STATX_TYPE | STATX_SIZE, &st);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return {errno == ENOENT || errno == ENOTDIR ? name_kind::missing : name_kind::unknown, 0};
    if (S_ISREG(st.stx_mode)) return {name_kind::regular, st.stx_size};
    if (S_ISDIR(st.stx_mode)) return {name_kind::directory, 0};
    return {name_kind::stream, 0};
}
