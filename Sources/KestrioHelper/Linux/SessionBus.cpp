/*
 * Opens the user's session bus and drives its setup by hand until it is ready or `bound` runs out,
 * so that later method calls never wait on an unready connection. On failure the reason is kept
 * for `lastError`.
 */
#include "SessionBus.h"

#include <cerrno>
#include <systemd/sd-bus.h>

namespace kestrio {

namespace {

// Per thread, so concurrent opens keep their own errors; a later successful open leaves it
// unchanged.
thread_local int openError = 0;

} // namespace

std::unique_ptr<SessionBus> SessionBus::open(std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + bound;
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_user(&bus); r < 0) {
        openError = r;
        return nullptr;
    }
    // Owned before the wait, so every failed return below closes the connection.
    std::unique_ptr<SessionBus> session(new SessionBus(bus));
    // Microseconds: 500 ms becomes 500000.
    sd_bus_set_method_call_timeout(
        bus, static_cast<std::uint64_t>(
                 std::chrono::duration_cast<std::chrono::microseconds>(bound).count()));
    while (true) {
        const int ready = sd_bus_is_ready(bus);
        if (ready > 0) {
            return session;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        if (ready < 0 || left.count() <= 0) {
            openError = ready < 0 ? ready : -ETIMEDOUT;
            return nullptr;
        }
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            openError = processed;
            return nullptr;
        }
        // Waits only when processing found nothing to do, and never past the time left.
        if (processed == 0 && sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0) {
            openError = -EIO;
            return nullptr;
        }
    }
}

SessionBus::~SessionBus() {
    sd_bus_close_unref(bus_);
}

int SessionBus::lastError() {
    return openError;
}

} // namespace kestrio
