#pragma once

#include "HelperInputWay.h"
#include "Linux/SessionInput.h"

#include <chrono>
#include <memory>

namespace kestrio {

/// Key events on a Wayland compositor that offers the virtual keyboard protocol (wlroots
/// compositors such as sway, also Hyprland, river, labwc, Wayfire). The keyboard carries the
/// helper's own keymap (one key Control, one key "v"), so the chord is Control+v on every user
/// layout, and the modifier state it sends is Control alone, whatever the user holds on other
/// keyboards.
///
/// The compositor connection and the keyboard are kept across calls and made again when they
/// break. Trusted means the compositor answers now and offers the protocol. No call waits on the
/// compositor longer than the bound.
class VirtualKeyboardInputWay final : public HelperInputWay {
public:
    /// Asks the compositor that WAYLAND_DISPLAY names, within the bound: absent (no variable, or
    /// nothing listens there), silent (no answer in time), or answering, with this way in when
    /// the compositor offers the protocol and let the keyboard be made, else with the keys of its
    /// seat's keymap (SeatPasteKeys) for the way in that takes its place.
    static CompositorProbe open(std::chrono::milliseconds bound = std::chrono::milliseconds(500));

    ~VirtualKeyboardInputWay() override;
    VirtualKeyboardInputWay(const VirtualKeyboardInputWay&) = delete;
    VirtualKeyboardInputWay& operator=(const VirtualKeyboardInputWay&) = delete;

    Source createSource(int stateID) override;
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool keyDown) override;
    void setFlags(const Event& event, std::uint64_t flags) override;
    void post(int tap, const Event& event) override;
    bool isTrusted() override;
    void requestTrust() override {}
    bool delivered(const Source& source) override;
    void postNoLaterThan(const Source& source,
                         std::chrono::steady_clock::time_point until) override;

    struct State;

private:
    explicit VirtualKeyboardInputWay(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace kestrio
