/*
 * Chooses the dialog language and routes each text request to the right table: macOS or Linux,
 * English or Japanese. content gets the outcome's text from that table, then sets the removal
 * button for outcomes that offer removal. The button's label has the same source for every
 * platform. removalConfirmation chooses its table in the same way, and otherCopyEnded always uses
 * the Linux tables.
 */
#include "HelperInstallStrings.h"

#include "HelperEnglishStrings.h"
#include "HelperJapaneseStrings.h"
#include "HelperLinuxEnglishStrings.h"
#include "HelperLinuxJapaneseStrings.h"

namespace kestrio {

HelperInstallLanguage
HelperInstallLanguage::forPreferredLanguages(const std::vector<std::string>& languages) {
    // An empty list falls back to English, and only the first entry is ever read.
    if (languages.empty()) {
        return english;
    }
    std::string first = languages.front();
    // Only ASCII letters are lowercased, which is enough for the tags being tested. For example,
    // "JA-JP" becomes "ja-jp" and matches; "jax" and "en-JP" give English.
    for (char& c : first) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return first == "ja" || first.starts_with("ja-") ? japanese : english;
}

HelperDialogContent HelperInstallStrings::content(const HelperSetupOutcome& outcome,
                                                  HelperInstallLanguage language) {
    // Without a platform argument, the macOS tables are used.
    return content(outcome, language, HelperTextPlatform::macOS());
}

HelperDialogContent HelperInstallStrings::content(const HelperSetupOutcome& outcome,
                                                  HelperInstallLanguage language,
                                                  const HelperTextPlatform& platform) {
    const bool japanese = language == HelperInstallLanguage::japanese;
    HelperDialogContent content;
    // The Linux tables also take the session's access value, which the macOS tables never receive.
    if (const auto* onLinux = platform.as<HelperTextPlatform::Linux>()) {
        content = japanese ? HelperLinuxJapaneseStrings::content(outcome, onLinux->access)
                           : HelperLinuxEnglishStrings::content(outcome, onLinux->access);
    } else {
        content = japanese ? HelperJapaneseStrings::content(outcome)
                           : HelperEnglishStrings::content(outcome);
    }
    // The label is set after the table is chosen, whatever the platform. It is the macOS table's
    // label with an ellipsis appended.
    if (outcome.offersRemoval()) {
        content.removalButton = removalButton(language) + "\u2026";
    }
    return content;
}

std::string HelperInstallStrings::removalButton(HelperInstallLanguage language) {
    // The label comes from the macOS tables for every platform.
    return language == HelperInstallLanguage::japanese ? HelperJapaneseStrings::removalButton
                                                       : HelperEnglishStrings::removalButton;
}

HelperDialogContent HelperInstallStrings::removalConfirmation(HelperInstallLanguage language) {
    return removalConfirmation(language, HelperTextPlatform::macOS());
}

HelperDialogContent HelperInstallStrings::removalConfirmation(HelperInstallLanguage language,
                                                              const HelperTextPlatform& platform) {
    const bool japanese = language == HelperInstallLanguage::japanese;
    // Only the platform's case matters here, not its access value.
    if (platform.as<HelperTextPlatform::Linux>()) {
        return japanese ? HelperLinuxJapaneseStrings::removalConfirmation()
                        : HelperLinuxEnglishStrings::removalConfirmation();
    }
    return japanese ? HelperJapaneseStrings::removalConfirmation()
                    : HelperEnglishStrings::removalConfirmation();
}

std::string HelperInstallStrings::otherCopyEnded(const std::string& path,
                                                 HelperInstallLanguage language) {
    // The text always comes from the Linux tables, whichever platform the other dialogs use.
    return language == HelperInstallLanguage::japanese
               ? HelperLinuxJapaneseStrings::otherCopyEnded(path)
               : HelperLinuxEnglishStrings::otherCopyEnded(path);
}

} // namespace kestrio
