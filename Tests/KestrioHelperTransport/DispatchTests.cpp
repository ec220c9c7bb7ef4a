#include "Dispatch.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrio {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::steady_clock::duration span) {
    return std::chrono::steady_clock::now() + span;
}

TEST(DispatchQueue, WorkOnOneQueueNeverWaitsBehindAnotherQueuesBlockedWork) {
    const auto kinds = {DispatchQueue::Kind::serial, DispatchQueue::Kind::concurrent};
    for (const auto kind : kinds) {
        // Each round first lets the pool settle with idle threads, then hands it two items in a
        // row: the first blocks until the second has run.
        for (int round = 0; round < 40; ++round) {
            auto first = DispatchQueue::create("first", kind);
            auto second = DispatchQueue::create("second", kind);
            auto warm = std::make_shared<DispatchSemaphore>();
            first->async([warm] { warm->signal(); });
            ASSERT_TRUE(warm->wait(in(5s)));
            std::this_thread::sleep_for(5ms); // the thread goes back to waiting for work

            auto secondRan = std::make_shared<DispatchSemaphore>();
            auto firstDone = std::make_shared<DispatchSemaphore>();
            auto sawSecond = std::make_shared<bool>(false);
            first->async([secondRan, firstDone, sawSecond] {
                *sawSecond = secondRan->wait(in(1s));
                firstDone->signal();
            });
            second->async([secondRan] { secondRan->signal(); });
            ASSERT_TRUE(firstDone->wait(in(10s)));
            EXPECT_TRUE(*sawSecond) << "round " << round;
        }
    }
}

TEST(DispatchQueue, ASerialQueueRunsItsWorkInOrderOneAtATime) {
    auto queue = DispatchQueue::create("serial", DispatchQueue::Kind::serial);
    auto order = std::make_shared<std::vector<int>>();
    auto running = std::make_shared<std::atomic<int>>(0);
    auto overlapped = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<DispatchSemaphore>();
    for (int i = 0; i < 50; ++i) {
        queue->async([=] {
            if (running->fetch_add(1) != 0) {
                *overlapped = true;
            }
            order->push_back(i);
            running->fetch_sub(1);
            if (i == 49) {
                done->signal();
            }
        });
    }
    ASSERT_TRUE(done->wait(in(10s)));
    EXPECT_FALSE(*overlapped);
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(*order, expected);
}

TEST(DispatchQueue, ClaimedWorkRunsOnTheClaimersThreadAndWhatComesAfterItWaitsItsTurn) {
    auto queue = DispatchQueue::create("claimed", DispatchQueue::Kind::serial);
    auto order = std::make_shared<std::vector<int>>();
    auto done = std::make_shared<DispatchSemaphore>();
    const auto here = std::this_thread::get_id();
    auto ranHere = std::make_shared<bool>(false);

    // An idle queue leaves the work to the caller; later work queues behind it, claimed or not.
    ASSERT_TRUE(queue->asyncClaiming([=] {
        *ranHere = std::this_thread::get_id() == here;
        order->push_back(0);
        throw std::runtime_error("claimed work that fails");
    }));
    EXPECT_FALSE(queue->asyncClaiming([=] { order->push_back(1); }));
    queue->async([=] {
        order->push_back(2);
        done->signal();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(order->empty()) << "work ran before the claimed work";

    queue->runClaimed();
    ASSERT_TRUE(done->wait(in(5s)));
    EXPECT_TRUE(*ranHere);
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
}

TEST(DispatchQueue, WorkThatThrowsLeavesThePoolServing) {
    auto queue = DispatchQueue::create("throws", DispatchQueue::Kind::serial);
    auto after = std::make_shared<DispatchSemaphore>();
    queue->async([] { throw std::runtime_error("failed"); });
    queue->async([after] { after->signal(); });
    EXPECT_TRUE(after->wait(in(5s)));
}

// The threads of this process, from /proc.
int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Waits up to 10 s for the pool to have no thread left.
bool poolEnds() {
    const auto deadline = in(10s);
    while (DispatchQueue::poolThreads() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    return DispatchQueue::poolThreads() == 0;
}

TEST(DispatchQueue, EveryThreadABurstStartedEndsOnceIdle) {
    // A sanitizer's runtime starts a thread of its own along with the first one; tests run
    // before this one in the same process may have left threads lingering.
    std::thread([] {}).join();
    ASSERT_TRUE(poolEnds());
    const int before = threadCount();
    // Eight items that hold their threads until all eight run: eight threads.
    auto queue = DispatchQueue::create("burst", DispatchQueue::Kind::concurrent);
    std::atomic<int> started = 0;
    auto allStarted = std::make_shared<DispatchSemaphore>();
    for (int i = 0; i < 8; ++i) {
        queue->async([&started, allStarted] {
            if (++started == 8) {
                allStarted->signal();
            }
            while (started < 8) {
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ASSERT_TRUE(allStarted->wait(in(5s)));
    EXPECT_GE(threadCount(), before + 8);
    EXPECT_EQ(DispatchQueue::poolThreads(), 8);
    // None of them stays once idle: the helper waits with no thread of the pool at all.
    EXPECT_TRUE(poolEnds());
    const auto deadline = in(5s);
    while (threadCount() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(threadCount(), before);
}

} // namespace
} // namespace kestrio
