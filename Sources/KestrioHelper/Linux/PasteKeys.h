#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrio {

/// The keys that type the paste chord in the keymap of the user's keyboard, as evdev key codes
/// (the keymap's key codes minus 8): a key that sets Control, and the key that produces "v";
/// for the other chords a key that sets Shift and the key that produces Insert (0 where the keymap
/// has none).
struct PasteKeys {
    std::uint32_t control = 0;
    std::uint32_t v = 0;
    std::uint32_t shift = 0;
    std::uint32_t insert = 0;

    bool operator==(const PasteKeys&) const = default;
};

/// Where the keys of the user's keymap come from, asked at each keystroke: the answer is at hand
/// (no call waits on a compositor), and follows the keyboard in use as the user switches.
class PasteKeySource {
public:
    virtual ~PasteKeySource() = default;
    /// The keys; none when no keymap can be had.
    virtual std::optional<PasteKeys> keys() const = 0;
    /// Whether the compositor the keymap comes from has handled everything asked of it before
    /// now, by a round trip that ends by `deadline`; none where there is no compositor to ask.
    virtual std::optional<bool>
    compositorAnswers(std::chrono::steady_clock::time_point deadline) const {
        (void)deadline;
        return std::nullopt;
    }
};

} // namespace kestrio
