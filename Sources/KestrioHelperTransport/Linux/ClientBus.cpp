#include "ClientBus.h"

#include "BusDriver.h"

#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>

namespace kestrio {

namespace {

// The poll timeout in milliseconds until the absolute monotonic time `until` in microseconds (the
// bus library's clock), rounded up.
int timeoutUntil(std::uint64_t until) {
    if (until == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto nowMicros = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (until <= nowMicros) {
        return 0;
    }
    const std::uint64_t millis = (until - nowMicros + 999) / 1000;
    return millis > 60000 ? 60000 : static_cast<int>(millis);
}

} // namespace

ClientBus::~ClientBus() {
    // The last holder: nobody else can reach the bus any more.
    if (bus_ != nullptr) {
        sd_bus_close(bus_);
        sd_bus_unref(bus_);
    }
}

bool ClientBus::open() {
    if (bus_ != nullptr || closed_) {
        return false;
    }
    bus_ = BusDriver::openSessionBus();
    if (bus_ == nullptr) {
        closed_ = true;
        return false;
    }
    return true;
}

void ClientBus::close() {
    if (bus_ != nullptr && !closed_) {
        // A caller may be waiting in poll on the connection's socket with the lock let go: shut
        // down, the socket wakes it; closed, it would only be looked at again at its deadline.
        const int fd = sd_bus_get_fd(bus_);
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
        }
        sd_bus_close(bus_);
    }
    closed_ = true;
    readersWoken_.notify_all();
}

bool ClientBus::readUntil(std::unique_lock<std::recursive_mutex>& lock,
                          std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& done) {
    ++readers_;
    bool finished = false;
    while (!(finished = done())) {
        if (bus_ == nullptr || closed_) {
            break;
        }
        if (readerPolling_) {
            // Another caller waits on the bus: it wakes the others whenever it has dispatched
            // something, which may be this caller's reply, or when it lets go of the bus. Two
            // callers polling at once could miss a reply, since one may read it off the socket
            // before the other starts to wait.
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            readersWoken_.wait_until(lock, deadline);
            continue;
        }
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            close(); // the bus has gone
            break;
        }
        if (r > 0) {
            if (readers_ > 1) {
                readersWoken_.notify_all();
            }
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        std::uint64_t until = UINT64_MAX;
        sd_bus_get_timeout(bus_, &until);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int busTimeout = timeoutUntil(until);
        int timeout = static_cast<int>(left.count()) + 1;
        if (busTimeout >= 0 && busTimeout < timeout) {
            timeout = busTimeout;
        }
        pollfd fd{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        readerPolling_ = true;
        lock.unlock();
        poll(&fd, 1, timeout);
        lock.lock();
        readerPolling_ = false;
        if (readers_ > 1) {
            readersWoken_.notify_all();
        }
    }
    --readers_;
    return finished;
}

} // namespace kestrio
