// A mutex, its scoped lock and a condition variable that tell Clang's
// thread-safety analysis (-Wthread-safety) which lock guards what. Under GCC
// the annotations are empty and these are plain std::mutex and
// std::condition_variable; under Windows the system's slim lock and
// condition variable (checked_mutex_win32.cpp), which wait within the
// process: MinGW-w64's std::mutex and std::condition_variable wait on
// kernel events, and under Wine each such wait and each wake is a request to
// the Wine server (60-100 us). The twelve helpers of a 1 GiB file, leaving
// at once, then queued 1.2 ms for the run's lock; 0.05 ms so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// The field may be read or written only with this lock held.
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
// The function must be called with these locks held.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function must be called with these locks not held: it takes them.
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))

#if defined(_WIN32)
// The system's slim reader/writer lock, held exclusively
// (checked_mutex_win32.cpp).
class native_mutex {
public:
    void lock();
    void unlock();

private:
    friend class checked_condition;
    void* srw_ = nullptr;  // the system's SRWLOCK, SRWLOCK_INIT
};
#else
using native_mutex = std::mutex;
#endif

class CAPABILITY("mutex") checked_mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    friend class checked_lock;
    native_mutex m_;
};

// Holds `m` from construction to destruction, but where unlock() and lock()
// let it go for a while.
class SCOPED_CAPABILITY checked_lock {
public:
    explicit checked_lock(checked_mutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~checked_lock() RELEASE() = default;
    checked_lock(const checked_lock&) = delete;
    checked_lock& operator=(const checked_lock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

private:
    friend class checked_condition;
    std::unique_lock<native_mutex> lock_;
};

// wait() and wait_until() let the lock go while they sleep and hold it again
// when they return, so to the analysis it stays held. Callers test their
// condition in a loop around them: a wake-up may be spurious.
class checked_condition {
public:
#if defined(_WIN32)
    void wait(checked_lock& held);
    // False when `deadline` passed without a notification.
    bool wait_until(checked_lock& held, std::chrono::steady_clock::time_point deadline);
    void notify_one();
    void notify_all();

private:
    void* cv_ = nullptr;  // the system's CONDITION_VARIABLE, CONDITION_VARIABLE_INIT
#else
    void wait(checked_lock& held) { cv_.wait(held.lock_); }
    // False when `deadline` passed without a notification.
    bool wait_until(checked_lock& held, std::chrono::steady_clock::time_point deadline) {
        return cv_.wait_until(held.lock_, deadline) == std::cv_status::no_timeout;
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
#endif
};
