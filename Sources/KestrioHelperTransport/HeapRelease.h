#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace kestrio {

/// Gives the heap a burst of work freed back to the system.
///
/// The C library's allocator keeps small freed blocks in a cache of the thread that freed them
/// (up to 7 of each size up to 1 KiB), which goes back to the heap only when that thread ends.
/// Until then those blocks count as in use: scattered over the pages a burst grew the heap by,
/// they keep those pages resident, and trimming the heap cannot give them back. Threads that
/// outlive a burst therefore hand their cached blocks to a thread that ends, and the heap is
/// trimmed once it has.
namespace HeapRelease {

/// Empties the calling thread's cache of freed blocks: takes as many blocks of each cached size
/// as the cache holds at most (the cached ones first), for `release` to free elsewhere. Some
/// microseconds; meant for a thread with nothing else to do at that moment.
std::vector<void*> takeCached();

/// On a thread of its own, so that no caller waits: waits for the threads of `ending` to end
/// (their caches go back to the heap as they do), frees `blocks` on a thread that then ends,
/// and once that one has ended too gives the heap's free pages back to the system. `done`, when
/// given, runs after that. Should no thread be had, the blocks are freed and the heap trimmed
/// on the calling thread, and `ending` is detached.
void release(std::vector<void*> blocks, std::vector<std::thread> ending,
             std::function<void()> done = nullptr);

} // namespace HeapRelease

} // namespace kestrio
