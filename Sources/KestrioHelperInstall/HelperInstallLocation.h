#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrio {

/// Where the app bundle lies: in one of the two Applications folders ("/Applications" and the
/// user's own), or elsewhere.
class HelperInstallLocation {
public:
    enum Case : std::uint8_t { applications, elsewhere };

    constexpr HelperInstallLocation(Case value) : value_(value) {}

    /// Classifies an absolute bundle path against "/Applications" and `homeDirectory` +
    /// "/Applications". Canonically equivalent Unicode spellings compare equal.
    static HelperInstallLocation of(std::string_view bundlePath, std::string_view homeDirectory);

    /// The path as the dialogs show it: the home directory abbreviated to "~".
    static std::string displayPath(std::string_view path, std::string_view homeDirectory);

    /// The standard form of a path: "." and ".." components resolved on the text, repeated
    /// separators collapsed, one trailing "/" dropped ("/" stays "/").
    static std::string standardized(std::string_view path);

    bool isFitToRegister() const { return value_ == applications; }
    constexpr Case value() const { return value_; }
    friend constexpr bool operator==(HelperInstallLocation, HelperInstallLocation) = default;

private:
    Case value_;
};

} // namespace kestrio

template <> struct std::hash<kestrio::HelperInstallLocation> {
    std::size_t operator()(kestrio::HelperInstallLocation location) const noexcept {
        return std::hash<std::uint8_t>{}(location.value());
    }
};
