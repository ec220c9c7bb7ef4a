#include "HeapRelease.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kestrio {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool allocatorReplaced = true; // the sanitizer's allocator caches nothing per thread
#else
constexpr bool allocatorReplaced = false;
#endif

TEST(HeapRelease, TakingTheCacheTakesEveryBlockTheThreadFreedLast) {
    if (allocatorReplaced) {
        GTEST_SKIP() << "the sanitizer's allocator has no per-thread cache";
    }
    // The smallest and the largest size the C library caches, and two between.
    for (const std::size_t size : {1u, 24u, 100u, 1000u, 1032u}) {
        SCOPED_TRACE(size);
        // On a thread of its own, whose cache holds only what it frees here.
        std::thread([size] {
            std::vector<void*> freed;
            freed.reserve(7);
            for (int i = 0; i < 7; ++i) {
                freed.push_back(std::malloc(size));
            }
            for (void* block : freed) {
                std::free(block);
            }
            auto taken = HeapRelease::takeCached();
            for (void* block : freed) {
                EXPECT_NE(std::find(taken.begin(), taken.end(), block), taken.end());
            }
            for (void* block : taken) {
                std::free(block);
            }
        }).join();
    }
}

TEST(HeapRelease, TheHeapIsTrimmedOnlyOnceTheThreadsThatWereEndingHaveEnded) {
    std::promise<void> finish;
    std::vector<std::thread> ending;
    ending.emplace_back([done = finish.get_future()]() mutable { done.wait(); });
    std::promise<void> trimmed;
    auto whenTrimmed = trimmed.get_future();
    HeapRelease::release({std::malloc(100), std::malloc(2000)}, std::move(ending),
                         [&trimmed] { trimmed.set_value(); });
    // Its cache would go back to the heap only as it ends: until then there is nothing to trim.
    EXPECT_EQ(whenTrimmed.wait_for(200ms), std::future_status::timeout);
    finish.set_value();
    EXPECT_EQ(whenTrimmed.wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace kestrio
