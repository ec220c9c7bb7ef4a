#pragma once

#include <string>
#include <string_view>

namespace kestrio {

/// How a service name of the link appears on the session bus.
struct BusNames {
    BusNames() = delete;

    /// The service name made valid for the bus: each dot-separated element that starts with a
    /// digit gets a leading "_", and every character other than A-Z a-z 0-9 _ - becomes "_".
    static std::string busName(std::string_view service);

    /// "/" followed by the bus name with "." replaced by "/" and "-" by "_".
    static std::string objectPath(std::string_view busName);

    /// The bus name with "-" replaced by "_".
    static std::string interfaceName(std::string_view busName);

    /// The one method of the interface.
    static constexpr const char* method = "Send";
};

} // namespace kestrio
