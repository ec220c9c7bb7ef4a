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

private:
    using RunAlert = long (*)(const char*, const char*, int, const char* const*, int, int);
    explicit QtAlerts(RunAlert run) : run_(run) {}
    RunAlert run_;
};

} // namespace kestrio
