// The run's plan as a pure function: (CPUs, names, free descriptors, what
// each thread holds of them) to how many workers start and take names, how
// many rings, and whether names take descriptors in order; worked out by
// hand for each row.
#include <gtest/gtest.h>

#include <ostream>

#include "core/schedule/run_plan.h"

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
    EXPECT_EQ(got.free, c.plan.free) << "descriptors left for the files";
    EXPECT_EQ(got.in_order, c.plan.in_order) << "names take descriptors in order";
    EXPECT_EQ(got.widen, c.plan.widen) << "every worker takes names once a file is in memory";
}

//                               start most rings free in_order widen
INSTANTIATE_TEST_SUITE_P(
    Plan, RunPlan,
    testing::Values(
        // Alone: one CPU measures every name itself, and asks nothing.
        plan_case{"one_cpu", 1, 100, 0, 0, 0, {0, 0, 0, 0, false, false}},
        // One name: workers only to help with its blocks.
        plan_case{"one_name", 15, 1, 0, 0, 0, {0, 15, 0, 0, false, false}},
        plan_case{"one_name_four_cpus", 4, 1, 0, 0, 0, {0, 4, 0, 0, false, false}},
        plan_case{"one_name_under_wine", 15, 1, 0, 4, 0, {0, 15, 0, 0, false, false}},
        // Linux: 8 take names, every CPU once a file is in memory, a ring each.
        plan_case{"linux_plenty", 15, 1000, 23, 0, 23, {8, 15, 8, 23, false, true}},
        plan_case{"linux_one_short_of_widening", 15, 1000, 22, 0, 23, {8, 15, 8, 22, false, false}},
        plan_case{"linux_no_room_for_rings", 15, 1000, 15, 0, 23, {8, 15, 0, 15, false, true}},
        plan_case{"linux_few_names_no_rings", 15, 10, 15, 0, 15, {8, 15, 0, 15, false, true}},
        plan_case{"linux_scarce_in_order", 15, 1000, 3, 0, 23, {8, 15, 0, 3, true, false}},
        plan_case{"linux_none_free", 15, 1000, 0, 0, 23, {8, 15, 0, 0, true, false}},
        plan_case{"linux_64_cpus_capped", 64, 1000, 24, 0, 24, {8, 16, 8, 24, false, true}},
        plan_case{"linux_two_cpus", 2, 100, 10, 0, 4, {2, 2, 2, 10, false, false}},
        // Wine: each thread holds 4 of its own and one for its file.
        plan_case{"wine_plenty", 15, 100, 83, 4, 83, {8, 15, 8, 23, false, true}},
        plan_case{"wine_room_for_eight", 15, 100, 44, 4, 83, {8, 8, 0, 12, false, false}},
        plan_case{"wine_room_for_five", 15, 100, 29, 4, 83, {5, 5, 0, 9, false, false}},
        plan_case{"wine_room_for_three_in_order", 15, 100, 19, 4, 83, {3, 3, 0, 7, true, false}},
        plan_case{"wine_no_room_for_a_thread", 15, 100, 4, 4, 83, {0, 0, 0, 4, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
