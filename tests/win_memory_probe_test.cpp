// The Windows program's guess whether a file's bytes are in memory, from
// the times of its reads (entropy_win/memory_probe.h), with the reads and
// their times made up: the places read, in order, the limit, and the first
// slow or failed read ending the probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

#include "entropy_win/memory_probe.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr int places = schedule::memory_probe_places;
constexpr nanoseconds limit = schedule::memory_read_limit;
constexpr nanoseconds cached = microseconds(2);  // a read from memory under Wine: 1.5-5 us
constexpr nanoseconds disk = microseconds(60);   // one from the disk: 55-115 us

struct probe_case {
    const char* name;
    int odd_one;     // the read that differs; places: none
    probe_read odd;  // what it did; every other read: ok, `cached`
    bool in_memory;  // the guess
    std::uint64_t size = 1 << 30;
};

void PrintTo(const probe_case& c, std::ostream* os) { *os << c.name; }

class WinMemoryProbe : public testing::TestWithParam<probe_case> {};

TEST_P(WinMemoryProbe, ReadsEachPlaceUntilOneIsSlow) {
    const auto& c = GetParam();
    std::vector<std::uint64_t> read;
    const bool guess = bytes_seem_in_memory(c.size, [&](std::uint64_t at) {
        const int k = static_cast<int>(read.size());
        read.push_back(at);
        return k == c.odd_one ? c.odd : probe_read{true, cached};
    });
    EXPECT_EQ(guess, c.in_memory);
    // Every place up to the odd read, and none after it: the places past a
    // read from the disk stay out of memory for a later guess.
    const int expected = c.odd_one < places && !c.in_memory ? c.odd_one + 1 : places;
    ASSERT_EQ(static_cast<int>(read.size()), expected) << "reads on past a read that was slow or failed";
    for (int k = 0; k < expected; ++k) {
        // The middle of the k-th sixteenth, as the Linux program probes.
        EXPECT_EQ(read[k], c.size / places * static_cast<std::uint64_t>(k) + c.size / places / 2) << k;
        EXPECT_LT(read[k], c.size) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinMemoryProbe,
    testing::Values(probe_case{"all_from_memory", places, {}, true},
                    probe_case{"first_from_disk", 0, {true, disk}, false},
                    probe_case{"middle_from_disk", 7, {true, disk}, false},
                    probe_case{"last_from_disk", places - 1, {true, disk}, false},
                    probe_case{"just_under_the_limit", 3, {true, limit - nanoseconds(1)}, true},
                    probe_case{"at_the_limit", 3, {true, limit}, false},
                    probe_case{"read_failed_quickly", 5, {false, cached}, false},
                    // 1 MiB, the smallest file the scheduler asks about, and
                    // one whose sixteenths are not whole.
                    probe_case{"one_mebibyte", places, {}, true, 1 << 20},
                    probe_case{"odd_size", 9, {true, disk}, false, (std::uint64_t{5} << 30) + 12345}));

}  // namespace
