#include "SessionAccess.h"

#include "Portal/RemoteDesktopPortal.h"

#include <cstdlib>

namespace kestrio {

HelperSessionAccess SessionAccess::of(SessionInput::Choice choice,
                                      const PortalVersion& portalVersion, const char* display,
                                      const char* waylandDisplay) {
    using Choice = SessionInput::Choice;
    const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    switch (choice) {
    case Choice::virtualKeyboard:
        return HelperSessionAccess::virtualKeyboard;
    case Choice::xtest:
        return set(display) ? HelperSessionAccess::x11 : HelperSessionAccess::none;
    case Choice::none:
        return HelperSessionAccess::none;
    case Choice::portal:
        break;
    case Choice::undecided:
        // Left open for a session with neither a display nor a compositor (asked again at the
        // next call, should one come), which today has no way in.
        return set(display) || set(waylandDisplay) ? HelperSessionAccess::unknown
                                                   : HelperSessionAccess::none;
    }
    // A Wayland compositor without a virtual keyboard: the portal is the only way in, where
    // one answers (weston's sessions have none).
    const auto version = portalVersion ? portalVersion() : std::nullopt;
    if (!version) {
        return HelperSessionAccess::none;
    }
    return *version >= RemoteDesktopPortal::persistentVersion ? HelperSessionAccess::desktopGrant
                                                              : HelperSessionAccess::grantNotKept;
}

HelperSessionAccess SessionAccess::now() {
    input_.isTrusted(); // makes the choice when it has not been made
    std::lock_guard lock(mutex_);
    return of(
        input_.choice(),
        [this]() -> std::optional<std::uint32_t> {
            // Asked once: its bound already covers a portal the bus is still starting, and one
            // that did not answer in it is not waited for again at every dialog.
            if (!portalAsked_ && portalVersion_) {
                version_ = portalVersion_();
                portalAsked_ = true;
            }
            return version_;
        },
        std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
}

SessionAccess::PortalVersion SessionAccess::askingTheBus(std::chrono::milliseconds bound) {
    return [bound]() -> std::optional<std::uint32_t> {
        const auto portal = RemoteDesktopPortal::connect(bound, -1, {});
        if (!portal) {
            return std::nullopt;
        }
        return portal->version(RemoteDesktopPortal::Clock::now() + bound);
    };
}

} // namespace kestrio
