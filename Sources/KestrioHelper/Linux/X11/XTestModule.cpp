// The X11 module's entry (Contents/Frameworks/libKestrioHelperX11.so).
#include "Linux/InputWayModules.h"
#include "XTestInputWay.h"

extern "C" __attribute__((visibility("default"))) kestrio::HelperInputWay* kestrio_open_xtest() {
    return new kestrio::XTestInputWay();
}
