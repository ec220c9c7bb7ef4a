#pragma once

#include "HelperExchange.h"
#include "HelperKeyEvents.h"
#include "HelperSystem.h"

namespace kestrio {

/// One synthetic paste chord: V with the Command flag alone, down then up.
struct PasteKeystroke {
    PasteKeystroke() = delete;

    /// How much of the caller's wait must be left for the chord to start: its answer still has
    /// to travel back before the caller gives up.
    static constexpr std::chrono::milliseconds answerAllowance{50};

    /// Posts the chord; true when it was posted, the process is trusted right afterwards and the
    /// events say the chord went out. Nothing is posted when either event cannot be made, or
    /// when less than `answerAllowance` is left before `deadline` once they are (making them may
    /// take a display round trip), or when the caller has left by then (`HelperCallerWait`).
    /// Once the key-down is out the key-up always follows, so that no key is left pressed.
    static bool send(HelperKeyEvents& events, HelperSystem& system,
                     HelperDeadline deadline = std::nullopt);
};

} // namespace kestrio
