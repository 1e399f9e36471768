// The tests' rule for the CPUs they give a program: the first CPUs of their
// own affinity mask, from on_first_cpus() (test_support.h) for the C++ tests
// and from tests/first-cpus for the scripts, never a fixed CPU number that
// a cpuset without CPU 0 refuses or that widens a narrower mask.
#include <sched.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace {

const std::string first_cpus_script = FIRST_CPUS_SCRIPT;

// Narrows this process's mask to `cpus` for the life of the object, as a
// cpuset or a taskset would, and gives the mask it had back.
class narrowed_mask {
public:
    explicit narrowed_mask(const std::vector<unsigned>& cpus) {
        CPU_ZERO(&before_);
        if (sched_getaffinity(0, sizeof before_, &before_) != 0) ADD_FAILURE() << "sched_getaffinity failed";
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const unsigned cpu : cpus) CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) ADD_FAILURE() << "sched_setaffinity failed";
    }
    ~narrowed_mask() { (void)sched_setaffinity(0, sizeof before_, &before_); }
    narrowed_mask(const narrowed_mask&) = delete;
    narrowed_mask& operator=(const narrowed_mask&) = delete;

private:
    cpu_set_t before_;
};

std::string script_list(std::size_t k) {
    const auto r = run_process("/bin/sh", {"sh", first_cpus_script, std::to_string(k)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The last CPUs of the mask (CPU 0 left out wherever the mask holds more
// than one): the helpers must name these, in order, and the script the same.
TEST(CpuMask, FirstCpusAreThoseOfTheMask) {
    const std::vector<unsigned> all = usable_cpus();
    ASSERT_FALSE(all.empty());
    std::vector<std::vector<unsigned>> masks{all};
    if (all.size() >= 2) masks.emplace_back(all.begin() + 1, all.end());
    if (all.size() >= 4) masks.push_back(std::vector<unsigned>{all[all.size() - 3], all[all.size() - 1]});
    for (const auto& mask : masks) {
        const narrowed_mask narrowed(mask);
        ASSERT_EQ(usable_cpus(), mask);
        std::string list;
        for (std::size_t k = 1; k <= mask.size() && k <= 3; ++k) {
            if (k > 1) list += ',';
            list += std::to_string(mask[k - 1]);
            SCOPED_TRACE("the first " + std::to_string(k) + " of a mask of " + std::to_string(mask.size()) +
                         " from CPU " + std::to_string(mask.front()));
            EXPECT_EQ(on_first_cpus(k), (std::vector<std::string>{"taskset", "-c", list}));
            EXPECT_EQ(script_list(k), list + "\n");
        }
    }
}

// More CPUs than the mask holds: the C++ helper refuses, and the script fails
// and says why, so that no caller runs on CPUs it was not given.
TEST(CpuMask, MoreThanTheMaskHoldsIsRefused) {
    const std::size_t n = usable_cpus().size();
    EXPECT_THROW(on_first_cpus(n + 1), std::invalid_argument);
    EXPECT_THROW(on_first_cpus(0), std::invalid_argument);
    const auto r = run_process("/bin/sh", {"sh", first_cpus_script, std::to_string(n + 1)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "first-cpus: the affinity mask holds " + std::to_string(n) + " CPUs, not " +
                         std::to_string(n + 1) + "\n");
}

}  // namespace
