#include "core/stream_tuning.h"

namespace {

// 128 KiB: few enough reads from the system that their fixed cost is small,
// and small enough to stay in the second-level cache while the chunks are
// copied out of it. Static, so nothing is allocated per file.
char stream_buffer[128 * 1024];

}  // namespace

// Only the buffer: advice to the system to read ahead further measured no
// faster on files in the page cache, and costs a system call per file.
void tune_stream(std::FILE* stream) {
    std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
}
