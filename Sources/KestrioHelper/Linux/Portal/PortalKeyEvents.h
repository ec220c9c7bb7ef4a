#pragma once

#include "HelperInputWay.h"
#include "PortalGrantStore.h"

#include <chrono>
#include <memory>
#include <string>

namespace kestrio {

/// The way in through the desktop's RemoteDesktop portal (GNOME, KDE): the paste chord is posted
/// as keysyms (Control_L, then v) on a keyboard session that the user granted in the desktop's
/// own dialog. The grant outlives the process as a restore token in a PortalGrantStore.
///
/// - requestTrust() starts a session that persists until revoked; the desktop shows its dialog,
///   and the answer is awaited on the portal thread, never by the caller.
/// - The first keystroke restores the session from the stored token (no dialog when the desktop
///   honours it); the session is then kept for the life of the object. Without a stored token
///   nothing is ever asked.
/// - isTrusted() is true while a session is live, or while a token is stored that has not been
///   turned down since; it never talks to the portal.
/// - Every start replaces the stored token with the new one at once. A refused restore, a
///   dismissed dialog, a closed session or a portal that left the bus make it untrusted until
///   a later start succeeds.
///
/// All bus work is done by one thread of the object's own, with one connection, made when first
/// needed; callers wait for it only within fixed bounds.
class PortalKeyEvents final : public HelperInputWay {
public:
    struct Timing {
        /// Each call on the bus, and the connection to it.
        std::chrono::milliseconds call{2000};
        /// How long a keystroke waits for the restore of the session it needs.
        std::chrono::milliseconds restoreWait{2500};
        /// How long the portal thread waits for the user's answer in the desktop's dialog.
        std::chrono::milliseconds dialog{std::chrono::minutes(5)};
    };

    /// A way in whose grant is kept in `stateDirectory`.
    explicit PortalKeyEvents(std::string stateDirectory);
    PortalKeyEvents(std::string stateDirectory, Timing timing);
    ~PortalKeyEvents() override;
    PortalKeyEvents(const PortalKeyEvents&) = delete;
    PortalKeyEvents& operator=(const PortalKeyEvents&) = delete;

    /// The way in for this process: the grant in PortalGrantStore::defaultDirectory of the
    /// process environment.
    static std::unique_ptr<HelperInputWay> fromEnvironment();

    /// Restores the session when none is live (bounded by Timing::restoreWait). The source
    /// carries nothing; keystrokes are posted whether or not a session came.
    Source createSource(int stateID) override;
    /// The V key only; none for any other key.
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool keyDown) override;
    void setFlags(const Event& event, std::uint64_t flags) override;
    /// Key down: Control_L pressed (with the Command flag), then v pressed. Key up: v released,
    /// then Control_L released. Sent in this order on the live session; nothing without one.
    void post(int tap, const Event& event) override;

    bool isTrusted() override;
    void requestTrust() override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace kestrio
