#pragma once

#include "HelperKeyEvents.h"
#include "HelperSystem.h"

namespace kestrio {

/// One synthetic paste chord: V with the Command flag alone, down then up.
struct PasteKeystroke {
    PasteKeystroke() = delete;

    /// Posts the chord; true when it was posted, the process is trusted right afterwards and the
    /// events say the chord went out. Nothing is posted when either event cannot be made.
    static bool send(HelperKeyEvents& events, HelperSystem& system);
};

} // namespace kestrio
