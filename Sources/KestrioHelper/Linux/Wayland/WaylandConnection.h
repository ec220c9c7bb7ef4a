#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

struct wl_display;

namespace kestrio {

/// One connection to the session's compositor. It is made within a deadline (a non-blocking
/// socket handed to libwayland), and from then on a thread of its own reads and dispatches
/// everything the compositor sends, between calls too, so that nothing piles up; every listener
/// of an object made on it runs on that thread. Callers only write requests and wait, each within
/// its deadline, for a round trip that thread reports.
class WaylandConnection {
public:
    using Clock = std::chrono::steady_clock;

    /// Where WAYLAND_DISPLAY points, as libwayland resolves it: an absolute path as given, a
    /// relative name under XDG_RUNTIME_DIR.
    struct Socket {
        std::string path;
    };
    /// WAYLAND_DISPLAY is unset or empty: not a Wayland session.
    struct Unset {};
    /// A relative WAYLAND_DISPLAY without XDG_RUNTIME_DIR: libwayland cannot resolve it either.
    struct Unresolvable {};
    using Address = std::variant<Unset, Unresolvable, Socket>;
    static Address address();

    /// Nothing listens where the address points (no socket, or connection refused).
    struct Absent {};
    /// Something listens but took no connection by the deadline (its backlog is full: stopped).
    struct Silent {};
    using Made = std::variant<Absent, Silent, std::shared_ptr<WaylandConnection>>;

    /// Connects to the socket within the deadline; the connection is not read until
    /// `startReading`.
    static Made connect(const Socket& socket, Clock::time_point deadline);

    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const { return display_; }

    /// Starts the reading thread, which keeps `owner` (what the listeners use) alive until
    /// `stop`. False when no thread could be had.
    bool startReading(std::shared_ptr<void> owner);
    /// Ends the reading thread without waiting for it; the connection closes when the last
    /// owner lets go of it.
    void stop();

    enum class Trip { answered, late, broken };
    /// Writes what is waiting and waits until the compositor has handled every request before
    /// it, at most until the deadline.
    Trip roundTrip(Clock::time_point deadline);
    /// Writes what is waiting, waiting for room in the socket at most until the deadline; false
    /// when the connection broke or the socket took nothing in time.
    bool flush(Clock::time_point deadline);
    /// Whether the connection is known to be broken, asked without waiting: an error seen, or
    /// the compositor's end closed.
    bool broken() const;

    /// Requests that must not be written before their listener is in place are made while this
    /// is held (the reading thread writes what its listeners ask for under it).
    std::mutex& requests() { return requests_; }

private:
    friend struct ConnectionEvents;
    WaylandConnection(wl_display* display, int wake);
    void read();

    wl_display* display_;
    int wake_; // an eventfd that ends the reading thread
    std::mutex requests_;
    mutable std::mutex mutex_; // guards the three below
    std::condition_variable answered_;
    std::set<std::uint64_t> waiting_;
    std::uint64_t nextTrip_ = 1;
    bool dead_ = false;
};

} // namespace kestrio
