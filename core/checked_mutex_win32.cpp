// The Windows form of checked_mutex.h's lock and condition: the system's
// slim reader/writer lock, held exclusively, and its condition variable.
#include "core/checked_mutex.h"

#include <windows.h>

#include <algorithm>

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

namespace {

// Both are one pointer, zero when free, so the header holds them as void*.
PSRWLOCK srw(void*& at) { return reinterpret_cast<PSRWLOCK>(&at); }
PCONDITION_VARIABLE cv(void*& at) { return reinterpret_cast<PCONDITION_VARIABLE>(&at); }

}  // namespace

void native_mutex::lock() { AcquireSRWLockExclusive(srw(srw_)); }
void native_mutex::unlock() { ReleaseSRWLockExclusive(srw(srw_)); }

void checked_condition::wait(checked_lock& held) {
    SleepConditionVariableSRW(cv(cv_), srw(held.lock_.mutex()->srw_), INFINITE, 0);
}

bool checked_condition::wait_until(checked_lock& held, std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Whole milliseconds, rounded up, short of INFINITE: a wake-up before
    // the deadline is the callers' to tell, as they test their condition
    // and the time again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const auto ms = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
    if (SleepConditionVariableSRW(cv(cv_), srw(held.lock_.mutex()->srw_), ms, 0)) return true;
    // A timeout the system rounded down is not yet the deadline.
    return std::chrono::steady_clock::now() < deadline;
}

void checked_condition::notify_one() { WakeConditionVariable(cv(cv_)); }
void checked_condition::notify_all() { WakeAllConditionVariable(cv(cv_)); }
