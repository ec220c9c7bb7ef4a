#include "HelperInstallStrings.h"

#include "HelperEnglishStrings.h"
#include "HelperJapaneseStrings.h"

namespace kestrio {

HelperInstallLanguage
HelperInstallLanguage::forPreferredLanguages(const std::vector<std::string>& languages) {
    if (languages.empty()) {
        return english;
    }
    std::string first = languages.front();
    for (char& c : first) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return first == "ja" || first.starts_with("ja-") ? japanese : english;
}

HelperDialogContent HelperInstallStrings::content(const HelperSetupOutcome& outcome,
                                                  HelperInstallLanguage language) {
    HelperDialogContent content = language == HelperInstallLanguage::japanese
                                      ? HelperJapaneseStrings::content(outcome)
                                      : HelperEnglishStrings::content(outcome);
    if (outcome.offersRemoval()) {
        content.removalButton = removalButton(language) + "\u2026";
    }
    return content;
}

std::string HelperInstallStrings::removalButton(HelperInstallLanguage language) {
    return language == HelperInstallLanguage::japanese ? HelperJapaneseStrings::removalButton
                                                       : HelperEnglishStrings::removalButton;
}

HelperDialogContent HelperInstallStrings::removalConfirmation(HelperInstallLanguage language) {
    return language == HelperInstallLanguage::japanese
               ? HelperJapaneseStrings::removalConfirmation()
               : HelperEnglishStrings::removalConfirmation();
}

} // namespace kestrio
