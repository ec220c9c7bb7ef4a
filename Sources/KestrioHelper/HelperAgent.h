#pragma once

#include "HelperCapability.h"
#include "HelperExchange.h"
#include "HelperKeyEvents.h"
#include "HelperSystem.h"

namespace kestrio {

/// The agent's two callbacks. They keep no state and may run on several threads at once.
struct HelperAgent {
    HelperAgent() = delete;

    /// Contract 1, the bundle's version (or "0"), `paste` among the capabilities, and `paste`
    /// authorized exactly when the process is trusted right now.
    static HelperAnnouncement currentAnnouncement(HelperSystem& system);

    /// Posts the paste keystroke unless `deadline` comes first; whether the process was trusted
    /// right after posting.
    static bool perform(HelperCapability capability, HelperKeyEvents& events, HelperSystem& system,
                        HelperDeadline deadline = std::nullopt);

    /// The callbacks over the given services, which must outlive every copy.
    static HelperCallbacks callbacks(HelperKeyEvents& events, HelperSystem& system);
};

} // namespace kestrio
