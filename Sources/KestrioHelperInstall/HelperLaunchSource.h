#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrio {

/// How the process was started: as the helper's own on-demand job, or by anything else.
class HelperLaunchSource {
public:
    enum Case : std::uint8_t {
        /// Started on demand as the helper's registered job: serve Kestrio.
        launchd,
        /// Opened by the user (or anything else): run the setup.
        user,
    };

    constexpr HelperLaunchSource(Case value) : value_(value) {}

    /// `launchd` exactly when the environment's "XPC_SERVICE_NAME" equals `label`, whole and
    /// case-sensitive; `user` otherwise.
    static HelperLaunchSource detect(const std::map<std::string, std::string>& environment,
                                     std::string_view label);

    constexpr Case value() const { return value_; }
    friend constexpr bool operator==(HelperLaunchSource, HelperLaunchSource) = default;

private:
    Case value_;
};

} // namespace kestrio

template <> struct std::hash<kestrio::HelperLaunchSource> {
    std::size_t operator()(kestrio::HelperLaunchSource source) const noexcept {
        return std::hash<std::uint8_t>{}(source.value());
    }
};
