/*
 * Answers the helper's two requests: an announcement built afresh on each call, with `paste`
 * authorized only while the system reports the process as trusted, and a perform that sends the
 * paste keystroke whatever capability is asked for.
 */
#include "HelperAgent.h"

#include "PasteKeystroke.h"

namespace kestrio {

HelperAnnouncement HelperAgent::currentAnnouncement(HelperSystem& system) {
    HelperAnnouncement announcement;
    announcement.contract = HelperAnnouncement::currentContract;
    // A bundle with no string short version announces "0".
    announcement.version = system.bundleShortVersion().value_or("0");
    announcement.capabilities = {HelperCapability::paste};
    if (system.isTrusted()) {
        announcement.authorized = {HelperCapability::paste};
    }
    return announcement;
}

bool HelperAgent::perform(HelperCapability, HelperKeyEvents& events, HelperSystem& system,
                          HelperDeadline deadline) {
    // Paste is the only capability.
    return PasteKeystroke::send(events, system, deadline);
}

HelperCallbacks HelperAgent::callbacks(HelperKeyEvents& events, HelperSystem& system) {
    return {[&system] { return currentAnnouncement(system); },
            [&events, &system](HelperCapability capability, HelperDeadline deadline) {
                return perform(capability, events, system, deadline);
            }};
}

} // namespace kestrio
