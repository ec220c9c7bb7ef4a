#include "InputWayModules.h"

#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace kestrio {

namespace {

// A symbol of a module of the bundle, loading the module the first time. Modules stay loaded.
void* entry(const std::string& frameworks, const char* module, const char* name) {
    void* handle = dlopen((frameworks + "/" + module).c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

} // namespace

CompositorProbe InputWayModules::openCompositor(const std::string& frameworks,
                                                std::chrono::milliseconds bound) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') {
        return compositor::Absent{};
    }
    static const auto open = reinterpret_cast<KestrioOpenCompositor>(
        entry(frameworks, "libKestrioHelperWayland.so", "kestrio_open_compositor"));
    if (open == nullptr) {
        return compositor::Answering{}; // a Wayland session all the same
    }
    CompositorProbe probe;
    open(&probe, bound.count());
    return probe;
}

std::unique_ptr<HelperInputWay> InputWayModules::openXTest(const std::string& frameworks) {
    // Without a display the X11 module and its libraries stay unloaded: nothing there to reach.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return nullptr;
    }
    static const auto open = reinterpret_cast<KestrioOpenXTest>(
        entry(frameworks, "libKestrioHelperX11.so", "kestrio_open_xtest"));
    return std::unique_ptr<HelperInputWay>(open != nullptr ? open() : nullptr);
}

EiKeyboardOpener InputWayModules::eiKeyboards(const std::string& frameworks) {
    const std::string module = frameworks + "/libKestrioHelperEi.so";
    if (access(module.c_str(), R_OK) != 0) {
        return {}; // built without libei: the portal's key calls
    }
    return [frameworks](int fd, EiKeyboard::Clock::time_point deadline,
                        int stopFd) -> std::unique_ptr<EiKeyboard> {
        static const auto open = reinterpret_cast<KestrioOpenEiKeyboard>(
            entry(frameworks, "libKestrioHelperEi.so", "kestrio_open_ei_keyboard"));
        if (open == nullptr) {
            close(fd);
            return nullptr;
        }
        return std::unique_ptr<EiKeyboard>(
            open(fd,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                     .count(),
                 stopFd));
    };
}

} // namespace kestrio
