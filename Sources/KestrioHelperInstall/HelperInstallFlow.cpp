/*
 * Holds setup mode's decisions as static functions with no I/O: each takes what the driver read
 * and returns the next screen, outcome or effects. entry picks how setup begins, and firstOutcome
 * turns a registration attempt into the first outcome. step maps a button press on an outcome's
 * dialog to a HelperStep, an optional next outcome and an ordered list of effects. The driver runs
 * the effects; HelperFlowFacts brings back fresh facts such as authorization.
 */
#include "HelperInstallFlow.h"

#include "HelperVersion.h"

namespace kestrio {

using Outcome = HelperSetupOutcome;
using Effect = HelperEffect;

HelperEntry HelperInstallFlow::entry(HelperInstallLocation location, std::string_view displayPath,
                                     bool hasRegistrationRecord) {
    // A wrong location wins over everything else: even an existing registration record is not
    // acted on from outside the Applications folders.
    if (location == HelperInstallLocation::elsewhere) {
        return HelperEntry::screen(Outcome::wrongLocation(std::string(displayPath)));
    }
    // An existing record skips the consent screen and registers again straight away. The result
    // then goes through firstOutcome.
    if (hasRegistrationRecord) {
        return HelperEntry::registerThenReport();
    }
    return HelperEntry::screen(Outcome::needsSetupConsent());
}

HelperSetupOutcome
HelperInstallFlow::firstOutcome(HelperInstallLocation location, std::string_view displayPath,
                                const std::optional<HelperRegistrationResult>& registration,
                                bool isPasteAuthorized) {
    if (location == HelperInstallLocation::elsewhere) {
        return Outcome::wrongLocation(std::string(displayPath));
    }
    // No attempt counts as a failure with an empty reason.
    if (!registration) {
        return Outcome::failed("");
    }
    if (const auto* failed = registration->as<HelperRegistrationResult::Failed>()) {
        return Outcome::failed(failed->reason);
    }
    if (registration->as<HelperRegistrationResult::RequiresApproval>()) {
        return Outcome::needsApproval();
    }
    // Failed and RequiresApproval have been ruled out, so the result is read as Registered here.
    const bool wasAlready =
        registration->as<HelperRegistrationResult::Registered>()->wasAlreadyRegistered;
    // For example, wasAlready true and authorized gives running; wasAlready false and not
    // authorized gives needsPermission(true), which marks a first run.
    if (isPasteAuthorized) {
        return wasAlready ? Outcome::running() : Outcome::installed();
    }
    return Outcome::needsPermission(!wasAlready);
}

HelperStep HelperInstallFlow::step(const HelperSetupOutcome& from, HelperChoice choice,
                                   const HelperFlowFacts& facts) {
    // Only primary depends on the outcome. Secondary yields no outcome and no effects, and removal
    // always asks the driver to confirm and remove.
    switch (choice) {
    case HelperChoice::secondary:
        return {};
    case HelperChoice::removal:
        return {std::nullopt, {Effect::confirmAndRemove}};
    case HelperChoice::primary:
        break;
    }
    return primaryStep(from, facts);
}

HelperStep HelperInstallFlow::primaryStep(const HelperSetupOutcome& from,
                                          const HelperFlowFacts& facts) {
    // firstRun is carried into PermissionPending so that the check later ends on installed for a
    // new setup and on running otherwise. Both effects are listed, in order.
    if (const auto* needs = from.as<Outcome::NeedsPermission>()) {
        return {Outcome::permissionPending(needs->firstRun),
                {Effect::requestPasteAuthorization, Effect::openAccessibilitySettings}};
    }
    if (const auto* pending = from.as<Outcome::PermissionPending>()) {
        // While permission is still missing, the same outcome is returned, so Check Permission can
        // be pressed again.
        if (!facts.isPasteAuthorized) {
            return {from, {}};
        }
        return {pending->firstRun ? Outcome::installed() : Outcome::running(), {}};
    }
    if (from.is<Outcome::WrongLocation>()) {
        return {std::nullopt, {Effect::revealApplicationsFolder}};
    }
    if (from.is<Outcome::RemovalFailed>() || from.is<Outcome::NeedsApproval>()) {
        return {std::nullopt, {Effect::openLoginItems}};
    }
    if (from.is<Outcome::UpdateAvailable>()) {
        return {std::nullopt, {Effect::openDownloadPage}};
    }
    if (from.is<Outcome::NeedsSetupConsent>()) {
        return {std::nullopt, {Effect::registerHelper}};
    }
    if (from.is<Outcome::Removed>()) {
        return {std::nullopt, {Effect::openAccessibilitySettings}};
    }
    // An update is offered only from Running and only when a version was advertised.
    // isWorthOffering compares it with the installed version first.
    if (from.is<Outcome::Running>() && facts.advertisedVersion &&
        HelperUpdateCheck::isWorthOffering(*facts.advertisedVersion, facts.installedVersion)) {
        return {Outcome::updateAvailable(facts.installedVersion, *facts.advertisedVersion), {}};
    }
    return {}; // failed, installed, and running without a worthwhile update
}

} // namespace kestrio
