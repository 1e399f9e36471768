// The run's plan: see run_plan.h.
#include "core/schedule/run_plan.h"

#include <algorithm>

#include "core/schedule/sizes.h"

namespace schedule {

namespace {

bool threaded(unsigned cpus, std::size_t names) { return names >= 2 && cpus >= 2; }

// The most workers a run on `cpus` CPUs starts, and of them those that take
// names from the start, when the descriptors let them.
unsigned all_workers(unsigned cpus) { return std::min(cpus, max_workers); }
unsigned name_takers(unsigned cpus) { return std::min(cpus, name_workers); }

// Alone, the workers that help with one large file: where each thread holds
// descriptors of its own, no more than the kernel's first table of
// descriptors holds (sizes.h), as one name counts none at the start.
unsigned helpers_alone(unsigned cpus, unsigned thread_descriptors) {
    const unsigned all = all_workers(cpus);
    return thread_descriptors == 0 ? all : std::min(all, first_table_workers(thread_descriptors));
}

// A lane of batches for each worker that takes names from the start, with
// enough names to pay for setting them up.
unsigned rings_wanted(unsigned openers, std::size_t names) { return names >= batch_min_names ? openers : 0; }

}  // namespace

unsigned descriptors_wanted(unsigned cpus, std::size_t names, unsigned thread_descriptors) {
    if (!threaded(cpus, names)) return 0;
    const unsigned all = all_workers(cpus);
    // Every worker's own and its file, the printing thread's file, the
    // rings and the streams handed over.
    return all * (thread_descriptors + 1) + 1 + rings_wanted(name_takers(cpus), names) + handed_streams;
}

run_plan plan_run(unsigned cpus, std::size_t names, unsigned free, unsigned thread_descriptors) {
    const unsigned all = all_workers(cpus);
    // Alone, the calling thread measures; workers start only to help with
    // the blocks of one large file, and their descriptors are not counted.
    if (!threaded(cpus, names)) {
        const unsigned helpers = cpus >= 2 ? helpers_alone(cpus, thread_descriptors) : 0;
        return {0, helpers, 0, 0, false, helpers < cpus};
    }
    // The printing thread's file first, then its file and its own for
    // each worker that opens files. A helper reads through its owner's file
    // (on Linux its very descriptor), so only the workers' own are counted
    // for the workers that only help.
    const unsigned for_workers = free > 0 ? free - 1 : 0;
    const unsigned fit = for_workers / (thread_descriptors + 1);
    const unsigned start = std::min(name_takers(cpus), fit);
    const unsigned most = thread_descriptors == 0 ? all : std::min(all, fit);
    // What is left beside the workers' own and the files of those that take
    // names from the start: the rings first, then every worker's file once
    // widened, then the streams handed over.
    const unsigned spare = for_workers - thread_descriptors * most - start;
    const unsigned wanted = rings_wanted(start, names);
    const unsigned rings = wanted > 0 && spare >= wanted ? wanted : 0;
    const bool widen = most == all && all > start && spare - rings >= all - start;
    const unsigned room = spare - rings - (widen ? all - start : 0);
    return {start, most, rings, std::min(room, handed_streams), widen, true};
}

}  // namespace schedule
