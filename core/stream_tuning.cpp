#include "core/stream_tuning.h"

#include <cstring>

namespace {

// 128 KiB: few enough reads from the system that their fixed cost is small,
// and small enough to stay in the second-level cache while the chunks are
// copied out of it. Static, so nothing is allocated per file.
char stream_buffer[128 * 1024];

}  // namespace

// Only the buffer: advice to the system to read ahead further measured no
// faster on files in the page cache, and costs a system call per file.
void tune_stream(std::FILE* stream) {
    // Every page of the buffer is touched once, with the first file, so the
    // program's resident memory does not depend on how large its files are.
    static const bool touched = (std::memset(stream_buffer, 0, sizeof stream_buffer), true);
    (void)touched;
    std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
}
