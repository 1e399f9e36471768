// The run's plan as a pure function: (CPUs, names, free descriptors, what
// each thread holds of them) to how many workers start and take names, how
// many rings and how many streams may wait handed over; worked out by hand
// for each row.
#include <gtest/gtest.h>

#include <ostream>

#include "core/schedule/run_plan.h"
#include "core/schedule/sizes.h"

namespace {

using schedule::run_plan;

struct plan_case {
    const char* name;
    unsigned cpus;
    std::size_t names;
    unsigned free;
    unsigned thread_descriptors;
    unsigned wanted;  // descriptors_wanted()
    run_plan plan;
};

void PrintTo(const plan_case& c, std::ostream* os) { *os << c.name; }

class RunPlan : public testing::TestWithParam<plan_case> {};

TEST_P(RunPlan, FromCpusNamesAndDescriptors) {
    const plan_case& c = GetParam();
    EXPECT_EQ(schedule::descriptors_wanted(c.cpus, c.names, c.thread_descriptors), c.wanted);
    const run_plan got = schedule::plan_run(c.cpus, c.names, c.free, c.thread_descriptors);
    EXPECT_EQ(got.start, c.plan.start) << "workers started with the run";
    EXPECT_EQ(got.most, c.plan.most) << "the most workers started";
    EXPECT_EQ(got.rings, c.plan.rings) << "rings";
    EXPECT_EQ(got.room, c.plan.room) << "streams handed over that may wait";
    EXPECT_EQ(got.widen, c.plan.widen) << "every worker takes names once a file is in memory";
    EXPECT_EQ(got.owner_counts, c.plan.owner_counts) << "the owner of a large file counts its blocks too";
}

// 12 on this machine's kernel and Wine: 14 descriptors at the start, the
// helpers' handle and 4 for each thread within 64.
static_assert(schedule::first_table_workers(4) == 12);

// Linux, 15 CPUs and 1,000 names, wants 15 files, the printing thread's, 8
// rings and 8 streams: 32. Wine, 15 CPUs: 15 x (4 + 1) + 1 + 8 + 8 = 92.
//                                     start most rings room widen owner_counts
INSTANTIATE_TEST_SUITE_P(
    Plan, RunPlan,
    testing::Values(
        // Alone: one CPU measures every name itself, and asks nothing.
        plan_case{"one_cpu", 1, 100, 0, 0, 0, {0, 0, 0, 0, false, true}},
        // One name: workers only to help with its blocks, a CPU each; the
        // calling thread counts beside them only on a CPU none of them has.
        plan_case{"one_name", 15, 1, 0, 0, 0, {0, 15, 0, 0, false, false}},
        plan_case{"one_name_four_cpus", 4, 1, 0, 0, 0, {0, 4, 0, 0, false, false}},
        plan_case{"one_name_64_cpus", 64, 1, 0, 0, 0, {0, 16, 0, 0, false, true}},
        // Under Wine no more than the kernel's first table of descriptors holds.
        plan_case{"one_name_under_wine", 15, 1, 0, 4, 0, {0, 12, 0, 0, false, true}},
        plan_case{"one_name_under_wine_as_many_as_fit", 12, 1, 0, 4, 0, {0, 12, 0, 0, false, false}},
        plan_case{"one_name_under_wine_one_cpu_more", 13, 1, 0, 4, 0, {0, 12, 0, 0, false, true}},
        plan_case{"one_name_under_wine_two_cpus", 2, 1, 0, 4, 0, {0, 2, 0, 0, false, false}},
        // Linux: 8 take names, every CPU once a file is in memory, a ring
        // each, and the room for 8 streams that the header promises.
        plan_case{"linux_plenty", 15, 1000, 32, 0, 32, {8, 15, 8, 8, true, true}},
        // 31 for the workers: 8 files, 8 rings, 7 more files, 8 streams.
        plan_case{"linux_streams_short_first", 15, 1000, 28, 0, 32, {8, 15, 8, 4, true, true}},
        plan_case{"linux_one_short_of_widening", 15, 1000, 23, 0, 32, {8, 15, 8, 6, false, true}},
        plan_case{"linux_no_room_for_rings", 15, 1000, 16, 0, 32, {8, 15, 0, 0, true, true}},
        plan_case{"linux_few_names_no_rings", 15, 10, 16, 0, 24, {8, 15, 0, 0, true, true}},
        // Fewer free than threads: no more workers than files fit beside the
        // printing thread's (ulimit -n 8, 10: 5 and 7 free).
        plan_case{"linux_five_free", 15, 1000, 5, 0, 32, {4, 15, 0, 0, false, true}},
        plan_case{"linux_seven_free", 15, 1000, 7, 0, 32, {6, 15, 0, 0, false, true}},
        // One free (ulimit -n 4): the printing thread's alone.
        plan_case{"linux_one_free", 15, 1000, 1, 0, 32, {0, 15, 0, 0, false, true}},
        plan_case{"linux_none_free", 15, 1000, 0, 0, 32, {0, 15, 0, 0, false, true}},
        plan_case{"linux_64_cpus_capped", 64, 1000, 33, 0, 33, {8, 16, 8, 8, true, true}},
        plan_case{"linux_two_cpus", 2, 100, 13, 0, 13, {2, 2, 2, 8, false, true}},
        // Wine: each thread holds 4 of its own and one for its file.
        plan_case{"wine_plenty", 15, 100, 92, 4, 92, {8, 15, 8, 8, true, true}},
        plan_case{"wine_room_for_eight", 15, 100, 44, 4, 92, {8, 8, 0, 3, false, true}},
        plan_case{"wine_room_for_five", 15, 100, 29, 4, 92, {5, 5, 0, 3, false, true}},
        plan_case{"wine_room_for_three", 15, 100, 19, 4, 92, {3, 3, 3, 0, false, true}},
        plan_case{"wine_no_room_for_a_thread", 15, 100, 4, 4, 92, {0, 0, 0, 3, false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
