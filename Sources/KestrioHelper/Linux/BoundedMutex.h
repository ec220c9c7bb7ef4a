#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrio {

/// A mutex that a caller waits for only until a deadline (usable with std::unique_lock), made of a
/// mutex and a condition variable, so that every tool that checks threads understands it. The
/// library's own timed mutex waits with a call that ThreadSanitizer does not follow.
class BoundedMutex {
public:
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(mutex_);
        if (!released_.wait_until(lock, deadline, [this] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }
    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (held_) {
            return false;
        }
        held_ = true;
        return true;
    }
    void lock() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

} // namespace kestrio
