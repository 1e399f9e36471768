#include "core/stream_tuning.h"

#if __has_include(<fcntl.h>)
#include <fcntl.h>
#endif

namespace {

// 128 KiB: few enough reads from the system that their fixed cost is small,
// and small enough to stay in the second-level cache while the chunks are
// copied out of it. Static, so nothing is allocated per file.
char stream_buffer[128 * 1024];

}  // namespace

void tune_stream(std::FILE* stream) {
    std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
#if defined(POSIX_FADV_SEQUENTIAL)
    posix_fadvise(fileno(stream), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}
