#pragma once

#include "HelperInstallLocation.h"
#include "HelperSetupOutcome.h"

#include <optional>
#include <string_view>

namespace kestrio {

/// The state machine of setup mode, as pure functions of what the driver has read.
struct HelperInstallFlow {
    HelperInstallFlow() = delete;

    /// How setup begins.
    static HelperEntry entry(HelperInstallLocation location, std::string_view displayPath,
                             bool hasRegistrationRecord);

    /// The outcome to show after a registration attempt (none: no attempt was made).
    static HelperSetupOutcome
    firstOutcome(HelperInstallLocation location, std::string_view displayPath,
                 const std::optional<HelperRegistrationResult>& registration,
                 bool isPasteAuthorized);

    /// The transition after `choice` was pressed on the dialog of `from`.
    static HelperStep step(const HelperSetupOutcome& from, HelperChoice choice,
                           const HelperFlowFacts& facts);

private:
    static HelperStep primaryStep(const HelperSetupOutcome& from, const HelperFlowFacts& facts);
};

} // namespace kestrio
