#pragma once

#include "HelperInputWay.h"
#include "Linux/Ei/EiKeyboard.h"
#include "Linux/SessionInput.h"

#include <chrono>
#include <memory>
#include <string>

namespace kestrio {

/// The ways in that talk to a display or compositor live in modules of the bundle
/// (Contents/Frameworks), loaded when the session's way in is first chosen: the helper maps the
/// X11 or the Wayland libraries only when it uses them, and a start that needs neither maps
/// neither. A module that cannot be loaded counts as a way in that is not there.
struct InputWayModules {
    InputWayModules() = delete;

    /// What the compositor of WAYLAND_DISPLAY offers, asked within the bound; absent without the
    /// variable, before anything is loaded; away when nothing listens where it points.
    static CompositorProbe openCompositor(const std::string& frameworks,
                                          std::chrono::milliseconds bound);

    /// XTest on the display of DISPLAY; none, with nothing loaded, while DISPLAY is unset or empty.
    static std::unique_ptr<HelperInputWay> openXTest(const std::string& frameworks);

    /// Keyboards on the desktop's EIS server, through the module built where libei is found
    /// (loaded at the first one); none where the bundle has no such module.
    static EiKeyboardOpener eiKeyboards(const std::string& frameworks);
};

/// The entries the modules export.
extern "C" {
using KestrioOpenCompositor = void (*)(kestrio::CompositorProbe* probe, long long boundMs);
using KestrioOpenXTest = kestrio::HelperInputWay* (*)();
}

} // namespace kestrio
