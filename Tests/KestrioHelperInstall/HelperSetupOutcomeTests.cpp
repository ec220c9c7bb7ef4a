#include "HelperSetupOutcome.h"
#include "Support/InstallPrinters.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

using Outcome = HelperSetupOutcome;

TEST(HelperSetupOutcome, RemovalOfferAndTextForm) {
    const struct {
        Outcome outcome;
        bool offersRemoval;
        std::string text;
    } cases[] = {
        {Outcome::needsPermission(true), false, "needsPermission(firstRun: true)"},
        {Outcome::needsPermission(false), true, "needsPermission(firstRun: false)"},
        {Outcome::permissionPending(true), false, "permissionPending(firstRun: true)"},
        {Outcome::permissionPending(false), true, "permissionPending(firstRun: false)"},
        {Outcome::wrongLocation("~/Downloads/Kestrio Helper.app"), false,
         R"(wrongLocation(path: "~/Downloads/Kestrio Helper.app"))"},
        {Outcome::failed(""), false, R"(failed(reason: ""))"},
        {Outcome::removalFailed("say \"no\"\\"), false, R"(removalFailed(reason: "say \"no\"\\"))"},
        {Outcome::failed("line\nbreak\ttab\r\x01\x7f\u0085 é"), false,
         R"(failed(reason: "line\nbreak\ttab\r\u{1}\u{7F}\u{85} é"))"},
        // A folder name that would retitle and clear a terminal, and bytes that are not UTF-8:
        // the line stays printable UTF-8.
        {Outcome::wrongLocation("/tmp/x\x1b]0;TITLE\a\x1b[2J\u009b1m.app"), false,
         R"(wrongLocation(path: "/tmp/x\u{1B}]0;TITLE\u{7}\u{1B}[2J\u{9B}1m.app"))"},
        {Outcome::wrongLocation("/tmp/\xff\xc3(\xe2\x82.app\xc2"), false,
         R"(wrongLocation(path: "/tmp/\x{FF}\x{C3}(\x{E2}\x{82}.app\x{C2}"))"},
        {Outcome::updateAvailable("1.2.0", "1.3.0"), false,
         R"(updateAvailable(installed: "1.2.0", latest: "1.3.0"))"},
        {Outcome::needsSetupConsent(), false, "needsSetupConsent"},
        {Outcome::installed(), false, "installed"},
        {Outcome::running(), true, "running"},
        {Outcome::needsApproval(), true, "needsApproval"},
        {Outcome::removed(), false, "removed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.outcome.offersRemoval(), c.offersRemoval) << c.text;
        EXPECT_EQ(c.outcome.text(), c.text);
    }
}

// Outcomes differ when their cases differ, even with the same payload. HelperStep compares its
// effect list in order, so the same two effects reversed are unequal. A missing outcome is unequal
// to running.
TEST(HelperSetupOutcome, ValuesCompareByCaseAndPayload) {
    EXPECT_NE(Outcome::failed("x"), Outcome::removalFailed("x"));
    EXPECT_NE(Outcome::needsPermission(true), Outcome::permissionPending(true));
    EXPECT_EQ(Outcome::updateAvailable("1.0.0", "2.0.0"),
              Outcome::updateAvailable("1.0.0", "2.0.0"));

    const HelperStep forward{Outcome::running(),
                             {HelperEffect::openLoginItems, HelperEffect::registerHelper}};
    const HelperStep backward{Outcome::running(),
                              {HelperEffect::registerHelper, HelperEffect::openLoginItems}};
    EXPECT_NE(forward, backward);
    EXPECT_NE((HelperStep{std::nullopt, {}}), (HelperStep{Outcome::running(), {}}));

    // In HelperFlowFacts, std::nullopt and an empty string are different values.
    EXPECT_NE((HelperFlowFacts{true, "1.0.0", std::nullopt}), (HelperFlowFacts{true, "1.0.0", ""}));
    EXPECT_NE(HelperRegistrationResult::registered(true),
              HelperRegistrationResult::registered(false));
    EXPECT_NE(HelperEntry::registerThenReport(), HelperEntry::screen(Outcome::running()));
}

} // namespace
} // namespace kestrio
