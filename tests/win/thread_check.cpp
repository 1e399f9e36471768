// thread_check: the Windows program's worker threads (win32_threads) under
// Wine. In every slot, twice over, a start runs its function once, on a
// stack of its own that holds three quarters of the size said, and join()
// returns only once that function has returned, though it returns late.
// Prints each failure; exits with their number.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "entropy_win/win32_threads.h"

namespace {

struct slot_seen {
    std::atomic<int> runs{0};
    std::uintptr_t stack = 0;
};

void run(void* seen) {
    auto& s = *static_cast<slot_seen*>(seen);
    constexpr std::size_t bytes = schedule::thread_stack_bytes * 3 / 4;
    volatile unsigned char frame[bytes];
    for (std::size_t i = 0; i < bytes; i += 4096) frame[i] = static_cast<unsigned char>(i >> 12);
    s.stack = reinterpret_cast<std::uintptr_t>(&frame[0]);
    // Late, so that a join that does not wait for it shows.
    Sleep(20);
    s.runs.fetch_add(1 + frame[0]);
}

}  // namespace

int main() {
    int failures = 0;
    win32_threads starter;
    for (int round = 1; round <= 2; ++round) {
        slot_seen seen[schedule::max_workers];
        for (unsigned k = 0; k < schedule::max_workers; ++k) {
            if (!starter.start(k, run, &seen[k])) {
                std::printf("round %d, slot %u: did not start\n", round, k);
                ++failures;
            }
        }
        for (unsigned k = 0; k < schedule::max_workers; ++k) {
            starter.join(k);
            if (seen[k].runs.load() != 1) {
                std::printf("round %d, slot %u: %d runs seen once joined\n", round, k, seen[k].runs.load());
                ++failures;
            }
        }
        for (unsigned k = 0; k < schedule::max_workers; ++k) {
            for (unsigned j = 0; j < k; ++j) {
                const std::uintptr_t a = seen[k].stack;
                const std::uintptr_t b = seen[j].stack;
                if ((a > b ? a - b : b - a) < schedule::thread_stack_bytes * 3 / 4) {
                    std::printf("round %d: slots %u and %u share a stack\n", round, j, k);
                    ++failures;
                }
            }
        }
    }
    if (failures == 0) std::printf("%u slots started, ran and joined twice\n", schedule::max_workers);
    return failures;
}
