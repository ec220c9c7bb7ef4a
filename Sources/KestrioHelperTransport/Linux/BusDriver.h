#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

struct sd_bus;

namespace kestrio {

/// Questions to the bus driver, asked without waiting: each answer runs once on the thread that
/// dispatches the bus (with the bus held), or never when the bus closes first. Each call is made
/// with the bus held and returns false when the question could not be sent.
struct BusDriver {
    BusDriver() = delete;

    /// Which user runs the connection `name`; none when the bus could not tell within `timeout`.
    static bool askUser(sd_bus* bus, const std::string& name, std::chrono::microseconds timeout,
                        std::function<void(std::optional<uid_t>)> answer);

    /// Whether `name` has an owner on the bus; none when the bus did not say within `timeout`.
    static bool askHasOwner(sd_bus* bus, const std::string& name, std::chrono::microseconds timeout,
                            std::function<void(std::optional<bool>)> answer);
};

} // namespace kestrio
