#pragma once

#include "HelperSetupOutcome.h"
#include "HelperTextPlatform.h"

#include <string>

namespace kestrio {

/// The English texts of the setup dialogs on Linux: the same outcomes, fields and button roles
/// as the system's own table, told as a Linux session has them. The removal button is never
/// set here; a button that would do nothing on Linux is left out.
struct HelperLinuxEnglishStrings {
    HelperLinuxEnglishStrings() = delete;

    static HelperDialogContent content(const HelperSetupOutcome& outcome,
                                       HelperSessionAccess access);
    static HelperDialogContent removalConfirmation();

    /// The paragraph added to a dialog when a helper running from another copy was ended;
    /// `path` is that copy's display path.
    static std::string otherCopyEnded(const std::string& path);
};

} // namespace kestrio
