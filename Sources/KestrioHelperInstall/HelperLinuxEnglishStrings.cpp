/*
 * Builds the English dialog texts for a Linux session from two inputs: the setup outcome, and how
 * the session lets the helper type. content tests the outcome's cases in a fixed order. For the
 * two permission cases it hands off to needsPermission or permissionPending, which branch again on
 * access. UpdateAvailable and Installed reuse the general English table. whyNot, consent and
 * typing turn an access value into a sentence or status line. Paths and error reasons pass through
 * HelperVisibleText before they go into a body.
 */
#include "HelperLinuxEnglishStrings.h"

#include "HelperEnglishStrings.h"
#include "HelperVisibleText.h"

namespace kestrio {

namespace {

using Outcome = HelperSetupOutcome;
using Access = HelperSessionAccess;

// The paste shortcut, worded once so that every dialog names it the same way.
const std::string chord = "Control+V (Control+Shift+V in terminals)";

// Built from chord during dynamic initialization. Within one file, initialization runs in
// definition order, so chord must stay defined above this line.
const std::string clipboard =
    "Entries you choose are copied to the clipboard instead; paste them with " + chord + ".";

// Why the helper cannot type, where there is nothing the user could grant.
std::string whyNot(Access access) {
    // Returns a clause with no final period, and each caller adds its own ".". For example,
    // virtualKeyboard gives "the compositor did not answer in time". desktopGrant and unknown
    // break out of the switch and share the generic display text below.
    switch (access) {
    case Access::grantNotKept:
        return "this desktop's remote desktop service is too old to remember a permission, so it "
               "would have to ask you at every paste";
    case Access::none:
        return "this session offers it no way to type into other apps: there is no display "
               "it can reach, or a compositor with neither a virtual keyboard for them nor a "
               "remote desktop service that answers (weston, for one)";
    case Access::virtualKeyboard:
        return "the compositor did not answer in time";
    case Access::x11:
        return "the X display did not answer, or it lacks the XTEST extension";
    case Access::desktopGrant:
    case Access::unknown:
        break;
    }
    return "the display did not answer in time";
}

// Where typing is out of reach for good, rather than for a moment.
bool noWayIn(Access access) {
    // Only these two access values are permanent; the others can still change, so their dialogs
    // suggest checking again rather than giving up.
    return access == Access::grantNotKept || access == Access::none;
}

// GNOME's dialog has the switch, off at first; KDE Plasma's names its box and button otherwise.
const char* const dialogSteps =
    "switch on \"Allow Remote Interaction\" where it is shown (GNOME; it starts off), leave "
    "\"Remember This Selection\" ticked (\"Allow restoring on future sessions\" on KDE Plasma), "
    "and choose Share (Approve on KDE Plasma)";

// Has three branches. desktopGrant gets the Allow… dialog. grantNotKept and none get "cannot paste
// here". virtualKeyboard, x11 and unknown fall through to "cannot type right now".
HelperDialogContent needsPermission(Access access) {
    if (access == Access::desktopGrant) {
        return {"Kestrio Helper needs permission",
                "It handles automatic pasting for Kestrio: entries you choose go straight into "
                "the app you are typing in.\n\nAllow\u2026 opens the desktop's \"Remote Desktop\" "
                "dialog: " +
                    std::string(dialogSteps) + ".",
                "Allow\u2026", "Later", std::nullopt};
    }
    if (noWayIn(access)) {
        return {"Kestrio Helper cannot paste here",
                "It handles automatic pasting for Kestrio, but " + whyNot(access) + ".\n\n" +
                    clipboard +
                    " Automatic pasting works on GNOME, KDE Plasma, sway and other wlroots "
                    "compositors, and X11.",
                "Check Again", "Later", std::nullopt};
    }
    // Where the display did not answer, what the session asks for is not known either.
    std::string how;
    // how stays empty for unknown. The two filled prefixes end in "But " so that the shared
    // sentence continues in lower case.
    if (access == Access::virtualKeyboard) {
        how = "There is nothing to allow on this session: the compositor offers the helper its "
              "virtual keyboard. But ";
    } else if (access == Access::x11) {
        how = "There is nothing to allow on this session: on X11 the helper types through the X "
              "display. But ";
    }
    // The capital is chosen by whether how is empty. For unknown the body starts "It cannot type
    // right now: the display did not answer in time."; for x11 it reads "…through the X display.
    // But it cannot type right now: …".
    return {"Kestrio Helper cannot type right now",
            how + (how.empty() ? "It" : "it") + " cannot type right now: " + whyNot(access) +
                ".\n\nCheck again in a moment.",
            "Check Again", "Later", std::nullopt};
}

// desktopGrant repeats the dialog steps and offers Check Permission. Every other access reports
// the last check's reason and falls back to the clipboard sentence.
HelperDialogContent permissionPending(Access access) {
    if (access == Access::desktopGrant) {
        return {"Allow Kestrio Helper in the desktop's dialog",
                "In the \"Remote Desktop\" dialog, " + std::string(dialogSteps) +
                    ". A permission the desktop does not remember does not count.\n\nThen press "
                    "Check Permission.",
                "Check Permission", "Close", std::nullopt};
    }
    // Shown before anything is checked again (this dialog's own button checks): it says what
    // the last check found, not that it still holds.
    return {"Kestrio Helper could not type",
            "When it was last checked, it could not type: " + whyNot(access) +
                ". Check Again checks once more.\n\n" + clipboard,
            "Check Again", "Close", std::nullopt};
}

// The access-specific paragraph appended to the setup-consent body. unknown leaves the switch and
// says the check happens after registering.
std::string consent(Access access) {
    switch (access) {
    case Access::desktopGrant:
        return "Then it asks for permission to type, which is what lets it send " + chord +
               " to the app you are typing in. The desktop shows its own \"Remote Desktop\" "
               "dialog for that.";
    case Access::virtualKeyboard:
        return "There is no permission to give: the compositor lets the helper send " + chord +
               " to the app you are typing in.";
    case Access::x11:
        return "There is no permission to give: on X11 the helper sends " + chord +
               " to the app you are typing in through the X display.";
    case Access::grantNotKept:
    case Access::none:
        return "Automatic pasting will not work here, though: " + whyNot(access) + ". " + clipboard;
    case Access::unknown:
        break;
    }
    return "Whether it can type here is checked once it is registered: the display did not "
           "answer just now.";
}

// The first line of the Running body. default covers grantNotKept, none and unknown, which all
// read "Typing: allowed".
std::string typing(Access access) {
    switch (access) {
    case Access::desktopGrant:
        return "Remote interaction: allowed";
    case Access::virtualKeyboard:
        return "Typing: through the compositor's virtual keyboard";
    case Access::x11:
        return "Typing: through the X display";
    default:
        return "Typing: allowed";
    }
}

} // namespace

// Each case is tested in turn and returns at once. Only Removed gets past every test and reaches
// the text at the end.
HelperDialogContent HelperLinuxEnglishStrings::content(const HelperSetupOutcome& outcome,
                                                       HelperSessionAccess access) {
    if (outcome.is<Outcome::NeedsPermission>()) {
        return needsPermission(access);
    }
    if (outcome.is<Outcome::PermissionPending>()) {
        return permissionPending(access);
    }
    if (const auto* o = outcome.as<Outcome::WrongLocation>()) {
        // The path is shown as the diagnostic line writes it: a folder name cannot break the
        // text or add lines of its own.
        return {"Move Kestrio Helper to Applications",
                "It is running from:\n" + HelperVisibleText::quoted(o->path) +
                    "\n\nMove it to the Applications folder of your home (~/Applications) or to "
                    "/Applications, then open it again.",
                "Show Applications Folder", "Quit", std::nullopt};
    }
    // reason may be empty; it is passed through HelperVisibleText::lines like any other text.
    if (const auto* o = outcome.as<Outcome::Failed>()) {
        return {"Kestrio Helper could not be set up",
                "Its registration with the session bus could not be written:\n" +
                    HelperVisibleText::lines(o->reason),
                "Quit", std::nullopt, std::nullopt};
    }
    if (const auto* o = outcome.as<Outcome::RemovalFailed>()) {
        return {"Kestrio Helper could not be removed",
                HelperVisibleText::lines(o->reason) +
                    "\n\nNothing was changed: the helper is still registered and works as "
                    "before. Once the cause above is put right, open the helper again to remove "
                    "it.",
                "Quit", std::nullopt, std::nullopt};
    }
    // Uses the same text as the general English table; no Linux-specific wording is needed here.
    if (outcome.is<Outcome::UpdateAvailable>()) {
        return HelperEnglishStrings::content(outcome);
    }
    if (outcome.is<Outcome::NeedsSetupConsent>()) {
        return {"Set up Kestrio Helper",
                "The helper is registered with the session bus, so Kestrio can reach it. Nothing "
                "stays running: the bus starts the helper only when something is pasted.\n\n" +
                    consent(access),
                "Set Up", "Quit", std::nullopt};
    }
    if (outcome.is<Outcome::Installed>()) {
        return HelperEnglishStrings::content(outcome);
    }
    // The label comes from the general table's removalButton, so the name in the body matches the
    // button that the dialog shows.
    if (outcome.is<Outcome::Running>()) {
        return {"Kestrio Helper is working",
                typing(access) + "\nAutomatic pasting is available.\n\nTo remove it, press the " +
                    HelperEnglishStrings::removalButton +
                    " button. Moving it to the trash by hand leaves the registration behind, and "
                    "Kestrio's calls keep failing.",
                "Done", std::nullopt, std::nullopt};
    }
    if (outcome.is<Outcome::NeedsApproval>()) {
        return {"Kestrio Helper is not switched on",
                "The session bus does not start it yet. Open the helper again to register it.",
                "Close", std::nullopt, std::nullopt};
    }
    // Reached only for Removed. The default sentence holds unless the access value involved a
    // desktop grant.
    std::string left = "Nothing else is left behind.";
    // grantNotKept is included along with desktopGrant. Both involve the desktop's remote-desktop
    // permission, so a stored grant may have existed and been deleted.
    if (access == Access::desktopGrant || access == Access::grantNotKept) {
        left = "Its stored remote-interaction permission, if it had one, was deleted too. The "
               "desktop keeps a record of that permission of its own, in the \"remote-desktop\" "
               "table of its permission store (flatpak/db/remote-desktop in your data folder: "
               "~/.local/share, unless XDG_DATA_HOME names another); "
               "without the deleted one it lets nothing in.";
    }
    return {"Kestrio Helper has been removed",
            "The registration is gone and the app is in the trash.\n\n" + left, "Done",
            std::nullopt, std::nullopt};
}

// Confirmation dialog shown before removing: Remove is primary and Cancel is secondary. The body
// reuses chord for the clipboard fallback.
HelperDialogContent HelperLinuxEnglishStrings::removalConfirmation() {
    return {"Remove Kestrio Helper?",
            "Automatic pasting will stop working. Entries you choose will be copied to the "
            "clipboard, and you will paste them with " +
                chord + ".",
            "Remove", "Cancel", std::nullopt};
}

// A sentence with no line breaks; path is quoted through HelperVisibleText before it is inserted.
std::string HelperLinuxEnglishStrings::otherCopyEnded(const std::string& path) {
    return "The helper that was running from another copy, " + HelperVisibleText::quoted(path) +
           ", has been ended.";
}

} // namespace kestrio
