#pragma once

#include "HelperSetupOutcome.h"
#include "HelperSetupServices.h"

#include <string>

namespace kestrio {

/// Registers the helper for on-demand start, and removes it again.
struct HelperRegistration {
    HelperRegistration() = delete;

    /// Registers anew unless the record waits for the user's approval.
    static HelperRegistrationResult ensureRegistered(HelperLoginItems& loginItems,
                                                     const std::string& plistName);

    /// Unregisters, then moves the bundle to the Trash: `removed` or `removalFailed`.
    static HelperSetupOutcome remove(HelperLoginItems& loginItems, HelperTrash& trash,
                                     const std::string& plistName, const std::string& bundlePath);
};

} // namespace kestrio
