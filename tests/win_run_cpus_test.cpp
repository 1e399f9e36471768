// The CPUs the Windows program gives a run (entropy_win/run_cpus.h): one
// name on many CPUs no more than the workers the kernel's first table of
// descriptors holds under Wine; every other run all it may use.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>

#include "entropy_win/run_cpus.h"

namespace {

constexpr unsigned fit = schedule::wine_first_table_workers;

struct cpus_case {
    const char* name;
    std::size_t names;
    unsigned usable;
    unsigned given;
};

void PrintTo(const cpus_case& c, std::ostream* os) { *os << c.name; }

class WinRunCpus : public testing::TestWithParam<cpus_case> {};

TEST_P(WinRunCpus, OneNameOnlyAsManyAsTheFirstTableHolds) {
    const auto& c = GetParam();
    EXPECT_EQ(run_cpus(c.names, c.usable), c.given);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinRunCpus,
    testing::Values(cpus_case{"one_name_one_cpu", 1, 1, 1}, cpus_case{"one_name_four_cpus", 1, 4, 4},
                    cpus_case{"one_name_as_many_as_fit", 1, fit, fit},
                    cpus_case{"one_name_one_cpu_more", 1, fit + 1, fit}, cpus_case{"one_name_64_cpus", 1, 64, fit},
                    cpus_case{"no_name_many_cpus", 0, 64, 64}, cpus_case{"two_names_many_cpus", 2, fit + 3, fit + 3},
                    cpus_case{"many_names_one_cpu", 1000, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// 12 on this machine's kernel and Wine: 14 descriptors at the start, the
// helpers' handle and 4 for each thread within 64.
static_assert(fit == 12);

}  // namespace
