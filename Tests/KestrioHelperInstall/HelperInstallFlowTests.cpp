/*
 * Checks the three decisions HelperInstallFlow makes. entry picks either a first screen or an
 * immediate registration from the install location, the app path and a flag. firstOutcome turns
 * the location, an optional registration result and the authorization flag into the first outcome.
 * step maps an outcome, the user's choice and HelperFlowFacts to an optional next outcome and an
 * ordered list of effects. The tables spell out each rule, so a change to any of these decisions
 * shows up as a failing row.
 */
#include "HelperInstallFlow.h"
#include "Support/InstallPrinters.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

using Outcome = HelperSetupOutcome;
using Effect = HelperEffect;
using Result = HelperRegistrationResult;
constexpr auto applications = HelperInstallLocation::applications;
constexpr auto elsewhere = HelperInstallLocation::elsewhere;

// Outside Applications the path is shown whatever the flag is. Inside Applications, true registers
// at once and false asks for consent first.
TEST(HelperInstallFlow, Entry) {
    EXPECT_EQ(HelperInstallFlow::entry(elsewhere, "/tmp/X.app", true),
              HelperEntry::screen(Outcome::wrongLocation("/tmp/X.app")));
    EXPECT_EQ(HelperInstallFlow::entry(elsewhere, "~/X.app", false),
              HelperEntry::screen(Outcome::wrongLocation("~/X.app")));
    EXPECT_EQ(HelperInstallFlow::entry(applications, "/Applications/X.app", true),
              HelperEntry::registerThenReport());
    EXPECT_EQ(HelperInstallFlow::entry(applications, "/Applications/X.app", false),
              HelperEntry::screen(Outcome::needsSetupConsent()));
}

TEST(HelperInstallFlow, FirstOutcome) {
    // Location comes first, so elsewhere gives wrongLocation even after a successful registration.
    // No result at all becomes failed with an empty reason, and requiresApproval wins regardless
    // of authorization. registered(x) gives installed when authorized and x is false, and running
    // when x is true. Without authorization it gives needsPermission(!x), so registered(false)
    // maps to needsPermission(true).
    const struct {
        HelperInstallLocation location;
        std::optional<Result> registration;
        bool authorized;
        Outcome expected;
    } cases[] = {
        {elsewhere, Result::failed("no"), false, Outcome::wrongLocation("/p")},
        {elsewhere, Result::registered(true), true, Outcome::wrongLocation("/p")},
        {applications, std::nullopt, true, Outcome::failed("")},
        {applications, Result::failed("Denied"), true, Outcome::failed("Denied")},
        {applications, Result::requiresApproval(), true, Outcome::needsApproval()},
        {applications, Result::requiresApproval(), false, Outcome::needsApproval()},
        {applications, Result::registered(false), true, Outcome::installed()},
        {applications, Result::registered(false), false, Outcome::needsPermission(true)},
        {applications, Result::registered(true), true, Outcome::running()},
        {applications, Result::registered(true), false, Outcome::needsPermission(false)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperInstallFlow::firstOutcome(c.location, "/p", c.registration, c.authorized),
                  c.expected);
    }
}

TEST(HelperInstallFlow, StepTable) {
    // Only the first field differs between denied and allowed. The version fields matter only when
    // running decides whether to offer an update.
    const HelperFlowFacts denied{false, "1.2.3", std::nullopt};
    const HelperFlowFacts allowed{true, "1.2.3", std::nullopt};
    const auto advertising = [](std::string installed, std::optional<std::string> latest) {
        return HelperFlowFacts{true, std::move(installed), std::move(latest)};
    };
    // end has no next outcome and no effects.
    const HelperStep end{std::nullopt, {}};
    const auto effects = [](std::vector<Effect> list) { return HelperStep{std::nullopt, list}; };
    const std::vector<Outcome> every = {Outcome::needsPermission(true),
                                        Outcome::needsPermission(false),
                                        Outcome::permissionPending(true),
                                        Outcome::permissionPending(false),
                                        Outcome::wrongLocation("/tmp"),
                                        Outcome::failed("x"),
                                        Outcome::removalFailed("x"),
                                        Outcome::updateAvailable("1.0.0", "2.0.0"),
                                        Outcome::needsSetupConsent(),
                                        Outcome::installed(),
                                        Outcome::running(),
                                        Outcome::needsApproval(),
                                        Outcome::removed()};

    // Secondary ends setup and removal asks to confirm, on every outcome.
    for (const Outcome& outcome : every) {
        // The secondary and removal choices ignore which outcome is showing. Removal asks to
        // confirm even when the facts say denied.
        EXPECT_EQ(HelperInstallFlow::step(outcome, HelperChoice::secondary, allowed), end);
        EXPECT_EQ(HelperInstallFlow::step(outcome, HelperChoice::removal, denied),
                  effects({Effect::confirmAndRemove}));
    }

    // needsPermission carries its flag into permissionPending, with the authorization request
    // first and the Accessibility settings second. permissionPending re-reads the authorization
    // fact: when allowed, true leads to installed and false to running; when denied, it stays
    // where it is with no effects. Every other outcome goes nowhere new and at most runs one
    // effect.
    const struct {
        Outcome from;
        HelperFlowFacts facts;
        HelperStep expected;
    } primary[] = {
        {Outcome::needsPermission(true),
         denied,
         {Outcome::permissionPending(true),
          {Effect::requestPasteAuthorization, Effect::openAccessibilitySettings}}},
        {Outcome::needsPermission(false),
         allowed,
         {Outcome::permissionPending(false),
          {Effect::requestPasteAuthorization, Effect::openAccessibilitySettings}}},
        {Outcome::permissionPending(true), allowed, {Outcome::installed(), {}}},
        {Outcome::permissionPending(false), allowed, {Outcome::running(), {}}},
        {Outcome::permissionPending(true), denied, {Outcome::permissionPending(true), {}}},
        {Outcome::permissionPending(false), denied, {Outcome::permissionPending(false), {}}},
        {Outcome::wrongLocation("/tmp"), allowed, effects({Effect::revealApplicationsFolder})},
        {Outcome::failed("x"), allowed, end},
        {Outcome::removalFailed("x"), allowed, effects({Effect::openLoginItems})},
        {Outcome::updateAvailable("1.0.0", "2.0.0"), allowed, effects({Effect::openDownloadPage})},
        {Outcome::needsSetupConsent(), denied, effects({Effect::registerHelper})},
        {Outcome::installed(), allowed, end},
        {Outcome::needsApproval(), allowed, effects({Effect::openLoginItems})},
        {Outcome::removed(), allowed, effects({Effect::openAccessibilitySettings})},
        // Running offers an update only for a parsable, strictly newer advertised version.
        {Outcome::running(), allowed, end},
        {Outcome::running(),
         advertising("1.9.9", "1.10.0"),
         {Outcome::updateAvailable("1.9.9", "1.10.0"), {}}},
        {Outcome::running(),
         advertising("1.2.3", "01.2.4"),
         {Outcome::updateAvailable("1.2.3", "01.2.4"), {}}},
        {Outcome::running(), advertising("2.0.0", "1.9.9"), end},
        {Outcome::running(), advertising("1.2.3", "1.2.3"), end},
        {Outcome::running(), advertising("1.2.3", "1.3"), end},
        {Outcome::running(), advertising("1.2.3", "1.3.0-beta"), end},
        {Outcome::running(), advertising("1.2.3", " 1.3.0"), end},
        {Outcome::running(), advertising("0.0.0x", "1.3.0"), end},
        {Outcome::running(), advertising("1.2.3", ""), end},
    };
    // The running rows compare versions by number, not by text. 1.10.0 beats 1.9.9 even though it
    // sorts lower as text, and 01.2.4 counts as 1.2.4. Two components, a suffix, a leading space,
    // an unparsable installed version or an empty one give no offer.
    for (const auto& c : primary) {
        // Failures are labelled with the starting outcome's text.
        EXPECT_EQ(HelperInstallFlow::step(c.from, HelperChoice::primary, c.facts), c.expected)
            << c.from.text();
    }
}

} // namespace
} // namespace kestrio
