#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrio {

/// A strict three-part version number: exactly three groups of one to nine ASCII digits
/// separated by single dots. Ordered by major, then minor, then patch, as numbers.
struct HelperVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    /// The version `text` spells, or none when it is not exactly such a version.
    static std::optional<HelperVersion> parse(std::string_view text);

    /// The components joined by ".", without leading zeros.
    std::string text() const;

    friend auto operator<=>(const HelperVersion&, const HelperVersion&) = default;
};

/// Whether an advertised version is worth offering over the installed one.
struct HelperUpdateCheck {
    HelperUpdateCheck() = delete;

    /// True exactly when both texts are versions and the installed one orders strictly before
    /// the advertised one.
    static bool isWorthOffering(std::string_view advertised, std::string_view installed);
};

} // namespace kestrio
