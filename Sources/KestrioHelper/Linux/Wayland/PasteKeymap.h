#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrio {

/// A complete keymap the paste chord can be typed with, and the keys that type it: a key whose
/// press sets Control (found through the keymap's modifier map, whatever the key is called) and
/// the key that produces "v" at the first level of some layout, with that layout. Key codes are
/// those a virtual keyboard or the RemoteDesktop portal sends (evdev codes: the keymap's minus 8).
///
/// Only a keymap in which every toolkit finds the chord is accepted: besides Control and "v",
/// the key for "v" must lie below the keymap's highest key code, as GTK 3 searches key codes
/// from the lowest up to, but not including, the highest when it matches its key bindings.
struct PasteKeymap {
    /// The keymap in the XKB text format, without a terminating NUL.
    std::string text;
    std::uint32_t controlKey = 0;
    std::uint32_t vKey = 0;
    /// The layout (group) in which `vKey` produces "v".
    std::uint32_t layout = 0;
    /// Control's bit in the keymap's modifier masks.
    std::uint32_t controlMask = 0;
    /// For the chords other than Control+V, where the keymap has them (else 0): a key whose press
    /// sets Shift, Shift's bit in the modifier masks, and a key that produces Insert at its first
    /// level (in the layout of "v" when it has one there).
    std::uint32_t shiftKey = 0;
    std::uint32_t shiftMask = 0;
    std::uint32_t insertKey = 0;

    bool operator==(const PasteKeymap&) const = default;

    /// XKB rule names; empty members take libxkbcommon's defaults.
    struct Names {
        std::string rules = {}, model = {}, layout = {}, variant = {}, options = {};
        bool operator==(const Names&) const = default;
    };

    /// The keymap of a text (as a compositor sends it, with or without its terminating NUL);
    /// none when it does not compile or does not pass the checks above. The text is kept as given.
    static std::optional<PasteKeymap> fromText(std::string_view text);

    /// The keymap compiled from rule names and written out by libxkbcommon; none when it does not
    /// compile or does not pass the checks.
    static std::optional<PasteKeymap> fromNames(const Names& names);

    /// The keymap of a session whose keyboard is not known yet: compiled from the session's
    /// names, else (they do not compile or do not pass) from the layout `us`.
    static std::optional<PasteKeymap> fallback(const Names& session);

    /// `fallback` for the names in XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT and _OPTIONS
    /// (libxkbcommon's defaults where unset). Compiled once per process.
    static std::optional<PasteKeymap> fallback();
};

} // namespace kestrio
