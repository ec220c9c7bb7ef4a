#include "HeapRelease.h"

#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <system_error>

namespace kestrio::HeapRelease {

namespace {

// The C library's defaults: 64 sizes a thread caches (requests of 24, 40, ... 1032 bytes, one
// per 16-byte step of the block size), at most 7 blocks of each.
constexpr std::size_t cachedSizes = 64;
constexpr std::size_t cachedPerSize = 7;

void freeAll(std::vector<void*>& blocks) {
    for (void* block : blocks) {
        std::free(block);
    }
    blocks.clear();
    blocks.shrink_to_fit();
}

} // namespace

std::vector<void*> takeCached() {
    std::vector<void*> blocks;
    // Reserved first: a buffer this large is never cached, and growing it would free into the
    // cache being emptied.
    blocks.reserve(cachedSizes * cachedPerSize);
    for (std::size_t size = 0; size < cachedSizes; ++size) {
        for (std::size_t i = 0; i < cachedPerSize; ++i) {
            if (void* block = std::malloc(24 + 16 * size)) {
                blocks.push_back(block);
            }
        }
    }
    return blocks;
}

void release(std::vector<void*> blocks, std::vector<std::thread> ending,
             std::function<void()> done) {
    struct Job {
        std::vector<void*> blocks;
        std::vector<std::thread> ending;
        std::function<void()> done;

        void run() {
            for (auto& thread : ending) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
            ending.clear();
            if (!blocks.empty()) {
                // Freed on a thread of their own, they fill that thread's cache, which goes back
                // to the heap as it ends.
                try {
                    std::thread([this] { freeAll(blocks); }).join();
                } catch (const std::system_error&) {
                    freeAll(blocks);
                }
            }
            malloc_trim(0);
            if (done) {
                try {
                    done();
                } catch (...) {
                    // Nobody to tell on this thread.
                }
            }
        }
    };
    auto job = std::make_shared<Job>(Job{std::move(blocks), std::move(ending), std::move(done)});
    try {
        std::thread([job] { job->run(); }).detach();
    } catch (const std::system_error&) {
        for (auto& thread : job->ending) {
            if (thread.joinable()) {
                thread.detach();
            }
        }
        job->ending.clear();
        job->run();
    }
}

} // namespace kestrio::HeapRelease
