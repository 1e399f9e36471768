// evict: drops the page-cache copies of files, so that the next read of each
// comes from the disk.
//   evict FILE...
// Writes back any dirty pages first: the kernel drops clean pages only.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[i]);
            status = 1;
            continue;
        }
        // posix_fadvise() returns its error rather than setting errno.
        if (::fdatasync(fd) != 0) {
            std::perror(argv[i]);
            status = 1;
        } else if (const int e = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); e != 0) {
            (void)std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(e));
            status = 1;
        }
        ::close(fd);
    }
    return status;
}
