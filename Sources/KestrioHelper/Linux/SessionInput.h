#pragma once

#include "HelperInputWay.h"
#include "Linux/BoundedMutex.h"
#include "Linux/PasteKeys.h"
#include "PasteChordTable.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

namespace kestrio {

/// What asking the session's Wayland compositor found.
namespace compositor {
/// Not a Wayland session: WAYLAND_DISPLAY is unset or empty.
struct Absent {};
/// WAYLAND_DISPLAY names a socket where nothing listens (yet: the compositor may be starting or
/// restarting, or the variable is left over from another session); the session is asked again.
struct Away {};
/// A compositor listens but did not answer in time; the session is asked again later.
struct Silent {};
/// A compositor that answers, with its virtual keyboard way in when it offers one (else none),
/// and else the keys of the user's keymap as its seat tells them (none where it cannot).
struct Answering {
    std::unique_ptr<HelperInputWay> virtualKeyboard;
    std::shared_ptr<const PasteKeySource> keys = {};
};
} // namespace compositor
using CompositorProbe =
    std::variant<compositor::Absent, compositor::Away, compositor::Silent, compositor::Answering>;

/// The session's way in, chosen when first needed and then kept: a Wayland session (a compositor
/// that answers) uses the compositor's virtual keyboard when it offers one, else the RemoteDesktop
/// portal, else nothing (untrusted, nothing posted); a session without a Wayland compositor uses
/// XTest. On a Wayland session XTest is never used: it reaches X11 windows only. A compositor
/// that is silent when asked leaves the choice open, untrusted until it answers. A compositor
/// socket where nothing listens leaves it open too: XTest serves meanwhile (a variable left over
/// from another session on an X11 one), and the compositor is asked again at each call, the way
/// in changing once no chord of XTest's is under way. A session with neither is asked again
/// as well (XTest gives no way in without DISPLAY).
///
/// Each paste types the chord of the application that has the keyboard focus, as the chosen way
/// in tells it: the user's table, then the built-in one (`PasteChordTable::choose`). Where no
/// chord pastes, no keystroke is made at all: the source is none, and the reason is noted for the
/// reply (`HelperDeclineNote`).
class SessionInput final : public HelperInputWay {
public:
    using Factory = std::function<std::unique_ptr<HelperInputWay>()>;
    /// The portal way in, typing with the keys of the compositor's seat when there are any.
    using PortalFactory =
        std::function<std::unique_ptr<HelperInputWay>(std::shared_ptr<const PasteKeySource>)>;

    /// How the candidates are made; an empty factory, or one that gives none, means that way in
    /// is not there.
    struct Ways {
        std::function<CompositorProbe()> compositor;
        PortalFactory portal;
        Factory xtest;
        /// The user's table of chords as it is now (none or empty: the built-in table alone).
        std::function<std::shared_ptr<const PasteChordTable>()> userChords = {};
    };

    enum class Choice { undecided, virtualKeyboard, portal, xtest, none };

    /// Nothing is asked or made until the first call.
    explicit SessionInput(Ways ways,
                          std::chrono::milliseconds bound = std::chrono::milliseconds(500));

    /// The chosen way in's source, told the focused application's chord; none when there is no
    /// way in, or the focused application has no chord.
    Source createSource(int stateID) override;
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool keyDown) override;
    void setFlags(const Event& event, std::uint64_t flags) override;
    void post(int tap, const Event& event) override;
    void postNoLaterThan(const Source& source,
                         std::chrono::steady_clock::time_point until) override;
    /// Trusted when the chosen way in is.
    bool isTrusted() override;
    void requestTrust() override;
    bool delivered(const Source& source) override;
    std::optional<std::string> whyUntrusted() override;
    std::optional<FocusedApplication> focusedApplication() override;

    /// The choice made so far.
    Choice choice() const { return choice_.load(); }

private:
    /// The chosen way in, choosing it if need be; none when there is none (yet). With `chord`, a
    /// chord is to be made on it: when XTest serves while the compositor is away, `*chord` is
    /// set and XTest stays the way in until that chord's source is released.
    HelperInputWay* way(bool* chord = nullptr);
    /// The source of a chord `way(&meanwhile)` counted, released with the count.
    Source counted(Source source, bool meanwhile);

    Ways ways_;
    std::chrono::milliseconds bound_;
    BoundedMutex choosing_;
    // When the choice being made began (steady clock ticks), 0 while none is being made.
    std::atomic<std::chrono::steady_clock::rep> choosingSince_ = 0;
    std::unique_ptr<HelperInputWay> chosen_;
    std::atomic<HelperInputWay*> way_ = nullptr;
    std::atomic<Choice> choice_ = Choice::undecided;
    // XTest while the compositor is away, kept for the process's life once made (guarded by
    // `choosing_`); how many of its chords' sources are alive (counted up under `choosing_`,
    // down wherever a source is released).
    std::unique_ptr<HelperInputWay> meanwhile_;
    std::shared_ptr<std::atomic<int>> meanwhileChords_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace kestrio
