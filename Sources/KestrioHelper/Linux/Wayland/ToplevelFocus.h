#pragma once

#include "PasteChord.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace kestrio {

/// Which toplevel window has the focus, as a compositor's foreign toplevel manager tells its
/// clients (wlroots compositors: sway, Hyprland, labwc, Wayfire): it lists every toplevel with its
/// app ID (for XWayland windows their X11 class) and says which are activated, and keeps
/// saying so as they change. Follows it for as long as it lives; its listeners run on the thread
/// that dispatches the connection's events, and the answer is at hand to any thread.
class ToplevelFocus {
public:
    ToplevelFocus() = default;
    ~ToplevelFocus();
    ToplevelFocus(const ToplevelFocus&) = delete;
    ToplevelFocus& operator=(const ToplevelFocus&) = delete;

    /// Takes the manager (bound at version 1 to 3) and follows its toplevels from now on; call it
    /// on the dispatching thread, as the manager is bound. The manager and every toplevel's
    /// handle are destroyed with this follower.
    void attach(zwlr_foreign_toplevel_manager_v1* manager);

    /// The app ID of the toplevel activated last among those activated now; none without a
    /// manager (or once it finished), while no toplevel is activated, or when the activated one
    /// has no app ID.
    std::optional<FocusedApplication> focused() const;

    /// The events of the manager and its toplevels.
    struct Events;

private:
    // One toplevel: what the compositor said last (`pending`) and what it applied with its last
    // `done` (the state that counts).
    struct Toplevel {
        ToplevelFocus* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        std::string appId, pendingAppId;
        bool activated = false, pendingActivated = false;
        // When it was last activated, in the order of the compositor's events.
        std::uint64_t activatedAt = 0;
    };

    // The toplevel activated last among those activated now.
    const Toplevel* lastActivated() const;
    void applied(Toplevel& toplevel);
    void closed(Toplevel& toplevel);
    void finished();

    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    mutable std::mutex mutex_; // guards the members below
    bool following_ = false;
    std::list<Toplevel> toplevels_;
    std::uint64_t activations_ = 0;
    // The toplevel that has the focus; none while none is activated.
    const Toplevel* focused_ = nullptr;
};

} // namespace kestrio
