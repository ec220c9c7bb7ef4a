#include "PasteKeystroke.h"

#include "HelperCallerWait.h"

namespace kestrio {

bool PasteKeystroke::send(HelperKeyEvents& events, HelperSystem& system, HelperDeadline deadline) {
    using K = HelperKeyEvents;
    auto source = events.createSource(K::hidSystemState);
    auto down = events.createKeyboardEvent(source, K::vKey, true);
    if (!down) {
        return false;
    }
    auto up = events.createKeyboardEvent(source, K::vKey, false);
    if (!up) {
        down.reset();
        return false;
    }
    events.setFlags(down, K::commandFlag);
    events.setFlags(up, K::commandFlag);
    if (!HelperCallerWait::stillWaits()) {
        return false; // its caller left while the chord waited (for its turn, say): nobody wants it
    }
    // Asked after the caller, since asking reads the bus and may wait for it.
    if (deadline && std::chrono::steady_clock::now() + answerAllowance >= *deadline) {
        return false; // the caller has given up, or will have before it hears of the paste
    }
    if (deadline) {
        events.postNoLaterThan(source, *deadline - answerAllowance);
    }
    events.post(K::hidEventTap, down);
    events.post(K::hidEventTap, up);
    // The chord went out (asked first: the way in confirms it by the deadline, and gives it up
    // past it), and trusted: a chord lost on the way is no paste the session got.
    const bool trusted = events.delivered(source) && system.isTrusted();
    up.reset();
    down.reset();
    source.reset();
    return trusted;
}

} // namespace kestrio
