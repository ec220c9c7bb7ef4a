#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrio {

/// The published update manifest: a JSON object whose "version" string names the newest helper.
struct HelperUpdateManifest {
    /// The advertised version exactly as the manifest spells it.
    std::string version;

    /// The manifest in `data`, or none unless it is a JSON object whose "version" member is a
    /// string that parses as a `HelperVersion`. Never throws.
    static std::optional<HelperUpdateManifest> decode(std::span<const std::uint8_t> data) noexcept;

    friend bool operator==(const HelperUpdateManifest&, const HelperUpdateManifest&) = default;
};

} // namespace kestrio
