#pragma once

#include "HelperInputWay.h"

#include <chrono>
#include <memory>

namespace kestrio {

/// Key events on X11 through the XTEST extension, over one display connection kept across calls
/// and made again when it breaks. Every paste learns the active layout and the held modifiers
/// afresh and types the chord it is told: "v" is the key that produces "v" in the active group,
/// else in another group of the keyboard, which is then locked for the chord and restored after
/// it (a keyboard without "v" types no chord with it: never a key that makes another letter);
/// Insert, Control and Shift are found likewise. The Command flag becomes the chord's modifiers;
/// modifiers the user still holds are released for the chord and pressed again after it, so the
/// application sees the chord's alone.
///
/// The focused application is the window manager's active window, asked in each paste's batch
/// with the class of the window the last paste found: a paste asks for a class apart only when
/// the focus moved to another window.
///
/// Trusted means the display answers now and has XTEST. No call waits on the display longer than
/// the bound: a display that does not answer in time makes the call untrusted (or the paste
/// unposted), and the connection is made again in the background, so the way in answers again as
/// soon as the display does.
class XTestInputWay final : public HelperInputWay {
public:
    /// `display` is an X display name; empty means the DISPLAY variable.
    explicit XTestInputWay(std::string display = {},
                           std::chrono::milliseconds bound = std::chrono::milliseconds(500));
    ~XTestInputWay() override;
    XTestInputWay(const XTestInputWay&) = delete;
    XTestInputWay& operator=(const XTestInputWay&) = delete;

    Source createSource(int stateID) override;
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool keyDown) override;
    void setFlags(const Event& event, std::uint64_t flags) override;
    void post(int tap, const Event& event) override;
    bool isTrusted() override;
    void requestTrust() override {}
    bool delivered(const Source& source) override;
    /// The application of the window manager's active window (`_NET_ACTIVE_WINDOW`), else of the
    /// input focus's window or the nearest above it, as the last source found it.
    std::optional<FocusedApplication> focusedApplication() override;
    void usePasteChord(const Source& source, PasteChord chord) override;

    struct Display;

private:
    std::shared_ptr<Display> display_;
};

} // namespace kestrio
