#pragma once

#include "HelperInputWay.h"
#include "Linux/Accessibility/AccessibleFocus.h"
#include "Linux/Ei/EiKeyboard.h"
#include "Linux/PasteKeys.h"
#include "PortalGrantStore.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kestrio {

/// The way in through the desktop's RemoteDesktop portal (GNOME, KDE): the paste chord (Control,
/// then v, or the chord the focused application takes) is posted on a keyboard session that the
/// user granted in the desktop's own dialog. The grant outlives the process as a restore token in a
/// PortalGrantStore.
///
/// - With a PasteKeySource (the compositor's seat tells the user's keymap) the chord goes out as
///   key codes, those that produce Control, Shift, "v" and Insert in the user's keymap, taken
///   once per keystroke; without one, or while it has none, as keysyms (Control_L, Shift_L, v,
///   Insert). A chord whose keys the user's keymap lacks is not typed (not delivered).
/// - The focused application is what the accessibility bus tells of the focused widget
///   (AccessibleFocus): a terminal there, else unknown.
/// - requestTrust() starts a session that persists until revoked; the desktop shows its dialog,
///   and the answer is awaited on the portal thread, never by the caller. A portal the bus is
///   still starting is waited for up to Timing::reach.
/// - Only the user's refusal (response 1), a grant without the keyboard, or the portal's rejection
///   of the token itself (an invalid argument) drops a stored token; any other failure (response
///   2, no answer) leaves it, untrusted until a later start succeeds.
/// - A grant counts once its restore token is stored: a desktop that grants without one (the
///   user left "remember" unticked, or the desktop cannot keep grants) leaves it untrusted, and
///   whyUntrusted() says so.
/// - The first keystroke restores the session from the stored token (no dialog when the desktop
///   honours it). After Timing::idle without keystrokes the session is closed, so that the
///   desktop's sharing indicator goes out; the next keystroke restores it again. Without a
///   stored token nothing is ever asked.
/// - isTrusted() is true while a session is live, or while a token is stored that has not been
///   turned down since and the portal can keep grants (interface version 2 or later; asked once
///   in the background, waited for briefly); it never starts a session.
/// - Every start stores the token it hands out (a new one, or the same one again). A refused
///   restore or a dismissed dialog make it untrusted until a later start succeeds. A closed
///   session, a portal that left the bus or did not answer in time, and a chord the desktop did
///   not take in time withdraw nothing: no desktop refused the grant, and the next keystroke
///   restores the session.
/// - Where the portal hands out a connection to the desktop's EIS server (ConnectToEIS) and an
///   EiKeyboardOpener is given, the chord is typed on that keyboard instead, with the key codes
///   of the keymap the desktop announced for it, and counts only when the desktop answered a
///   ping sent before it (none: nothing is sent) and one sent after it, within the chord's
///   deadline. Without an answer the keyboard is disconnected and the session closed. A
///   connection of which no keyboard comes leaves a session the portal takes no key calls on:
///   it is replaced, once, by one without, and the chords go out as key calls until that session
///   is closed for idleness; so is one whose keymap lacks a key of a chord, once that chord has
///   failed.
/// - Each key call is sent only once the previous one is answered, all within the chord's
///   deadline: Timing::chord from the keystroke's source, or the time postNoLaterThan gives if
///   that is sooner (no key is pressed in the last 100 ms of it, which are left for the desktop's
///   answer); a chord counts as delivered only when all of its calls were answered. A key call that
///   is refused or unanswered gives the session up: every key sent pressed is released and the
///   session closed; nothing more of that chord is sent.
///
/// All bus work is done by one thread of the object's own, with one connection, made when first
/// needed; callers wait for it only within fixed bounds.
class PortalKeyEvents final : public HelperInputWay {
public:
    struct Timing {
        /// Each call on the bus, and the connection to it.
        std::chrono::milliseconds call{1000};
        /// How long a keystroke waits for the restore of the session it needs.
        std::chrono::milliseconds restoreWait{1000};
        /// How long all the key calls of one keystroke may take, from its source.
        std::chrono::milliseconds chord{800};
        /// How long the portal thread waits for the user's answer in the desktop's dialog.
        std::chrono::milliseconds dialog{std::chrono::minutes(5)};
        /// How long a trust request waits for a portal that the bus is starting.
        std::chrono::milliseconds reach{10000};
        /// How long a trust query waits for the portal's interface version.
        std::chrono::milliseconds versionWait{250};
        /// How long a session is kept without keystrokes.
        std::chrono::milliseconds idle{std::chrono::seconds(60)};
    };

    /// A way in whose grant is kept in `stateDirectory`, typing with the keys `keys` gives, or
    /// on the desktop's EIS keyboard where `ei` opens one.
    explicit PortalKeyEvents(std::string stateDirectory,
                             std::shared_ptr<const PasteKeySource> keys = nullptr,
                             EiKeyboardOpener ei = {});
    PortalKeyEvents(std::string stateDirectory, Timing timing,
                    std::shared_ptr<const PasteKeySource> keys = nullptr, EiKeyboardOpener ei = {});
    ~PortalKeyEvents() override;
    PortalKeyEvents(const PortalKeyEvents&) = delete;
    PortalKeyEvents& operator=(const PortalKeyEvents&) = delete;

    /// The way in for this process: the grant in PortalGrantStore::defaultDirectory of the
    /// process environment, typing with the keys `keys` gives; sessions kept 15 minutes without
    /// keystrokes on KDE Plasma (XDG_CURRENT_DESKTOP names KDE), a minute elsewhere.
    static std::unique_ptr<HelperInputWay>
    fromEnvironment(std::shared_ptr<const PasteKeySource> keys = nullptr, EiKeyboardOpener ei = {});

    /// Restores the session when none is live (bounded by Timing::restoreWait), starting a restore
    /// only when none is queued or under way. The source is the chord: its deadline and what
    /// became of its key calls. It holds the session's turn until `delivered` is asked or it is
    /// let go: chords never interleave. None when the turn did not come within Timing::chord.
    Source createSource(int stateID) override;
    /// The chord the source's keystroke types: Control+V (until told), Control+Shift+V or
    /// Shift+Insert.
    void usePasteChord(const Source& source, PasteChord chord) override;
    /// The V key only; none for any other key.
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool keyDown) override;
    void setFlags(const Event& event, std::uint64_t flags) override;
    /// Key down: Control pressed (with the Command flag), then v pressed. Key up: v released,
    /// then Control released, with the keys the source was made with. Sent in this order on the
    /// live session, each call awaited; nothing without one, and nothing once the chord has failed.
    void post(int tap, const Event& event) override;
    /// A key the portal thread would press after `until` is not sent: the chord fails and what
    /// it holds is released.
    void postNoLaterThan(const Source& source,
                         std::chrono::steady_clock::time_point until) override;

    bool isTrusted() override;
    void requestTrust() override;
    /// Whether every key call of the chord went out and was answered, and the compositor of the
    /// keys (when there is one to ask) answers a round trip after them; the chord gives up its
    /// turn.
    bool delivered(const Source& source) override;
    /// Why a grant did not come or does not count, when the way in knows.
    std::optional<std::string> whyUntrusted() override;
    /// A terminal when the accessibility bus says the focused widget is one, within a few
    /// milliseconds; none otherwise.
    std::optional<FocusedApplication> focusedApplication() override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const PasteKeySource> keys_;
    std::unique_ptr<AccessibleFocus> focus_;
};

} // namespace kestrio
