#include "Dispatch.h"

#include "HeapRelease.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrio {

namespace {

// The threads every queue's work runs on. A thread is started whenever work arrives and no idle
// thread is left for it, so that a queue's work never waits behind another queue's: a callback
// that blocks holds up its own queue only. Growth is bounded; beyond the bound work waits for
// the next thread that comes free. Threads stay only while they have work: a thread idle for a
// moment ends, and once the last has ended the heap its work freed goes back to the system.
class ThreadPool {
public:
    static ThreadPool& shared() {
        static ThreadPool* pool =
            new ThreadPool; // never destroyed: work may still be queued at exit
        return *pool;
    }

    // Hands `work` to the pool; false, with `work` left to the caller, when no thread can be
    // made for it and the pool has none that could take it later.
    bool submit(std::function<void()>& work) {
        std::unique_lock lock(mutex_);
        work_.push_back(std::move(work));
        // Idle threads already woken for earlier work are taken by it.
        if (static_cast<std::size_t>(idle_) >= work_.size() || threads_.size() >= limit_) {
            ready_.notify_one();
            return true;
        }
        try {
            std::thread thread([this] { serve(); });
            const auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                // Nothing would ever run it: it is the caller's to run.
                work = std::move(work_.back());
                work_.pop_back();
                return false;
            }
            ready_.notify_one(); // no thread to be had now: the work waits for one of those there
        }
        return true;
    }

    int threads() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(threads_.size());
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            const bool woken = ready_.wait_for(lock, idleLinger, [this] { return !work_.empty(); });
            --idle_;
            if (!woken) {
                end(lock);
                return;
            }
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
                // Work that fails has no one to report to; the thread serves on.
            }
            work = nullptr; // release what the work captured before taking the lock again
            lock.lock();
        }
    }

    // The calling thread leaves the pool. Its cache of freed blocks goes back to the heap only
    // as the thread ends, so the heap is trimmed once the pool's last thread has ended (or
    // once many have, while others serve on), by a thread that waits for them.
    void end(std::unique_lock<std::mutex>& lock) {
        auto self = threads_.extract(std::this_thread::get_id());
        if (!self.empty()) {
            ending_.push_back(std::move(self.mapped()));
        }
        if (!threads_.empty() && ending_.size() < limit_) {
            return;
        }
        auto ending = std::move(ending_);
        ending_.clear();
        lock.unlock();
        HeapRelease::release({}, std::move(ending));
    }

    // How long a thread waits for more work before it ends.
    static constexpr std::chrono::seconds idleLinger{2};

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    int idle_ = 0;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> ending_; // threads that have left the pool, not joined yet
    const std::size_t limit_ = 64;
};

std::mutex fallbackMutex;
DispatchQueue::Fallback& fallback() {
    static auto* runner = new DispatchQueue::Fallback; // never destroyed: used until exit
    return *runner;
}

// Work the pool could not take: without a thread to be had (a process at its thread limit), it
// is never left waiting for one that may never come. It goes to the fallback runner, else runs
// on the calling thread.
void runHere(std::function<void()>& work) {
    DispatchQueue::Fallback runner;
    {
        std::lock_guard guard(fallbackMutex);
        runner = fallback();
    }
    if (runner && runner(work)) {
        return;
    }
    try {
        work();
    } catch (...) {
        // Work that fails has no one to report to.
    }
    work = nullptr;
}

class ConcurrentQueue final : public DispatchQueue {
public:
    explicit ConcurrentQueue(std::string label) : label_(std::move(label)) {}
    void async(std::function<void()> work) override {
        if (!ThreadPool::shared().submit(work)) {
            runHere(work);
        }
    }
    const std::string& label() const override { return label_; }

private:
    std::string label_;
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}

    void async(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(work));
            if (draining_) {
                return;
            }
            draining_ = true;
        }
        drainOnPool();
    }
    const std::string& label() const override { return label_; }

    bool asyncClaiming(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        if (draining_) {
            return false;
        }
        draining_ = true;
        return true;
    }

    void runClaimed() override {
        auto work = next();
        if (!work) {
            return;
        }
        run(work);
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) {
                draining_ = false;
                return;
            }
        }
        drainOnPool();
    }

private:
    // The next item, or none when there is no more (the queue is idle from then on).
    std::function<void()> next() {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            draining_ = false;
            return nullptr;
        }
        auto work = std::move(pending_.front());
        pending_.pop_front();
        return work;
    }

    // Runs `work` and lets go of what it captured, before the queue's lock is taken again.
    static void run(std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            // Work that fails has no one to report to; the queue goes on with the next.
        }
        work = nullptr;
    }

    // Drains the queue on the pool, or here when the pool cannot take it. Called with the queue
    // marked draining and its lock let go.
    void drainOnPool() {
        std::function<void()> drainer = [self = shared_from_this()] { self->drain(); };
        if (!ThreadPool::shared().submit(drainer)) {
            runHere(drainer);
        }
    }

    // Runs the items one at a time; the queue keeps itself alive while it has work.
    void drain() {
        while (auto work = next()) {
            run(work);
        }
    }

    std::string label_;
    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool draining_ = false;
};

} // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label, Kind kind) {
    if (kind == Kind::serial) {
        return std::make_shared<SerialQueue>(std::move(label));
    }
    return std::make_shared<ConcurrentQueue>(std::move(label));
}

void DispatchQueue::setFallback(Fallback runner) {
    std::lock_guard guard(fallbackMutex);
    fallback() = std::move(runner);
}

int DispatchQueue::poolThreads() {
    return ThreadPool::shared().threads();
}

} // namespace kestrio
