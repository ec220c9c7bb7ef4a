#pragma once

#include "HelperSetupOutcome.h"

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

    /// The removal button's label without its ellipsis.
    static std::string removalButton(HelperInstallLanguage language);

    /// The dialog shown before removal.
    static HelperDialogContent removalConfirmation(HelperInstallLanguage language);
};

} // namespace kestrio

template <> struct std::hash<kestrio::HelperInstallLanguage> {
    std::size_t operator()(kestrio::HelperInstallLanguage language) const noexcept {
        return std::hash<std::uint8_t>{}(language.value());
    }
};
