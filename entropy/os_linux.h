// What the Linux program takes from the system: file reads and its CPUs.
#pragma once

#include "core/file_system.h"

// Names looked up with statx(2); files through open(2), fstat(2), read(2), pread(2) and close(2), whether
// they are in memory through preadv2(2) with RWF_NOWAIT; the descriptors
// left from getrlimit(2) and fcntl(2). Positioned reads of one descriptor
// run side by side, so share() hands out the descriptor itself. Batches of
// small files through io_uring, where the program was built with liburing
// and the system lets it: statx(2) on each name, then for each small regular
// file one linked chain of open, read, read and close on a direct
// descriptor, which keeps the threads out of the shared descriptor table.
class linux_file_system final : public file_system {
public:
    name_kind look_up(const char* name) override;
    open_result open(const char* name) override;
    read_result read(file_id file, unsigned char* buffer, std::size_t n) override;
    read_result read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) override;
    void close(file_id file) override;
    std::optional<file_id> share(file_id file) override { return file; }
    void unshare(file_id, file_id) override {}
    bool in_memory(file_id file, std::uint64_t size) override;
    unsigned prepare_batches(unsigned lanes) override;
    void end_batches(unsigned lane) override;
    void read_small_files(unsigned lane, std::span<small_file> files, unsigned char* buffer,
                          std::size_t slice) override;
    unsigned free_descriptors(unsigned at_most) override;
};

// usable_cpus():
//   The number of CPUs in the process's affinity mask (so `taskset -c 0`
//   gives 1); 1 when the system does not say.
unsigned usable_cpus();
