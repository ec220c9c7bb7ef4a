#include "HelperRegistration.h"

namespace kestrio {

using ServiceStatus = HelperLoginItems::ServiceStatus;

HelperRegistrationResult HelperRegistration::ensureRegistered(HelperLoginItems& loginItems,
                                                              const std::string& plistName) {
    const ServiceStatus before = loginItems.status(plistName);
    if (before == ServiceStatus::requiresApproval) {
        return HelperRegistrationResult::requiresApproval();
    }
    (void)loginItems.unregisterAgent(plistName); // fails when nothing was registered: fine
    if (auto error = loginItems.registerAgent(plistName)) {
        return HelperRegistrationResult::failed(std::move(*error));
    }
    if (loginItems.status(plistName) == ServiceStatus::requiresApproval) {
        return HelperRegistrationResult::requiresApproval();
    }
    return HelperRegistrationResult::registered(before == ServiceStatus::enabled);
}

HelperSetupOutcome HelperRegistration::remove(HelperLoginItems& loginItems, HelperTrash& trash,
                                              const std::string& plistName,
                                              const std::string& bundlePath) {
    // All or nothing: a bundle that cannot go to the Trash keeps its registration.
    if (auto error = trash.checkItem(bundlePath)) {
        return HelperSetupOutcome::removalFailed(std::move(*error));
    }
    if (auto error = loginItems.unregisterAgent(plistName)) {
        return HelperSetupOutcome::removalFailed(std::move(*error));
    }
    if (auto error = trash.trashItem(bundlePath)) {
        // The move failed after all: the registration is put back, so the helper stays as it
        // was, only its running process ended (the next call starts it again).
        if (auto lost = loginItems.registerAgent(plistName)) {
            // Not even that: the helper is left unregistered, and said to be so rather than
            // unchanged.
            return HelperSetupOutcome::failed(*error + "; " + *lost);
        }
        return HelperSetupOutcome::removalFailed(std::move(*error));
    }
    return HelperSetupOutcome::removed();
}

} // namespace kestrio
