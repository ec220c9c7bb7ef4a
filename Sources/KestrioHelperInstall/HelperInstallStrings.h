#pragma once

#include "HelperSetupOutcome.h"
#include "HelperTextPlatform.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrio {

/// The language of the setup dialogs.
class HelperInstallLanguage {
public:
    enum Case : std::uint8_t { english, japanese };

    constexpr HelperInstallLanguage(Case value) : value_(value) {}

    /// Japanese when the most preferred language is Japanese ("ja" or "ja-…", any case);
    /// English otherwise, also for an empty list. Later entries are never looked at.
    static HelperInstallLanguage forPreferredLanguages(const std::vector<std::string>& languages);

    constexpr Case value() const { return value_; }
    friend constexpr bool operator==(HelperInstallLanguage, HelperInstallLanguage) = default;

private:
    Case value_;
};

/// Every text of the setup dialogs.
struct HelperInstallStrings {
    HelperInstallStrings() = delete;

    /// The dialog for `outcome`, with the removal button where the outcome offers removal.
    static HelperDialogContent content(const HelperSetupOutcome& outcome,
                                       HelperInstallLanguage language);
    /// The same, in the table of `platform`: macOS's own, or Linux's for its session.
    static HelperDialogContent content(const HelperSetupOutcome& outcome,
                                       HelperInstallLanguage language,
                                       const HelperTextPlatform& platform);

    /// The removal button's label without its ellipsis.
    static std::string removalButton(HelperInstallLanguage language);

    /// The dialog shown before removal.
    static HelperDialogContent removalConfirmation(HelperInstallLanguage language);
    static HelperDialogContent removalConfirmation(HelperInstallLanguage language,
                                                   const HelperTextPlatform& platform);

    /// The paragraph added to the next dialog when registering or removing ended a helper
    /// that was running from another copy, at the display path `path`.
    static std::string otherCopyEnded(const std::string& path, HelperInstallLanguage language);
};

} // namespace kestrio

template <> struct std::hash<kestrio::HelperInstallLanguage> {
    std::size_t operator()(kestrio::HelperInstallLanguage language) const noexcept {
        return std::hash<std::uint8_t>{}(language.value());
    }
};
