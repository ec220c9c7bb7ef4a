#pragma once

#include "HelperInputWay.h"
#include "Linux/SessionInput.h"

#include <chrono>
#include <memory>

namespace kestrio {

/// Key events on a Wayland compositor that offers the virtual keyboard protocol (wlroots
/// compositors such as sway, also Hyprland, river, labwc, Wayfire). The keyboard carries the
/// user's keymap (else one compiled from the session's layout names), the chord is typed with
/// that keymap's keys, and the modifier state it sends is the chord's alone, whatever the user
/// holds on other keyboards.
///
/// The compositor connection and the keyboard are kept across calls and made again when they
/// break. Trusted means the compositor answers now and offers the protocol. No call waits on the
/// compositor longer than the bound.
class VirtualKeyboardInputWay final : public HelperInputWay {
public:
    /// Asks the compositor that WAYLAND_DISPLAY names, within the bound: absent (no variable),
    /// away (nothing listens there), silent (no answer in time), or answering, with this way in
    /// when the compositor offers the protocol and let the keyboard be made, else with the keys of
    /// its seat's keymap (SeatPasteKeys) for the way in that takes its place.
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
    /// The app ID of the activated toplevel, where the compositor lists toplevels (the foreign
    /// toplevel manager of wlroots compositors), as followed on the kept connection; none
    /// elsewhere, or while no toplevel with an app ID is activated.
    std::optional<FocusedApplication> focusedApplication() override;
    /// Control+V, Control+Shift+V or Shift+Insert, with the keys of the keymap the chord is typed
    /// with; a keymap without a key the chord needs types nothing (the paste is not delivered).
    void usePasteChord(const Source& source, PasteChord chord) override;
    /// Why the last chord could not be typed with the keymap at hand (no Shift or Insert key,
    /// say); none once one could.
    std::optional<std::string> whyUntrusted() override;

    struct State;

private:
    explicit VirtualKeyboardInputWay(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace kestrio
