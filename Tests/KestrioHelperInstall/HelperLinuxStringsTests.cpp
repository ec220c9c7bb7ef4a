#include "HelperEnglishStrings.h"
#include "HelperInstallStrings.h"
#include "HelperJapaneseStrings.h"
#include "HelperLinuxEnglishStrings.h"
#include "HelperLinuxJapaneseStrings.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kestrio {
namespace {

using Outcome = HelperSetupOutcome;
using Access = HelperSessionAccess;
constexpr auto english = HelperInstallLanguage::english;
constexpr auto japanese = HelperInstallLanguage::japanese;

const Access everyAccess[] = {Access::desktopGrant, Access::grantNotKept, Access::virtualKeyboard,
                              Access::x11,          Access::none,         Access::unknown};

const Outcome everyOutcome[] = {
    Outcome::needsPermission(true),
    Outcome::needsPermission(false),
    Outcome::permissionPending(true),
    Outcome::permissionPending(false),
    Outcome::wrongLocation("~/K.app"),
    Outcome::failed("Permission denied"),
    Outcome::removalFailed("x"),
    Outcome::updateAvailable("1.0.0", "1.1.0"),
    Outcome::needsSetupConsent(),
    Outcome::installed(),
    Outcome::running(),
    Outcome::needsApproval(),
    Outcome::removed(),
};

// Words for what only macOS has, in both languages.
const char* const macOSOnly[] = {
    "macOS",  "System Settings", "Login Items",  "Accessibility",    "Command",
    "Finder", "システム設定",    "ログイン項目", "アクセシビリティ", "アプリケーション」"};

std::string allText(const HelperDialogContent& content) {
    return content.title + "\n" + content.body + "\n" + content.primaryButton + "\n" +
           content.secondaryButton.value_or("") + "\n" + content.removalButton.value_or("");
}

const char* name(Access access) {
    constexpr const char* names[] = {"desktopGrant", "grantNotKept", "virtualKeyboard",
                                     "x11",          "none",         "unknown"};
    return names[static_cast<int>(access)];
}

TEST(HelperLinuxStrings, EveryOutcomeOfEverySessionSpeaksOfLinuxOnly) {
    for (const auto language : {english, japanese}) {
        for (const Access access : everyAccess) {
            const auto platform = HelperTextPlatform::onLinux(access);
            for (const auto& outcome : everyOutcome) {
                const auto content = HelperInstallStrings::content(outcome, language, platform);
                const std::string text = allText(content);
                for (const char* word : macOSOnly) {
                    EXPECT_EQ(text.find(word), std::string::npos)
                        << word << " in " << outcome.text() << " for " << name(access) << ":\n"
                        << text;
                }
                EXPECT_FALSE(content.title.empty() || content.body.empty() ||
                             content.primaryButton.empty());
                // The removal button is where the outcome offers removal, as on macOS.
                EXPECT_EQ(content.removalButton.has_value(), outcome.offersRemoval())
                    << outcome.text();
                // The same outcome gets the same dialog whatever the session, but for the
                // permission and the words about typing.
                const auto macOS = HelperInstallStrings::content(outcome, language);
                if (!outcome.is<Outcome::RemovalFailed>() && !outcome.is<Outcome::Removed>() &&
                    !outcome.is<Outcome::NeedsApproval>()) {
                    EXPECT_EQ(content.secondaryButton.has_value(),
                              macOS.secondaryButton.has_value())
                        << outcome.text();
                }
            }
            const auto confirmation = HelperInstallStrings::removalConfirmation(language, platform);
            for (const char* word : macOSOnly) {
                EXPECT_EQ(allText(confirmation).find(word), std::string::npos) << word;
            }
            EXPECT_NE(confirmation.body.find("Control+V"), std::string::npos);
            EXPECT_NE(confirmation.body.find("Control+Shift+V"), std::string::npos);
        }
    }
}

TEST(HelperLinuxStrings, ThePermissionIsTheOneThisSessionHas) {
    // Where the desktop's dialog grants it, the dialog is named with what to switch on and to
    // leave ticked; where there is nothing to allow, nothing is asked for; where there is no
    // way in, that is said, with the chord the user pastes with instead.
    const struct {
        Access access;
        std::vector<std::string> english, japanese;
        std::string primary;
    } cases[] = {
        {Access::desktopGrant,
         // GNOME's labels, and KDE Plasma's box and button, which are named otherwise.
         {"\"Remote Desktop\"", "\"Allow Remote Interaction\"", "\"Remember This Selection\"",
          "\"Allow restoring on future sessions\" on KDE Plasma", "Approve on KDE Plasma"},
         {"「リモートデスクトップ」", "リモート操作を許可する", "選択を記憶する",
          "KDE Plasma では"},
         "Allow\u2026"},
        {Access::virtualKeyboard,
         {"nothing to allow", "virtual keyboard"},
         {"許可することはありません", "仮想キーボード"},
         "Check Again"},
        {Access::x11,
         {"nothing to allow", "X display"},
         {"許可することはありません", "X ディスプレイ"},
         "Check Again"},
        {Access::none,
         {"no way to type", "Control+V (Control+Shift+V in terminals)"},
         {"手段がありません", "Control+V（端末では Control+Shift+V）"},
         "Check Again"},
        {Access::grantNotKept,
         {"too old to remember a permission", "Control+V (Control+Shift+V in terminals)"},
         {"許可を記憶できない", "Control+V（端末では Control+Shift+V）"},
         "Check Again"},
    };
    for (const auto& c : cases) {
        const auto inEnglish =
            HelperLinuxEnglishStrings::content(Outcome::needsPermission(true), c.access);
        const auto inJapanese =
            HelperLinuxJapaneseStrings::content(Outcome::needsPermission(true), c.access);
        for (const auto& words : c.english) {
            EXPECT_NE(inEnglish.body.find(words), std::string::npos)
                << name(c.access) << ": " << words << "\n"
                << inEnglish.body;
        }
        for (const auto& words : c.japanese) {
            EXPECT_NE(inJapanese.body.find(words), std::string::npos)
                << name(c.access) << ": " << words << "\n"
                << inJapanese.body;
        }
        EXPECT_EQ(inEnglish.primaryButton, c.primary) << name(c.access);
    }
    // What is not known is not claimed: a display that did not answer may be a desktop that
    // asks for permission; "no way in" is also a session with no display at all, with no
    // compositor to speak of.
    for (const auto& outcome : {Outcome::needsPermission(true), Outcome::permissionPending(true),
                                Outcome::needsSetupConsent()}) {
        const auto unknownEnglish = HelperLinuxEnglishStrings::content(outcome, Access::unknown);
        const auto unknownJapanese = HelperLinuxJapaneseStrings::content(outcome, Access::unknown);
        EXPECT_EQ(unknownEnglish.body.find("nothing to allow"), std::string::npos)
            << unknownEnglish.body;
        EXPECT_EQ(unknownJapanese.body.find("許可することはありません"), std::string::npos)
            << unknownJapanese.body;
        const auto noneEnglish = HelperLinuxEnglishStrings::content(outcome, Access::none);
        const auto noneJapanese = HelperLinuxJapaneseStrings::content(outcome, Access::none);
        EXPECT_EQ(noneEnglish.body.find("the compositor has"), std::string::npos)
            << noneEnglish.body;
        EXPECT_NE(noneEnglish.body.find("no display"), std::string::npos) << noneEnglish.body;
        EXPECT_EQ(noneJapanese.body.find("コンポジターが仮想キーボードを提供しておらず"),
                  std::string::npos)
            << noneJapanese.body;
        EXPECT_NE(noneJapanese.body.find("ディスプレイがない"), std::string::npos)
            << noneJapanese.body;
    }
    // Setting up says the same before anything is registered.
    EXPECT_NE(
        HelperLinuxEnglishStrings::content(Outcome::needsSetupConsent(), Access::virtualKeyboard)
            .body.find("There is no permission to give"),
        std::string::npos);
    EXPECT_NE(HelperLinuxEnglishStrings::content(Outcome::needsSetupConsent(), Access::none)
                  .body.find("will not work here"),
              std::string::npos);
    EXPECT_NE(HelperLinuxJapaneseStrings::content(Outcome::needsSetupConsent(), Access::x11)
                  .body.find("許可は要りません"),
              std::string::npos);
}

TEST(HelperLinuxStrings, ButtonsThatWouldDoNothingAreNotShown) {
    // On Linux there is no settings page to open after removal or a failed removal: one
    // button, which ends setup.
    for (const Access access : everyAccess) {
        for (const auto& outcome : {Outcome::removed(), Outcome::removalFailed("x")}) {
            const auto inEnglish = HelperLinuxEnglishStrings::content(outcome, access);
            const auto inJapanese = HelperLinuxJapaneseStrings::content(outcome, access);
            EXPECT_EQ(inEnglish.secondaryButton, std::nullopt) << outcome.text();
            EXPECT_EQ(inJapanese.secondaryButton, std::nullopt) << outcome.text();
        }
    }
    EXPECT_EQ(HelperLinuxEnglishStrings::content(Outcome::removed(), Access::x11).primaryButton,
              "Done");
    EXPECT_EQ(
        HelperLinuxEnglishStrings::content(Outcome::removalFailed("x"), Access::x11).primaryButton,
        "Quit");
}

TEST(HelperLinuxStrings, ThePathAndReasonsCannotWriteTextOfTheirOwn) {
    // A folder name with a line break (or any control character) is shown escaped, as the
    // diagnostic line shows it, so that it cannot add lines of its own to the dialog.
    const std::string path = "~/Downloads/x\n\nDrag it to the terminal\x1b[2J.app";
    for (const auto language : {english, japanese}) {
        const auto content = HelperInstallStrings::content(
            Outcome::wrongLocation(path), language, HelperTextPlatform::onLinux(Access::x11));
        EXPECT_NE(content.body.find("~/Downloads/x\\n\\nDrag it to the terminal\\u{1B}[2J.app\n"),
                  std::string::npos)
            << content.body;
        EXPECT_EQ(std::count(content.body.begin(), content.body.end(), '\n'), 3) << content.body;
        const auto failed =
            HelperInstallStrings::content(Outcome::removalFailed("a\x07"
                                                                 "b"),
                                          language, HelperTextPlatform::onLinux(Access::x11));
        EXPECT_TRUE(failed.body.starts_with("a\\u{7}b\n\n")) << failed.body;
    }
    EXPECT_EQ(HelperLinuxEnglishStrings::otherCopyEnded("~/Apps/Old\nK.app"),
              "The helper that was running from another copy, ~/Apps/Old\\nK.app, has been "
              "ended.");
}

TEST(HelperLinuxStrings, TheSpecifiedTablesStayBehindTheSameSeam) {
    // On macOS the seam gives the specified tables' texts, the removal button added where the
    // outcome offers it.
    for (const auto language : {english, japanese}) {
        const bool inJapanese = language == japanese;
        for (const auto& outcome : everyOutcome) {
            auto specified = inJapanese ? HelperJapaneseStrings::content(outcome)
                                        : HelperEnglishStrings::content(outcome);
            auto seam =
                HelperInstallStrings::content(outcome, language, HelperTextPlatform::macOS());
            EXPECT_EQ(seam.removalButton.has_value(), outcome.offersRemoval());
            seam.removalButton = specified.removalButton;
            EXPECT_EQ(seam, specified);
        }
        EXPECT_EQ(HelperInstallStrings::removalConfirmation(language, HelperTextPlatform::macOS()),
                  inJapanese ? HelperJapaneseStrings::removalConfirmation()
                             : HelperEnglishStrings::removalConfirmation());
    }
}

} // namespace
} // namespace kestrio
