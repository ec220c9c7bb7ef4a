#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>

namespace kestrio {

/// A queue of work items run on a shared pool of threads: a serial queue runs its items one at
/// a time in order, a concurrent queue as many at once as the pool allows.
class DispatchQueue {
public:
    enum class Kind { serial, concurrent };

    static std::shared_ptr<DispatchQueue> create(std::string label, Kind kind);

    virtual ~DispatchQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    virtual const std::string& label() const = 0;
};

/// A counting semaphore whose waits end at a deadline.
class DispatchSemaphore {
public:
    using Clock = std::chrono::steady_clock;

    explicit DispatchSemaphore(std::ptrdiff_t value = 0) : semaphore_(value) {}

    void signal() { semaphore_.release(); }

    /// True when the semaphore was signalled before `deadline`.
    bool wait(Clock::time_point deadline) { return semaphore_.try_acquire_until(deadline); }

private:
    std::counting_semaphore<> semaphore_;
};

} // namespace kestrio
