#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrio {

/// A queue of work items run on a shared pool of threads: a serial queue runs its items one at
/// a time in order, a concurrent queue as many at once as the pool allows. When no thread can be
/// made and the pool has none (a process at its thread limit), `async` hands the work to the
/// process's fallback runner (`setFallback`), or else the calling thread, rather than leave it
/// waiting for a thread that may never come.
class DispatchQueue {
public:
    enum class Kind { serial, concurrent };

    static std::shared_ptr<DispatchQueue> create(std::string label, Kind kind);

    /// How many threads the queues' shared pool has now. Its threads end after a moment
    /// without work, so that an idle process has none.
    static int poolThreads();

    /// Where work goes that the pool cannot take: `runner` takes it to run later, in order, on a
    /// thread that is always there (the process's main loop), or returns false, leaving it to
    /// the calling thread. Safe from any thread; an empty runner removes it.
    using Fallback = std::function<bool(std::function<void()>& work)>;
    static void setFallback(Fallback runner);

    virtual ~DispatchQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    virtual const std::string& label() const = 0;

    /// Queues `work` like `async`; but when the queue is idle it is left to the caller, which
    /// must then call `runClaimed()` on a thread of its own (the queue counts as busy until then,
    /// so later work still waits its turn). True when the caller has the work.
    virtual bool asyncClaiming(std::function<void()> work) {
        async(std::move(work));
        return false;
    }

    /// Runs the work that `asyncClaiming` left to the caller, on the calling thread; work queued
    /// behind it goes on on the queue's own threads.
    virtual void runClaimed() {}
};

/// A counting semaphore whose waits end at a deadline. Built on a condition variable: the
/// standard library's timed semaphore wait here polls with growing sleeps, which would add
/// milliseconds to every reply that arrives while the caller waits.
class DispatchSemaphore {
public:
    using Clock = std::chrono::steady_clock;

    explicit DispatchSemaphore(std::ptrdiff_t value = 0) : value_(value) {}

    void signal() {
        // Notified under the lock: a waiter that wakes may destroy the semaphore at once, and
        // must not find this call still inside it.
        std::lock_guard guard(mutex_);
        ++value_;
        signalled_.notify_one();
    }

    /// True when the semaphore was signalled before `deadline`.
    bool wait(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!signalled_.wait_until(lock, deadline, [this] { return value_ > 0; })) {
            return false;
        }
        --value_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    std::ptrdiff_t value_;
};

} // namespace kestrio
