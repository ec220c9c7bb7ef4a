#pragma once

#include "Linux/PasteKeys.h"

#include <chrono>
#include <memory>

namespace kestrio {

/// The keys of the paste chord in the user's keymap, as the session's compositor tells every
/// client on its first seat, for a way in that sends key codes to the desktop (the RemoteDesktop
/// portal). One connection of its own, made once: the seat's keymap is read on its reading thread
/// as the compositor sends it (each keyboard switch), so asking for the keys never waits.
///
/// The keys are those of the user's keymap; while none has come (or none the chord can be typed
/// with), those of PasteKeymap::fallback(), which is the physical V key of a `us` layout where
/// the session's names give no "v"; none when not even that compiles.
class SeatPasteKeys final : public PasteKeySource {
public:
    /// Connects to the compositor WAYLAND_DISPLAY names and binds its first seat; the keymap is
    /// awaited at most until the deadline (what comes later is read all the same). None when no
    /// compositor answers or it lists no seat.
    static std::shared_ptr<const SeatPasteKeys>
    open(std::chrono::steady_clock::time_point deadline);

    ~SeatPasteKeys() override;
    SeatPasteKeys(const SeatPasteKeys&) = delete;
    SeatPasteKeys& operator=(const SeatPasteKeys&) = delete;

    std::optional<PasteKeys> keys() const override;
    /// A round trip on the connection the keymap is read on.
    std::optional<bool>
    compositorAnswers(std::chrono::steady_clock::time_point deadline) const override;

    /// Whether a keymap of the user's has come (else the keys are the fallback's).
    bool hasUserKeymap() const;

    struct Link;

private:
    explicit SeatPasteKeys(std::shared_ptr<Link> link);
    std::shared_ptr<Link> link_;
};

} // namespace kestrio
