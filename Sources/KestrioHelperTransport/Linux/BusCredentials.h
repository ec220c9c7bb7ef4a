#pragma once

#include <optional>
#include <sys/types.h>

struct sd_bus;

namespace kestrio {

/// What the bus attests about a connection on it.
struct BusCredentials {
    BusCredentials() = delete;

    /// The user the bus says runs the connection `name`, asked of the bus driver.
    static std::optional<uid_t> connectionUser(sd_bus* bus, const char* name);

    /// Whether the connection `name` runs as this process's own user.
    static bool runsAsThisUser(sd_bus* bus, const char* name);
};

} // namespace kestrio
