/*
 * Runs setup mode as a loop of modal dialogs. The first outcome comes from the flow's entry:
 * either a screen shown as it is, or a registration made at once. Each outcome is written to
 * standard error and shown, and the pressed button goes with fresh facts to
 * HelperInstallFlow::step. The step's effects run in order, and the register and remove effects
 * replace the step's next outcome with their own result. The update feed starts only when setup
 * first finds the helper running. The loop ends with an exit status when a step yields no next
 * outcome.
 */
#include "HelperInstaller.h"

#include "HelperInstallFlow.h"
#include "HelperInstallLocation.h"
#include "HelperInstallStrings.h"
#include "HelperRegistration.h"
#include "HelperVisibleText.h"

#include <chrono>
#include <cstdlib>

namespace kestrio {

using Outcome = HelperSetupOutcome;

namespace {

// Where the bundle is, read afresh: its location class and the path the dialogs show.
struct Whereabouts {
    HelperInstallLocation location;
    std::string displayPath;
};

// The bundle path and home are read anew on every call, and symbolic links are resolved through
// the places service, so each loop pass sees the current location.
Whereabouts whereabouts(HelperSetupServices& services) {
    const std::string bundle = services.system.bundlePath();
    const std::string home = services.system.homeDirectory();
    const auto resolve = [&services](std::string_view path) {
        return services.places.resolvedPath(std::string(path));
    };
    return {HelperInstallLocation::of(bundle, home, resolve),
            HelperInstallLocation::displayPath(bundle, home, resolve)};
}

HelperInstallLanguage language(HelperSetupServices& services) {
    return HelperInstallLanguage::forPreferredLanguages(services.system.preferredLanguages());
}

// When the callback is set, it is asked anew for every dialog; when it is unset, macOS texts are
// used.
HelperTextPlatform platform(HelperSetupServices& services) {
    return services.textPlatform ? services.textPlatform() : HelperTextPlatform::macOS();
}

} // namespace

void HelperInstaller::run(HelperSetupServices& services) {
    // std::exit ends the process without unwinding this stack, so automatic objects in the
    // callers' scopes are not destroyed.
    std::exit(drive(services));
}

int HelperInstaller::drive(HelperSetupServices& services) {
    services.application.becomeAccessoryAndActivate();

    const auto [location, displayPath] = whereabouts(services);
    // Any status other than notRegistered counts as an existing record, including requiresApproval
    // and notFound.
    const bool hasRecord = services.loginItems.status(services.plistName) !=
                           HelperLoginItems::ServiceStatus::notRegistered;

    const HelperEntry entry = HelperInstallFlow::entry(location, displayPath, hasRecord);
    // A screen entry is shown as it is, without registering; any other entry registers first and
    // shows what that produced.
    Outcome current = entry.as<HelperEntry::Screen>() ? entry.as<HelperEntry::Screen>()->outcome
                                                      : registerAndReport(services);

    std::shared_ptr<HelperUpdateFeed> updates;
    // The manifest fetch starts only when the very first outcome is running; no later outcome
    // starts one.
    if (current == Outcome::running()) {
        updates = services.feeds.startFeed();
    }

    // Registering and removing end the running helper whichever copy it came from; the
    // dialog that follows says so when it was another copy's.
    std::optional<std::string> otherCopyEnded = services.loginItems.takeOtherCopyEnded();
    while (true) {
        report(services, current, otherCopyEnded);
        const HelperChoice choice = present(services, current, otherCopyEnded);
        // Facts are gathered after the press, so a permission granted while the dialog was up is
        // counted.
        const HelperFlowFacts now = facts(services, current, updates);
        const HelperStep step = HelperInstallFlow::step(current, choice, now);
        // The effects below may overwrite this; when more than one of them sets it, the last one
        // wins.
        std::optional<Outcome> next = step.next;
        for (HelperEffect effect : step.effects) {
            switch (effect) {
            case HelperEffect::registerHelper:
                next = registerAndReport(services);
                break;
            case HelperEffect::requestPasteAuthorization:
                services.system.requestTrust();
                break;
            case HelperEffect::openAccessibilitySettings:
                if (auto url = services.places.permissionSettingsURL()) {
                    services.workspace.openURL(*url);
                }
                break;
            case HelperEffect::openLoginItems:
                services.loginItems.openSystemSettingsLoginItems();
                break;
            case HelperEffect::revealApplicationsFolder:
                services.workspace.revealFolder(services.places.applicationsFolder());
                break;
            case HelperEffect::openDownloadPage:
                services.workspace.openURL(services.downloadPageURL);
                break;
            case HelperEffect::confirmAndRemove:
                // A declined confirmation keeps the current outcome, so the same dialog comes
                // back.
                next = confirmsRemoval(services)
                           ? HelperRegistration::remove(services.loginItems, services.trash,
                                                        services.plistName,
                                                        services.system.bundlePath())
                           : current;
                // The process's own trust record is forgotten only when removal fully succeeded.
                if (next == Outcome::removed()) {
                    services.system.forgetTrust();
                }
                break;
            }
        }
        // This is taken after the effects, so the next dialog tells of a helper that this round's
        // registering or removing ended.
        otherCopyEnded = services.loginItems.takeOtherCopyEnded();
        if (!next) {
            // With no next outcome, the exit status follows the outcome shown last.
            return exitStatus(current);
        }
        current = std::move(*next);
    }
}

HelperSetupOutcome HelperInstaller::registerAndReport(HelperSetupServices& services) {
    const auto [location, displayPath] = whereabouts(services);
    std::optional<HelperRegistrationResult> registration;
    // Outside a fit location nothing is registered, and firstOutcome receives no registration
    // result.
    if (location.isFitToRegister()) {
        registration =
            HelperRegistration::ensureRegistered(services.loginItems, services.plistName);
    }
    return HelperInstallFlow::firstOutcome(location, displayPath, registration,
                                           services.system.isTrusted());
}

void HelperInstaller::report(HelperSetupServices& services, const HelperSetupOutcome& outcome,
                             const std::optional<std::string>& otherCopyEnded) {
    // For example, when another copy was ended, the line reads: helper setup: <outcome text>:
    // ended the helper of another copy, "<bundle>".
    std::string line = "helper setup: " + outcome.text();
    if (otherCopyEnded) {
        line += ": ended the helper of another copy, \"" +
                HelperVisibleText::quoted(*otherCopyEnded) + "\"";
    }
    // A permission text shown again says why, where the system knows.
    if (outcome.is<Outcome::NeedsPermission>() || outcome.is<Outcome::PermissionPending>()) {
        // whyUntrusted is asked only for the two permission outcomes.
        if (const auto why = services.system.whyUntrusted()) {
            line += ": " + *why;
        }
    }
    services.standardError.write(line + "\n");
}

HelperChoice HelperInstaller::present(HelperSetupServices& services,
                                      const HelperSetupOutcome& outcome,
                                      const std::optional<std::string>& otherCopyEnded) {
    const HelperInstallLanguage shown = language(services);
    const HelperDialogContent content =
        HelperInstallStrings::content(outcome, shown, platform(services));
    // The button list starts empty and is filled below; returnButton 0 makes Return press the
    // primary button.
    HelperAlert alert{content.title, content.body, alertStyle(outcome), {}, 0};
    if (otherCopyEnded) {
        const std::string home = services.system.homeDirectory();
        const auto resolve = [&services](std::string_view path) {
            return services.places.resolvedPath(std::string(path));
        };
        // The ended copy's bundle is shown in the same display form as this bundle's own path.
        alert.body +=
            "\n\n" + HelperInstallStrings::otherCopyEnded(
                         HelperInstallLocation::displayPath(*otherCopyEnded, home, resolve), shown);
    }
    // choices runs parallel to alert.buttons, so a button's index picks its choice even when the
    // secondary button is absent.
    std::vector<HelperChoice> choices;
    alert.buttons.push_back(content.primaryButton);
    choices.push_back(HelperChoice::primary);
    if (content.secondaryButton) {
        alert.buttons.push_back(*content.secondaryButton);
        choices.push_back(HelperChoice::secondary);
    }
    if (content.removalButton) {
        alert.buttons.push_back(*content.removalButton);
        choices.push_back(HelperChoice::removal);
    }
    // For example, with no secondary button, a response of 1001 gives index 1, which is the
    // removal choice. A dismissal, or any response outside the buttons, counts as secondary.
    const long index = services.alerts.runModal(alert) - HelperAlert::firstButtonReturn;
    if (index >= 0 && index < static_cast<long>(choices.size())) {
        return choices[static_cast<std::size_t>(index)];
    }
    return HelperChoice::secondary;
}

HelperFlowFacts HelperInstaller::facts(HelperSetupServices& services,
                                       const HelperSetupOutcome& outcome,
                                       std::shared_ptr<HelperUpdateFeed>& updates) {
    std::optional<std::string> advertised;
    if (outcome == Outcome::running() && updates) {
        // Waits at most 750 ms for the fetch; if it has not finished by then, no advertised
        // version is given.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(750);
        if (updates->finished.wait(deadline)) {
            std::lock_guard guard(updates->lock);
            advertised = updates->latest;
        }
        // The feed is dropped after this one use, so later presses never wait and report no
        // advertised version.
        updates.reset();
    }
    // Trust is asked anew for every press.
    const bool authorized = services.system.isTrusted();
    return {authorized, installedVersion(services), std::move(advertised)};
}

std::string HelperInstaller::installedVersion(HelperSetupServices& services) {
    // Setup falls back to "0.0.0", where the announcement uses "0".
    return services.system.bundleShortVersion().value_or("0.0.0");
}

bool HelperInstaller::confirmsRemoval(HelperSetupServices& services) {
    const HelperDialogContent content =
        HelperInstallStrings::removalConfirmation(language(services), platform(services));
    // Return answers the second, declining button; the confirming one has no key of its own.
    const HelperAlert alert{content.title,
                            content.body,
                            HelperAlert::Style::warning,
                            {content.primaryButton, content.secondaryButton.value_or("")},
                            1};
    // Only the first, confirming button (response 1000) removes; the declining button or a
    // dismissal keeps everything as it was.
    return services.alerts.runModal(alert) == HelperAlert::firstButtonReturn;
}

HelperAlert::Style HelperInstaller::alertStyle(const HelperSetupOutcome& outcome) {
    if (outcome.is<Outcome::WrongLocation>() || outcome.is<Outcome::Failed>() ||
        outcome.is<Outcome::RemovalFailed>() || outcome.is<Outcome::NeedsApproval>()) {
        return HelperAlert::Style::warning;
    }
    return HelperAlert::Style::informational;
}

int HelperInstaller::exitStatus(const HelperSetupOutcome& shownLast) {
    // Only these three outcomes exit with 1; every other outcome, NeedsApproval included, exits
    // with 0 even when shown as a warning.
    return shownLast.is<Outcome::WrongLocation>() || shownLast.is<Outcome::Failed>() ||
                   shownLast.is<Outcome::RemovalFailed>()
               ? 1
               : 0;
}

} // namespace kestrio
