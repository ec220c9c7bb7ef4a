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

    /// Checks that the bundle can be moved to the Trash, unregisters, then moves it there:
    /// `removed`, or `removalFailed` with the registration as it was (nothing is changed when
    /// the check fails; a move that fails after it registers the helper again), or `failed`
    /// when that registration cannot be written again.
    static HelperSetupOutcome remove(HelperLoginItems& loginItems, HelperTrash& trash,
                                     const std::string& plistName, const std::string& bundlePath);
};

} // namespace kestrio
