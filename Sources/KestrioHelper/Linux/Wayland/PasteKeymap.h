#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrio {

/// The helper's own keymap for a virtual keyboard: one key is Control, one key is "v", so the
/// chord is Control+v whatever layout the user has chosen. Key codes are those a virtual keyboard
/// sends (the keymap's key codes minus 8).
struct PasteKeymap {
    /// The keymap in the XKB text format, as libxkbcommon writes it out.
    std::string text;
    std::uint32_t controlKey = 0;
    std::uint32_t vKey = 0;
    /// The Control modifier's bit in the keymap's modifier masks.
    std::uint32_t controlMask = 0;

    bool operator==(const PasteKeymap&) const = default;

    /// The keymap compiled and written out by libxkbcommon; none if it cannot be.
    static std::optional<PasteKeymap> make();
};

} // namespace kestrio
