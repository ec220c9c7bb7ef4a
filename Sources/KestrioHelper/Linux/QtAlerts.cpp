#include "QtAlerts.h"

#include <cstdlib>
#include <dlfcn.h>
#include <vector>
#include <xcb/xcb.h>

namespace kestrio {

namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether the toolkit will find somewhere to show its dialogs; it aborts the process when it
// cannot, so an X display is tried first.
bool hasDisplay() {
    if (isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY")) {
        return true;
    }
    if (!isSet("DISPLAY")) {
        return false;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

} // namespace

std::unique_ptr<QtAlerts> QtAlerts::load(const std::string& bundlePath) {
    if (!hasDisplay()) {
        return nullptr;
    }
    const std::string plugin = bundlePath + "/Contents/Frameworks/libKestrioHelperQtAlerts.so";
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    auto run = reinterpret_cast<RunAlert>(dlsym(handle, "kestrio_run_alert"));
    if (run == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<QtAlerts>(new QtAlerts(run)); // the plugin stays loaded for the run
}

long QtAlerts::runModal(const HelperAlert& alert) {
    std::vector<const char*> buttons;
    for (const auto& button : alert.buttons) {
        buttons.push_back(button.c_str());
    }
    return run_(alert.title.c_str(), alert.body.c_str(), static_cast<int>(alert.style),
                buttons.data(), static_cast<int>(buttons.size()),
                static_cast<int>(alert.returnButton));
}

} // namespace kestrio
