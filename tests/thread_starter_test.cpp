// The worker threads' starters: std::thread, and the Linux program's threads
// on stacks of its own. Each runs its function once per start, in every
// slot, and a joined slot starts again; the Linux stacks are each the
// slot's own, of the size said.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/thread_starter.h"
#include "entropy/linux_threads.h"

namespace {

struct slot_seen {
    std::atomic<int> runs{0};
    std::uintptr_t stack = 0;  // where a local of the thread was
};

void note_run(void* seen) {
    auto& s = *static_cast<slot_seen*>(seen);
    unsigned char local[64];
    std::memset(local, 1, sizeof local);
    s.stack = reinterpret_cast<std::uintptr_t>(local);
    s.runs.fetch_add(local[0]);
}

// Touches most of the stack the thread was given: a starter whose stacks
// were smaller, or overlapped the next slot's, would fault or corrupt it.
void use_the_stack(void* seen) {
    auto& s = *static_cast<slot_seen*>(seen);
    constexpr std::size_t bytes = schedule::thread_stack_bytes * 3 / 4;
    volatile unsigned char frame[bytes];
    for (std::size_t i = 0; i < bytes; i += 4096) frame[i] = static_cast<unsigned char>(i >> 12);
    s.stack = reinterpret_cast<std::uintptr_t>(&frame[0]);
    s.runs.fetch_add(frame[4096]);
}

struct starter_case {
    const char* name;
    std::unique_ptr<thread_starter, void (*)(thread_starter*)> (*make)();
};

template <class Starter>
std::unique_ptr<thread_starter, void (*)(thread_starter*)> make_starter() {
    return {new Starter, [](thread_starter* t) { delete static_cast<Starter*>(t); }};
}

class Starters : public testing::TestWithParam<starter_case> {};

TEST_P(Starters, EverySlotRunsOnceAStartAndStartsAgainOnceJoined) {
    const auto starter = GetParam().make();
    for (int round = 1; round <= 2; ++round) {
        slot_seen seen[schedule::max_workers];
        for (unsigned k = 0; k < schedule::max_workers; ++k) {
            ASSERT_TRUE(starter->start(k, note_run, &seen[k])) << "slot " << k << ", round " << round;
        }
        for (unsigned k = 0; k < schedule::max_workers; ++k) starter->join(k);
        for (unsigned k = 0; k < schedule::max_workers; ++k) {
            EXPECT_EQ(seen[k].runs.load(), 1) << "slot " << k << ", round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Starters,
                         testing::Values(starter_case{"standard", make_starter<standard_threads>},
                                         starter_case{"linux", make_starter<linux_threads>}),
                         [](const testing::TestParamInfo<starter_case>& c) { return std::string(c.param.name); });

// Every slot's thread at once may use three quarters of its stack, and each
// stack is apart from the others by at least its size.
TEST(LinuxThreads, EachSlotHasAWholeStackOfItsOwn) {
    linux_threads starter;
    slot_seen seen[schedule::max_workers];
    for (unsigned k = 0; k < schedule::max_workers; ++k) ASSERT_TRUE(starter.start(k, use_the_stack, &seen[k])) << k;
    for (unsigned k = 0; k < schedule::max_workers; ++k) starter.join(k);
    std::uintptr_t stacks[schedule::max_workers];
    for (unsigned k = 0; k < schedule::max_workers; ++k) {
        EXPECT_EQ(seen[k].runs.load(), 1) << "slot " << k;
        stacks[k] = seen[k].stack;
    }
    std::sort(stacks, stacks + schedule::max_workers);
    for (unsigned k = 1; k < schedule::max_workers; ++k) {
        EXPECT_GE(stacks[k] - stacks[k - 1], schedule::thread_stack_bytes) << "stacks " << k - 1 << " and " << k;
    }
}

}  // namespace
