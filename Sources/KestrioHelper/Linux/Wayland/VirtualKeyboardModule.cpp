// The Wayland module's entry (Contents/Frameworks/libKestrioHelperWayland.so).
#include "Linux/InputWayModules.h"
#include "VirtualKeyboardInputWay.h"

extern "C" __attribute__((visibility("default"))) void
kestrio_open_compositor(kestrio::CompositorProbe* probe, long long boundMs) {
    *probe = kestrio::VirtualKeyboardInputWay::open(std::chrono::milliseconds(boundMs));
}
