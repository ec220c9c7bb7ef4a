/*
 * Builds the English macOS text of each setup dialog from a HelperSetupOutcome, as plain
 * HelperDialogContent values. content tests the outcome's cases one after another and returns the
 * first match, so the order of the tests decides which text wins. HelperInstallStrings::content
 * picks this table for English outside Linux and adds the removal button afterwards.
 * removalConfirmation supplies the separate dialog shown before removal.
 */
#include "HelperEnglishStrings.h"

namespace kestrio {

using Outcome = HelperSetupOutcome;

// This label appears in two places: HelperInstallStrings uses it for the button, where it gets an
// ellipsis, and the Running text below quotes it without one.
const char* const HelperEnglishStrings::removalButton = "Remove Helper";

// None of these entries sets a removal button. HelperInstallStrings::content adds one afterwards
// when outcome.offersRemoval() holds, so a new outcome needs no change here for that.
HelperDialogContent HelperEnglishStrings::content(const HelperSetupOutcome& outcome) {
    if (outcome.is<Outcome::NeedsPermission>()) {
        return {"Kestrio Helper needs permission",
                "It handles automatic pasting for Kestrio: entries you choose go straight into "
                "the app you are typing in.\n\nAllowing it under Accessibility is what makes that "
                "work.",
                "Allow\u2026", "Later", std::nullopt};
    }
    if (outcome.is<Outcome::PermissionPending>()) {
        return {"Turn on Kestrio Helper in System Settings",
                "Under Accessibility, switch on Kestrio Helper.", "Check Permission", "Close",
                std::nullopt};
    }
    // This case and the others read through as<> because their text includes payload strings. The
    // path is shown as given, which is the display form that HelperInstallFlow::entry and
    // firstOutcome pass in.
    if (const auto* o = outcome.as<Outcome::WrongLocation>()) {
        return {"Move Kestrio Helper to Applications",
                "It is running from:\n" + o->path +
                    "\n\nMove it to the Applications folder, then open it again.",
                "Show Applications Folder", "Quit", std::nullopt};
    }
    // HelperInstallFlow::firstOutcome passes an empty reason when no registration was attempted,
    // so the message can end right after its colon and line break.
    if (const auto* o = outcome.as<Outcome::Failed>()) {
        return {"Kestrio Helper could not be set up",
                "macOS refused the registration:\n" + o->reason, "Quit", std::nullopt,
                std::nullopt};
    }
    // The reason comes first and the recovery steps follow, because the removal button could not
    // do the job. The primary label matches the openLoginItems effect that HelperInstallFlow gives
    // RemovalFailed.
    if (const auto* o = outcome.as<Outcome::RemovalFailed>()) {
        return {"Kestrio Helper could not be removed",
                o->reason + "\n\nSwitch Kestrio Helper off under the background items in Login "
                            "Items in System Settings, then drag the app to the Trash.",
                "Open Login Items", "Quit", std::nullopt};
    }
    // Both versions are shown as the strings in the payload, with no formatting. In
    // HelperInstallFlow they come from the installed version and the advertised version.
    if (const auto* o = outcome.as<Outcome::UpdateAvailable>()) {
        return {"A newer Kestrio Helper is available",
                "Installed: " + o->installed + "\nAvailable: " + o->latest, "Open Download Page",
                "Later", std::nullopt};
    }
    // This is the only dialog shown before anything is registered. Its primary button leads to the
    // registerHelper effect in HelperInstallFlow.
    if (outcome.is<Outcome::NeedsSetupConsent>()) {
        return {"Set up Kestrio Helper",
                "Two things happen next.\n\nThe helper is registered with macOS, so Kestrio can "
                "reach it. It is listed as a background item under Login Items in System "
                "Settings. Nothing stays running: macOS starts the helper only when something is "
                "pasted.\n\nThen it asks for the Accessibility permission, which is what lets it "
                "send Command-V to the app you are typing in. macOS shows its own dialog for "
                "that.",
                "Set Up", "Quit", std::nullopt};
    }
    if (outcome.is<Outcome::Installed>()) {
        return {"Kestrio Helper is ready",
                "Automatic pasting is available. Entries you choose go straight into the app you "
                "are typing in.\n\nYou never need to open this again.",
                "Done", std::nullopt, std::nullopt};
    }
    // The std::string on the first piece is needed because the text is joined with the const char*
    // removalButton. Without it, the + would try to add two pointers.
    if (outcome.is<Outcome::Running>()) {
        return {"Kestrio Helper is working",
                std::string("Accessibility: allowed\nAutomatic pasting is available.\n\nTo remove "
                            "it, press the ") +
                    removalButton +
                    " button. Dragging it to the Trash leaves the registration behind, and "
                    "Kestrio's calls keep failing.",
                "Done", std::nullopt, std::nullopt};
    }
    if (outcome.is<Outcome::NeedsApproval>()) {
        return {"Kestrio Helper is switched off",
                "Turn it on under Login Items in System Settings, in the list of background "
                "items.",
                "Open Login Items", "Later", std::nullopt};
    }
    // Any outcome not matched above falls through to here, so this text serves Removed and also
    // any case added later without its own test. Its primary button matches the
    // openAccessibilitySettings effect that HelperInstallFlow gives Removed.
    return {"Kestrio Helper has been removed",
            "The registration is gone and the app is in the Trash.\n\nIts Accessibility "
            "permission, and a switched-off row under Login Items, are left behind. Both are "
            "macOS's own records, and this app cannot remove them.",
            "Open Accessibility Settings", "Done", std::nullopt};
}

// This confirmation does not depend on the outcome; the same text is shown whichever dialog the
// removal button was pressed on.
HelperDialogContent HelperEnglishStrings::removalConfirmation() {
    return {"Remove Kestrio Helper?",
            "Automatic pasting will stop working. Entries you choose will be copied to the "
            "clipboard, and you will paste them with Command-V.",
            "Remove", "Cancel", std::nullopt};
}

} // namespace kestrio
