#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrio {

/// The keyboard-event services the paste keystroke is built from: an event source, keyboard
/// events, their modifier flags, and posting. Sources and events are released by dropping them.
class HelperKeyEvents {
public:
    using Source = std::shared_ptr<void>;
    using Event = std::shared_ptr<void>;

    /// The state identifier of the HID system's event source.
    static constexpr int hidSystemState = 1;
    /// The HID event tap.
    static constexpr int hidEventTap = 0;
    /// The virtual key code of the V key.
    static constexpr std::uint16_t vKey = 9;
    /// The Command modifier flag.
    static constexpr std::uint64_t commandFlag = 0x00100000;

    virtual ~HelperKeyEvents() = default;

    /// A source, or none; an absent source is passed on as it is.
    virtual Source createSource(int stateID) = 0;
    /// A key-down or key-up event, or none on failure.
    virtual Event createKeyboardEvent(const Source& source, std::uint16_t keyCode,
                                      bool keyDown) = 0;
    /// Replaces the event's modifier flags.
    virtual void setFlags(const Event& event, std::uint64_t flags) = 0;
    virtual void post(int tap, const Event& event) = 0;
    /// No event of `source` starts going out after `until`: a key-down that could not be posted
    /// by then (its services busy or being reached again) is dropped, so that a chord is typed
    /// in time or not at all. A key-up whose key-down went out still follows. Told by the paste
    /// before it posts; services whose posting never waits need not act on it.
    virtual void postNoLaterThan(const Source& source,
                                 std::chrono::steady_clock::time_point until) {
        (void)source;
        (void)until;
    }
    /// Whether every event posted from `source` so far went out to the session, as far as the
    /// services can tell (a connection that broke, or could not be had in time, lost it). Asked
    /// by the paste after it has posted, while it still holds the source.
    virtual bool delivered(const Source& source) {
        (void)source;
        return true;
    }
};

} // namespace kestrio
