#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <systemd/sd-bus.h>

namespace kestrio {

/// Questions to the bus driver, asked without waiting: each answer runs once on the thread that
/// dispatches the bus (with the bus held), or never when the bus closes first. Each call is made
/// with the bus held and returns false when the question could not be sent.
struct BusDriver {
    BusDriver() = delete;

    /// Opens a connection to the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
    /// $XDG_RUNTIME_DIR/bus) that takes no file descriptors: neither side of this link passes
    /// any, and the bus then refuses a message carrying some before it reaches this process. It
    /// does not wait for the bus. Null when it cannot be opened.
    static sd_bus* openSessionBus();

    /// Where the user's session bus is: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; none
    /// when neither is set.
    static std::optional<std::string> sessionBusAddress();

    /// What the bus attests of a connection.
    struct Credentials {
        std::optional<uid_t> user;
        std::optional<pid_t> process;
        friend bool operator==(const Credentials&, const Credentials&) = default;
    };

    /// Reads the driver's reply to `GetConnectionCredentials`; none when it is an error or not
    /// the dictionary the driver sends.
    static std::optional<Credentials> readCredentials(sd_bus_message* reply);

    /// Which user runs the connection `name`; none when the bus could not tell within `timeout`.
    static bool askUser(sd_bus* bus, const std::string& name, std::chrono::microseconds timeout,
                        std::function<void(std::optional<uid_t>)> answer);

    /// For a match installed without waiting: a rule the bus refuses (it may hold only so many
    /// per connection) leaves the connection as it is, only without that rule.
    static int ignoreFailure(sd_bus_message*, void*, sd_bus_error*) { return 0; }

    /// Whether `name` has an owner on the bus; none when the bus did not say within `timeout`.
    static bool askHasOwner(sd_bus* bus, const std::string& name, std::chrono::microseconds timeout,
                            std::function<void(std::optional<bool>)> answer);
};

} // namespace kestrio
