// The run's plan: how many threads a run of measure_files() starts, how many
// of them take names, how many rings of batches it asks for and how many
// streams may wait, handed over open, for their turn; decided once per run,
// in one place, from what the system says at the start. A pure function of
// its inputs; the scheduler follows it.
//
// The plan starts no more threads that hold files than the descriptors free
// at the start hold, one file each and one for the printing thread's, beside
// what each thread holds of its own: so a run with fewer descriptors than
// CPUs is a run on fewer threads (none but the calling one when only its
// file fits), never threads that queue for descriptors.
#pragma once

#include <cstddef>

namespace schedule {

struct run_plan {
    // Workers started with the run, each taking names; 0: the calling thread
    // measures alone.
    unsigned start;
    // The most workers the run ever starts: more than `start` only to help
    // with the blocks of large files, or to take names once a file is found
    // in memory. Alone on more than one CPU, the workers that help with one
    // large file.
    unsigned most;
    // Lanes of batches (rings) to ask the file system for; each holds a
    // descriptor.
    unsigned rings;
    // Streams found at their open that may wait, open, for their turn while
    // their workers go on (at most handed_streams): the descriptors left
    // beside one file for each thread that holds files and the rings.
    unsigned room;
    // Every worker may take names once a file of the run is found in memory:
    // the descriptors let each of them hold a file, beside the rings.
    bool widen;
    // The thread that opened a large file counts its blocks beside its
    // helpers: always where workers take names; alone, only where the CPUs
    // outnumber the helpers it may start (`most`), as under Wine. Else it
    // leaves its CPU to a helper and sleeps (scheduler_blocks.cpp).
    bool owner_counts;

    friend bool operator==(const run_plan&, const run_plan&) = default;
};

// descriptors_wanted():
//   How many free descriptors plan_run() can tell apart, for a run of
//   `names` names on `cpus` CPUs whose every worker thread holds
//   `thread_descriptors` of its own (0 on Linux, under Wine 4): what
//   file_system::free_descriptors() need count up to. 0 when the run is
//   measured by the calling thread alone (fewer than 2 names or CPUs):
//   then nothing needs counting.
unsigned descriptors_wanted(unsigned cpus, std::size_t names, unsigned thread_descriptors);

// plan_run():
//   The plan of that run when `free` descriptors are free at the start
//   (counted up to descriptors_wanted()).
run_plan plan_run(unsigned cpus, std::size_t names, unsigned free, unsigned thread_descriptors);

}  // namespace schedule
