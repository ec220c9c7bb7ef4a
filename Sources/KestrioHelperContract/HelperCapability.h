#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestrio {

/// Something the helper can do for Kestrio. Each capability has a fixed name, its raw value,
/// which is how it travels on the wire.
class HelperCapability {
public:
    enum Case : std::uint8_t {
        /// Post the paste keystroke into the application in front.
        paste,
    };

    constexpr HelperCapability(Case value) : value_(value) {}

    /// The capability whose raw value is exactly `rawValue` (whole string, case-sensitive).
    static std::optional<HelperCapability> fromRawValue(std::string_view rawValue);

    /// Every capability, in declaration order.
    static constexpr std::array<Case, 1> allCases{paste};

    std::string_view rawValue() const;
    constexpr Case value() const { return value_; }

    friend constexpr bool operator==(HelperCapability, HelperCapability) = default;

private:
    Case value_;
};

} // namespace kestrio

template <> struct std::hash<kestrio::HelperCapability> {
    std::size_t operator()(kestrio::HelperCapability capability) const noexcept {
        return std::hash<std::uint8_t>{}(capability.value());
    }
};

namespace kestrio {

using HelperCapabilitySet = std::unordered_set<HelperCapability>;

/// How the helper describes itself in answer to `hello`.
struct HelperAnnouncement {
    /// The contract number of this version of the protocol.
    static constexpr std::int64_t currentContract = 1;

    std::int64_t contract = 0;
    std::string version;
    HelperCapabilitySet capabilities;
    HelperCapabilitySet authorized;

    /// Whether the sender is permitted to perform `capability` right now. Only `authorized`
    /// decides; what the sender is able to do in principle does not matter here.
    bool isUsable(HelperCapability capability) const { return authorized.contains(capability); }

    friend bool operator==(const HelperAnnouncement&, const HelperAnnouncement&) = default;
};

} // namespace kestrio
