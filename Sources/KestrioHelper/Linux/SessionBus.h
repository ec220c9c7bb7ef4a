#pragma once

#include <chrono>
#include <memory>

struct sd_bus;

namespace kestrio {

/// A short-lived connection to the user's session bus for a few calls to the bus driver, every
/// one bounded: the connection is ready (authenticated and greeted) within `bound`, or there is
/// none, and each method call waits at most `bound`. (A call made on a connection that is not
/// ready yet would first wait for it without any limit.) Closed without flushing.
class SessionBus {
public:
    static std::unique_ptr<SessionBus> open(std::chrono::milliseconds bound);
    ~SessionBus();

    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    sd_bus* get() const { return bus_; }

    /// The error of the last `open` that found no bus ready, as a negative errno.
    static int lastError();

private:
    explicit SessionBus(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

} // namespace kestrio
