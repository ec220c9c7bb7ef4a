#pragma once

#include <cstdint>
#include <variant>

namespace kestrio {

/// How the helper gets into the user's session on Linux, as setup's texts speak of it.
enum class HelperSessionAccess : std::uint8_t {
    desktopGrant,    // the desktop's RemoteDesktop portal, which keeps a grant (GNOME, KDE Plasma)
    grantNotKept,    // a RemoteDesktop portal too old to keep a grant
    virtualKeyboard, // the compositor's virtual keyboard (sway and other wlroots compositors)
    x11,             // XTest on the X display
    none,            // no way in: no virtual keyboard and no portal answers (weston), no display
    unknown,         // the display or compositor did not answer when asked
};

/// The system the dialogs are written for: macOS with its own settings and records, or Linux,
/// where what the user meets depends on the session's way in.
struct HelperTextPlatform {
    struct MacOS {
        friend bool operator==(const MacOS&, const MacOS&) = default;
    };
    struct Linux {
        HelperSessionAccess access = HelperSessionAccess::unknown;
        friend bool operator==(const Linux&, const Linux&) = default;
    };

    std::variant<MacOS, Linux> value;

    static HelperTextPlatform macOS() { return {MacOS{}}; }
    static HelperTextPlatform onLinux(HelperSessionAccess access) { return {Linux{access}}; }

    template <class T> const T* as() const { return std::get_if<T>(&value); }

    friend bool operator==(const HelperTextPlatform&, const HelperTextPlatform&) = default;
};

} // namespace kestrio
