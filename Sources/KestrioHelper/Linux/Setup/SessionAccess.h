#pragma once

#include "HelperTextPlatform.h"
#include "Linux/SessionInput.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrio {

/// What setup tells the user of the session's way in. It comes from the way in the helper itself
/// chooses (the session's SessionInput: the compositor's virtual keyboard, the RemoteDesktop
/// portal, XTest, or none), and for the portal from the one question that decides what the user
/// meets: whether a portal answers, and whether its interface can keep a grant.
class SessionAccess {
public:
    /// The RemoteDesktop portal's interface version; none when no portal answers in time.
    using PortalVersion = std::function<std::optional<std::uint32_t>()>;

    SessionAccess(SessionInput& input, PortalVersion portalVersion)
        : input_(input), portalVersion_(std::move(portalVersion)) {}

    /// The access now: the way in is chosen if it has not been (within its own bound); the
    /// portal is asked once, answered or not.
    HelperSessionAccess now();

    /// The access for a choice of way in; `portalVersion` is asked only for the portal.
    /// `display` is DISPLAY and `waylandDisplay` WAYLAND_DISPLAY (null when unset): XTest without
    /// a display has none to type into, and a choice left open for want of either is no way in.
    static HelperSessionAccess of(SessionInput::Choice choice, const PortalVersion& portalVersion,
                                  const char* display, const char* waylandDisplay = nullptr);

    /// How long the portal's version is waited for: as long as a trust request waits for a
    /// portal the bus is still starting (right after login that takes seconds).
    static constexpr std::chrono::milliseconds portalReach{10000};

    /// Asks the session bus's RemoteDesktop portal for its version within `bound`.
    static PortalVersion askingTheBus(std::chrono::milliseconds bound);

private:
    SessionInput& input_;
    PortalVersion portalVersion_;
    std::mutex mutex_;
    std::optional<std::uint32_t> version_;
    bool portalAsked_ = false;
};

} // namespace kestrio
