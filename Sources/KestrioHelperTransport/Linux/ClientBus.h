#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

struct sd_bus;

namespace kestrio {

/// A client's bus connection, read by its callers themselves: there is no thread of its own. Any
/// thread may use the bus while it holds `mutex()`; a caller waiting for its reply reads and
/// dispatches the bus on its own thread, and of several callers one at a time waits on the bus
/// while the others wait for it. Closing never waits: nothing is flushed.
class ClientBus {
public:
    ClientBus() = default;
    ~ClientBus();
    ClientBus(const ClientBus&) = delete;
    ClientBus& operator=(const ClientBus&) = delete;

    std::recursive_mutex& mutex() { return mutex_; }

    // Under the lock, from here on.

    /// Opens the user's session bus; it does not wait for the bus (the authentication and the
    /// bus's hello complete while callers read it). False when it cannot be opened.
    bool open();

    /// The bus, or null when none is open any more.
    sd_bus* bus() const { return closed_ ? nullptr : bus_; }

    /// Closes the bus; a caller waiting on it wakes at once.
    void close();

    /// Reads and dispatches the bus on the calling thread until `done()` holds, `deadline`
    /// passes or the bus closes; true when `done()` holds. The lock is let go while waiting.
    bool readUntil(std::unique_lock<std::recursive_mutex>& lock,
                   std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& done);

private:
    std::recursive_mutex mutex_;
    sd_bus* bus_ = nullptr;
    bool closed_ = false;
    int readers_ = 0;
    // One caller at a time waits on the bus; the others wait for it to dispatch.
    bool readerPolling_ = false;
    std::condition_variable_any readersWoken_;
};

} // namespace kestrio
