#include "Dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrio {

namespace {

// The threads every queue's work runs on. Threads are started as work arrives, up to a small
// limit, and then kept for the life of the process.
class ThreadPool {
public:
    static ThreadPool& shared() {
        static ThreadPool* pool =
            new ThreadPool; // never destroyed: work may still be queued at exit
        return *pool;
    }

    void submit(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        work_.push_back(std::move(work));
        if (idle_ == 0 && threads_ < limit_) {
            ++threads_;
            std::thread([this] { serve(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            ready_.wait(lock, [this] { return !work_.empty(); });
            --idle_;
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            work = nullptr; // release what the work captured before taking the lock again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    int idle_ = 0;
    int threads_ = 0;
    const int limit_ = static_cast<int>(std::max(4u, std::thread::hardware_concurrency() * 2));
};

class ConcurrentQueue final : public DispatchQueue {
public:
    explicit ConcurrentQueue(std::string label) : label_(std::move(label)) {}
    void async(std::function<void()> work) override {
        ThreadPool::shared().submit(std::move(work));
    }
    const std::string& label() const override { return label_; }

private:
    std::string label_;
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)) {}

    void async(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        if (!draining_) {
            draining_ = true;
            ThreadPool::shared().submit([self = shared_from_this()] { self->drain(); });
        }
    }
    const std::string& label() const override { return label_; }

private:
    // Runs the items one at a time; the queue keeps itself alive while it has work.
    void drain() {
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty()) {
                    draining_ = false;
                    return;
                }
                work = std::move(pending_.front());
                pending_.pop_front();
            }
            work();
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

} // namespace kestrio
