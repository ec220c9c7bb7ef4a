#pragma once

#include "HelperSetupOutcome.h"
#include "HelperSetupServices.h"
#include "HelperUpdateFeed.h"

#include <memory>

namespace kestrio {

/// Setup mode: one modal dialog per outcome, the pressed button turned into a choice, the
/// step's effects carried out, and the process ended when no outcome follows.
struct HelperInstaller {
    HelperInstaller() = delete;

    /// Runs setup and ends the process with its exit status; never returns.
    [[noreturn]] static void run(HelperSetupServices& services);

    /// The whole run, returning the exit status instead of ending the process.
    static int drive(HelperSetupServices& services);

    /// Registers when the bundle sits in an Applications folder and describes the result.
    static HelperSetupOutcome registerAndReport(HelperSetupServices& services);

    /// Writes "helper setup: " and the outcome's text form as one line to standard error, and
    /// the bundle of a helper from another copy that was just ended, when there was one.
    static void report(HelperSetupServices& services, const HelperSetupOutcome& outcome,
                       const std::optional<std::string>& otherCopyEnded = std::nullopt);

    /// Shows the outcome's dialog and returns the pressed button. `otherCopyEnded`, when given,
    /// is the bundle of a helper from another copy that was just ended: the dialog says so.
    static HelperChoice present(HelperSetupServices& services, const HelperSetupOutcome& outcome,
                                const std::optional<std::string>& otherCopyEnded = std::nullopt);

    /// The facts after a press; waits for the update feed (at most 0.75 s) only for `running`.
    static HelperFlowFacts facts(HelperSetupServices& services, const HelperSetupOutcome& outcome,
                                 std::shared_ptr<HelperUpdateFeed>& updates);

    /// The bundle's version, or "0.0.0".
    static std::string installedVersion(HelperSetupServices& services);

    /// Shows the removal confirmation; true when the user confirmed.
    static bool confirmsRemoval(HelperSetupServices& services);

    static HelperAlert::Style alertStyle(const HelperSetupOutcome& outcome);
    static int exitStatus(const HelperSetupOutcome& shownLast);

    /// The Accessibility list of the privacy settings, where a system that has that place
    /// sends the user (`HelperPlaces::permissionSettingsURL`).
    static constexpr const char* accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
};

} // namespace kestrio
