#pragma once

#include <string>
#include <string_view>

namespace kestrio {

/// The name of the service on which the helper listens, derived from the app group.
struct HelperXPCName {
    HelperXPCName() = delete;

    /// The app group followed by ".helper", nothing else.
    static std::string service(std::string_view forAppGroup);

    /// Whether `service` lies in the app group's own namespace: it begins with the app group
    /// followed by ".".
    static bool isReachableFromSandbox(std::string_view service, std::string_view appGroup);
};

} // namespace kestrio
