// How many CPUs the Windows program gives a run of measure_files(): all it
// may use, but for one name no more than the workers that the kernel's first
// table of descriptors holds under Wine (schedule::wine_first_table_workers):
// a run of several names grows that table while the process has one thread,
// as it counts its free handles, and one name does not.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/schedule/sizes.h"

constexpr unsigned run_cpus(std::size_t names, unsigned usable) {
    return names == 1 ? std::min(usable, schedule::wine_first_table_workers) : usable;
}
