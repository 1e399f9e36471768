// lock_check: the Windows form of the run's lock and condition
// (core/checked_mutex.h) under Wine. The lock keeps threads out of each
// other's way; a notification wakes one waiter or every one; a wait that is
// not notified returns false, and not before its deadline; one notified
// returns true. A wait that never ends is reported by the watchdog, which
// ends the program. Prints each failure; exits with their number.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/checked_mutex.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

int failures = 0;

void fail(const char* what, long long seen, long long wanted) {
    std::printf("%s: %lld, wanted %lld\n", what, seen, wanted);
    ++failures;
}

// The check that runs, and its name for the watchdog, which ends the
// program, failed, when one has not returned within 20 s: the lock or a
// wake-up was lost.
std::atomic<int> running{0};
const char* running_name[8] = {};

void watch() {
    std::thread([] {
        int seen = running.load();
        int ticks = 0;
        for (;;) {
            Sleep(100);
            const int now = running.load();
            if (now < 0) return;
            ticks = now == seen ? ticks + 1 : 0;
            seen = now;
            if (ticks < 200) continue;
            std::printf("%s: has not returned after 20 s: a wake-up was lost\n", running_name[now]);
            (void)std::fflush(stdout);
            std::_Exit(100);
        }
    }).detach();
}

// Threads that add to a plain counter under the lock, letting it go and
// taking it again on the way through the same checked_lock.
void exclusion() {
    checked_mutex m;
    long long count = 0;
    constexpr int threads = 8;
    constexpr int adds = 100'000;
    std::vector<std::thread> t;
    t.reserve(threads);
    for (int k = 0; k < threads; ++k) {
        t.emplace_back([&] {
            for (int i = 0; i < adds; ++i) {
                checked_lock lock(m);
                ++count;
                lock.unlock();
                lock.lock();
                ++count;
            }
        });
    }
    for (auto& x : t) x.join();
    if (count != 2LL * threads * adds) fail("exclusion: count", count, 2LL * threads * adds);
}

// Two threads hand a turn to each other, each waking the other with
// notify_one() and sleeping until its turn comes.
void hand_over() {
    checked_mutex m;
    checked_condition turn_changed;
    int turn = 0;
    constexpr int rounds = 5'000;
    const auto player = [&](int me) {
        for (int r = 0; r < rounds; ++r) {
            checked_lock lock(m);
            while (turn != me) turn_changed.wait(lock);
            turn = 1 - me;
            turn_changed.notify_one();
        }
    };
    std::thread other(player, 1);
    player(0);
    other.join();
    if (turn != 0) fail("hand over: last turn", turn, 0);
}

// Every waiter wakes at one notify_all().
void wake_all() {
    checked_mutex m;
    checked_condition go_changed;
    bool go = false;
    int waiting = 0;
    std::atomic<int> woken{0};
    constexpr int waiters = 8;
    std::vector<std::thread> t;
    t.reserve(waiters);
    for (int k = 0; k < waiters; ++k) {
        t.emplace_back([&] {
            checked_lock lock(m);
            ++waiting;
            go_changed.notify_all();
            while (!go) go_changed.wait(lock);
            woken.fetch_add(1);
        });
    }
    {
        checked_lock lock(m);
        while (waiting < waiters) go_changed.wait(lock);
        go = true;
    }
    go_changed.notify_all();
    for (auto& x : t) x.join();
    if (woken.load() != waiters) fail("wake all: woken", woken.load(), waiters);
}

// Not notified, a wait returns false at its deadline, not before; notified,
// true, whatever time is left.
void deadlines() {
    checked_mutex m;
    checked_condition c;
    for (const milliseconds wait : {milliseconds(0), milliseconds(1), milliseconds(7), milliseconds(30)}) {
        checked_lock lock(m);
        const auto deadline = clock_type::now() + wait;
        const bool notified = c.wait_until(lock, deadline);
        if (notified) fail("deadline without notification: returned true, ms", wait.count(), -1);
        if (clock_type::now() < deadline)
            fail("deadline without notification: returned before it, ms", wait.count(), -1);
    }
    bool sent = false;
    std::thread notifier([&] {
        Sleep(10);
        checked_lock lock(m);
        sent = true;
        c.notify_all();
    });
    {
        checked_lock lock(m);
        const auto deadline = clock_type::now() + std::chrono::seconds(50);
        bool notified = true;
        while (!sent && notified) notified = c.wait_until(lock, deadline);
        if (!sent || !notified) fail("notified before the deadline: returned false, sent", sent, 1);
    }
    notifier.join();
}

}  // namespace

int main() {
    const struct {
        const char* name;
        void (*run)();
    } checks[] = {{"exclusion", exclusion}, {"hand over", hand_over}, {"wake all", wake_all}, {"deadlines", deadlines}};
    watch();
    int k = 0;
    for (const auto& check : checks) {
        running_name[k] = check.name;
        running.store(k++);
        check.run();
    }
    running.store(-1);
    if (failures == 0) std::printf("lock_check: all passed\n");
    return failures;
}
