#pragma once

#include "HelperSetupOutcome.h"

namespace kestrio {

/// The Japanese texts of the setup dialogs. The removal button is never set here.
struct HelperJapaneseStrings {
    HelperJapaneseStrings() = delete;

    static HelperDialogContent content(const HelperSetupOutcome& outcome);
    static HelperDialogContent removalConfirmation();

    /// The removal label without ellipsis.
    static const char* const removalButton;
};

} // namespace kestrio
