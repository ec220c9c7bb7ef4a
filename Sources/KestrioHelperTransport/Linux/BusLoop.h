#pragma once

#include "Dispatch.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct sd_bus;

namespace kestrio {

/// The listener's bus connection and the thread that waits on it (the main run loop). The loop
/// thread runs posted work and dispatches what arrives on the bus, running a message itself when
/// it may; any thread may use the bus while it holds `mutex()`, so that the bus is used by one
/// thread at a time but not by one thread only. A thread other than the loop's that writes to the
/// bus calls `written()` before letting go of the lock, so that the loop wakes when the bus now
/// waits for something the loop does not. (A client's connection is a `ClientBus`.)
///
/// Whoever needs the bus or a message made on it holds the loop by a shared pointer; the bus is
/// closed on the loop thread when the loop ends, and freed with the last holder.
class BusLoop : public std::enable_shared_from_this<BusLoop> {
public:
    static std::shared_ptr<BusLoop> create();
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    /// Runs `work` on the loop's thread, without the bus lock, after what was posted before it.
    /// Safe from any thread; work posted to a loop that has ended is dropped.
    void post(std::function<void()> work);

    /// Takes `work` to run like `post`, but only while `run()` runs; false, leaving `work` to the
    /// caller, before it has started or once it has ended.
    bool postWhileRunning(std::function<void()>& work);

    /// Runs the loop on the calling thread until `exit()`, or until the bus closes. The bus is
    /// closed when it returns: 0 after `exit()`, 1 when the bus went away.
    int run();

    /// Ends `run()`. Safe from any thread.
    void exit();

    /// A queue whose work runs on this loop.
    std::shared_ptr<DispatchQueue> queue(std::string label);

    std::recursive_mutex& mutex() { return mutex_; }

    // Under the lock, from here on.

    /// Opens the user's session bus for this loop to serve; it does not wait for the bus. False
    /// when it cannot be opened.
    bool open();

    /// The bus, or null when none is open any more.
    sd_bus* bus() const { return closed_ ? nullptr : bus_; }

    /// After a write from a thread other than the loop's.
    void written();

    /// Whether the loop still serves its bus: the bus open and the loop not ending. From any
    /// thread.
    bool serving();

    /// Reads and dispatches, without waiting, what has arrived on the bus by now (up to a
    /// bound), from any thread: so that a departure already on its way in is seen before work
    /// is done for the peer that left. What it dispatches is handed on as the loop would.
    void readArrived();

    bool isLoopThread() const { return std::this_thread::get_id() == loopThread_; }

    /// From a dispatch on the loop's own thread: whether it may take work to run itself.
    bool mayRunHere() const { return isLoopThread() && !claimed_ && !away_ && !exiting_; }

    /// From a dispatch on the loop's own thread, after `queue->asyncClaiming` left the work to
    /// it: the loop runs that work on its own thread as soon as it lets go of the bus, so that a
    /// reply needs no hand-over. Should the work take longer than a moment, a standby thread
    /// serves the bus until the loop is back, so that other peers are never held up by it.
    void runHere(std::shared_ptr<DispatchQueue> queue) { claimed_ = std::move(queue); }

    /// After a burst (a peer has left): a moment from now, once no peer has left since and the
    /// pool's threads have all ended, the loop's and the standby's threads hand the blocks their
    /// allocator caches hold over to a thread that ends, and the heap is trimmed (see
    /// `HeapRelease`), so that the helper goes back to its idle size. Under the lock.
    void releaseHeapSoon();

private:
    BusLoop();
    void wake();
    void runPosted();
    void runClaimed(std::unique_lock<std::recursive_mutex>& lock);
    void standby();
    // The release `releaseHeapSoon` asked for, on the loop's thread with the bus held.
    void releaseHeap();
    // Milliseconds until the release is due, -1 when none is.
    int releaseTimeout() const;
    // Dispatches up to a batch of what has arrived; false when the bus has gone. While the bus
    // holds more replies to write than it may (`backedUp`), it is only processed when
    // `writable` (which it clears) says poll found its socket taking more.
    bool dispatch(int& budget, bool& writable);
    // Whether more is queued to be written than the loop lets wait: it takes no calls meanwhile.
    bool backedUp() const;
    // What to poll the bus for: not for input while it is backed up.
    int events() const;

    std::recursive_mutex mutex_;
    sd_bus* bus_ = nullptr;
    bool closed_ = false;
    bool exiting_ = false;
    int polledEvents_ = 0;
    std::uint64_t polledTimeout_ = UINT64_MAX;
    std::thread::id loopThread_;
    // The queue whose next work the loop runs itself; it stops reading the bus once it has one.
    std::shared_ptr<DispatchQueue> claimed_;
    std::shared_ptr<DispatchQueue> handOff_;
    bool away_ = false;           // the loop thread runs claimed work
    bool standbyServing_ = false; // the standby thread serves the bus meanwhile
    bool standbyStarted_ = false;
    int timerFd_ = -1;
    bool timerArmed_ = false;
    std::int64_t awaySince_ = 0; // monotonic nanoseconds
    int standbyWakeFd_ = -1;
    std::int64_t releaseAt_ = 0; // monotonic nanoseconds; 0 when no release is due
    // The loop's cached blocks, for the standby to add its own to and release.
    std::vector<void*> releasing_;
    bool standbyReleases_ = false;

    int wakeFd_ = -1;
    std::mutex postMutex_;
    std::vector<std::function<void()>> posted_;
    bool running_ = false;
    bool ended_ = false;
};

} // namespace kestrio
