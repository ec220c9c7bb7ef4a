/*
 * Tests the install dialog's choice of language and its texts. The language comes from the first
 * preferred language tag only. HelperInstallStrings::content must reproduce the per-language
 * tables in texts::english and texts::japanese, adding a removal button only where the outcome
 * offers removal. The payloads that outcomes carry, such as reasons, versions and paths, must
 * appear in the body exactly as given.
 */
#include "HelperDialogTexts.h"
#include "HelperEnglishStrings.h"
#include "HelperInstallStrings.h"
#include "HelperJapaneseStrings.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

using Outcome = HelperSetupOutcome;
constexpr auto english = HelperInstallLanguage::english;
constexpr auto japanese = HelperInstallLanguage::japanese;

// Japanese is chosen only when the first tag is "ja" in any letter case, either alone or followed
// by "-" and more subtags. "ja_JP" and "jav" fall back to English, as do an empty list and an
// empty tag. A "ja-JP" after "en-US" is ignored.
TEST(HelperInstallLanguage, OnlyTheFirstPreferredLanguageCounts) {
    const struct {
        std::vector<std::string> languages;
        HelperInstallLanguage expected;
    } cases[] = {
        {{}, english},
        {{"ja"}, japanese},
        {{"JA"}, japanese},
        {{"ja-JP"}, japanese},
        {{"ja-Jpan-JP"}, japanese},
        {{"Ja-jp", "en"}, japanese},
        {{"ja_JP"}, english},
        {{"jav"}, english},
        {{"en-US"}, english},
        {{"en-US", "ja-JP"}, english},
        {{""}, english},
    };
    for (const auto& c : cases) {
        // The message prints "(none)" for an empty list, so front() is never called on an empty
        // vector.
        EXPECT_EQ(HelperInstallLanguage::forPreferredLanguages(c.languages), c.expected)
            << (c.languages.empty() ? "(none)" : c.languages.front());
    }
}

// The per-language string classes must equal the shared tables character for character. The plain
// removal button label here has no trailing ellipsis, unlike the dialog's removal button in the
// next test.
TEST(HelperInstallStrings, EveryTextCharacterForCharacter) {
    for (const auto& c : texts::english()) {
        EXPECT_EQ(HelperEnglishStrings::content(c.outcome), c.expected) << c.name;
    }
    for (const auto& c : texts::japanese()) {
        EXPECT_EQ(HelperJapaneseStrings::content(c.outcome), c.expected) << c.name;
    }
    EXPECT_EQ(HelperInstallStrings::removalConfirmation(english),
              (HelperDialogContent{"Remove Kestrio Helper?",
                                   "Automatic pasting will stop working. Entries you choose will "
                                   "be copied to the clipboard, and you will paste them with "
                                   "Command-V.",
                                   "Remove", "Cancel", std::nullopt}));
    EXPECT_EQ(HelperInstallStrings::removalConfirmation(japanese),
              (HelperDialogContent{"Kestrio Helper を削除しますか？",
                                   "「自動貼り付け」が使えなくなります。選んだ項目はクリップボー"
                                   "ドへコピーされ、Command+V で貼り付けることになります。",
                                   "削除", "キャンセル", std::nullopt}));
    EXPECT_EQ(HelperInstallStrings::removalButton(english), "Remove Helper");
    EXPECT_EQ(HelperInstallStrings::removalButton(japanese), "ヘルパーを削除");
}

// For each table row, content must equal the row's text plus a removal button ending in U+2026,
// and only when the outcome offers removal. needsPermission(true) and needsPermission(false) must
// differ in nothing else.
TEST(HelperInstallStrings, RemovalButtonExactlyWhereRemovalIsOffered) {
    const struct {
        HelperInstallLanguage language;
        const std::vector<texts::TextCase>& table;
        std::string removal;
    } languages[] = {{english, texts::english(), "Remove Helper\u2026"},
                     {japanese, texts::japanese(), "ヘルパーを削除\u2026"}};
    for (const auto& l : languages) {
        for (const auto& c : l.table) {
            // A copy is taken so the shared table stays unchanged from one row to the next.
            HelperDialogContent expected = c.expected;
            if (c.outcome.offersRemoval()) {
                expected.removalButton = l.removal;
            }
            EXPECT_EQ(HelperInstallStrings::content(c.outcome, l.language), expected) << c.name;
        }
        // firstRun only decides the removal button.
        HelperDialogContent first =
            HelperInstallStrings::content(Outcome::needsPermission(true), l.language);
        HelperDialogContent later =
            HelperInstallStrings::content(Outcome::needsPermission(false), l.language);
        EXPECT_EQ(later.removalButton, l.removal);
        // The button is cleared so the remaining fields can be compared as a whole against the
        // first-run dialog.
        later.removalButton.reset();
        EXPECT_EQ(first, later);
        EXPECT_EQ(HelperInstallStrings::content(Outcome::permissionPending(false), l.language)
                      .removalButton,
                  l.removal);
        EXPECT_EQ(HelperInstallStrings::content(Outcome::running(), l.language).removalButton,
                  l.removal);
        EXPECT_EQ(HelperInstallStrings::content(Outcome::needsApproval(), l.language).removalButton,
                  l.removal);
    }
}

// An empty reason leaves nothing after the colon and newline. "01.2.0" is shown as given, not as
// 1.2.0. A path with quotes appears unescaped on a line of its own.
TEST(HelperInstallStrings, PayloadsAreSplicedVerbatim) {
    EXPECT_EQ(HelperInstallStrings::content(Outcome::failed(""), english).body,
              "macOS refused the registration:\n");
    // With an empty reason, the Japanese body starts with two line breaks, which shows that the
    // reason comes first in it.
    EXPECT_TRUE(HelperInstallStrings::content(Outcome::removalFailed(""), japanese)
                    .body.starts_with("\n\n"));
    EXPECT_EQ(
        HelperInstallStrings::content(Outcome::updateAvailable("01.2.0", "1.3.0"), english).body,
        "Installed: 01.2.0\nAvailable: 1.3.0");
    EXPECT_NE(HelperInstallStrings::content(Outcome::wrongLocation("~/a \"b\""), english)
                  .body.find("\n~/a \"b\"\n"),
              std::string::npos);
}

} // namespace
} // namespace kestrio
