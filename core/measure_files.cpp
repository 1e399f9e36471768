// The one entry to the scheduler, whose parts are in core/schedule/: the
// window of results (result_window), the descriptor gate
// (descriptor_gate), a split file's blocks (block_job) and the scheduler
// that drives them (scheduler).
#include "core/measure_files.h"

#include "core/schedule/scheduler.h"

void measure_files(std::span<const char* const> names, file_system& fs, const measure_options& options,
                   line_writer& out) {
    schedule::scheduler s(names, fs, options);
    s.run(out);
}
