#pragma once

#include "HelperSetupServices.h"

#include <memory>
#include <string>

namespace kestrio {

/// Alerts as Qt dialogs, from a plugin inside the bundle that is loaded only when setup mode
/// has a display to show them on (X11 or Wayland) and the toolkit really starts there; agent
/// mode never loads the toolkit.
class QtAlerts final : public HelperAlerts {
public:
    /// The plugin's alerts, or none when there is no display, the plugin cannot be loaded, or
    /// the toolkit finds no platform it can start (tried first in a child process).
    static std::unique_ptr<QtAlerts> load(const std::string& bundlePath);

    long runModal(const HelperAlert& alert) override;

    /// Whether the toolkit's windows would be seen, from QT_QPA_PLATFORM, WAYLAND_DISPLAY and
    /// DISPLAY (null when unset): a platform is asked for or a display is named, and none of the
    /// platforms asked for (a ";" list, each with ":" options, named in any case as the toolkit
    /// takes them) draws nowhere, as "offscreen" and "minimal" do. Where they would not be seen,
    /// the dialogs are the terminal's.
    static bool windowsWouldBeSeen(const char* platform, const char* waylandDisplay,
                                   const char* display);

private:
    using RunAlert = long (*)(const char*, const char*, int, const char* const*, int, int);
    explicit QtAlerts(RunAlert run) : run_(run) {}
    RunAlert run_;
};

} // namespace kestrio
