// The run's plan: see run_plan.h.
#include "core/schedule/run_plan.h"

#include <algorithm>

#include "core/schedule/sizes.h"

namespace schedule {

namespace {

bool threaded(unsigned cpus, std::size_t names) { return names >= 2 && cpus >= 2; }

// A lane of batches for each worker that takes names from the start, with
// enough names to pay for setting them up.
unsigned rings_wanted(unsigned openers, std::size_t names) { return names >= batch_min_names ? openers : 0; }

}  // namespace

unsigned descriptors_wanted(unsigned cpus, std::size_t names, unsigned thread_descriptors) {
    if (!threaded(cpus, names)) return 0;
    const unsigned all = std::min(cpus, max_workers);
    return all * (thread_descriptors + 1) + rings_wanted(std::min(cpus, name_workers), names);
}

run_plan plan_run(unsigned cpus, std::size_t names, unsigned free, unsigned thread_descriptors) {
    const unsigned all = std::min(cpus, max_workers);
    // Alone, the calling thread measures; workers start only to help with
    // the blocks of one large file, and their descriptors are not counted.
    if (!threaded(cpus, names)) return {0, cpus >= 2 ? all : 0, 0, free, false, false};
    const unsigned openers = std::min(cpus, name_workers);
    // Workers that hold descriptors of their own: no more than those and a
    // file each leave room for (under Wine, a thread that finds none is
    // ended as it starts), whether they take names or help with blocks.
    // Workers that hold none may all start, and where files are short the
    // names take them in order.
    const unsigned fit = thread_descriptors == 0 ? all : free / (thread_descriptors + 1);
    const unsigned start = std::min(openers, fit);
    const unsigned most = std::min(all, fit);
    const unsigned left = free - thread_descriptors * most;
    const unsigned wanted = rings_wanted(openers, names);
    const unsigned rings = wanted > 0 && left >= openers + wanted ? wanted : 0;
    const bool in_order = left - rings < openers;
    const bool widen = !in_order && most == all && all > openers && left - rings >= all;
    return {start, most, rings, left, in_order, widen};
}

}  // namespace schedule
