#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrio {

/// Where the app bundle lies: in one of the two Applications folders ("/Applications" and the
/// user's own), or elsewhere.
class HelperInstallLocation {
public:
    enum Case : std::uint8_t { applications, elsewhere };

    constexpr HelperInstallLocation(Case value) : value_(value) {}

    /// Where an absolute path really leads once symbolic links are followed, as the platform
    /// resolves it; a path that cannot be resolved is returned as it is.
    using Resolve = std::function<std::string(std::string_view)>;

    /// Classifies an absolute bundle path against "/Applications" and `homeDirectory` +
    /// "/Applications". Canonically equivalent Unicode spellings compare equal; a path that is
    /// not UTF-8 is compared byte for byte in the components that are not.
    static HelperInstallLocation of(std::string_view bundlePath, std::string_view homeDirectory);

    /// As above, and besides the bundle counts as `applications` when its resolved form lies in
    /// the resolved form of either root, so a home or an Applications folder reached through a
    /// symbolic link is still one of the two folders.
    static HelperInstallLocation of(std::string_view bundlePath, std::string_view homeDirectory,
                                    const Resolve& resolve);

    /// The path as the dialogs show it: the home directory abbreviated to "~".
    static std::string displayPath(std::string_view path, std::string_view homeDirectory);

    /// As above, also when the path lies in the home directory's resolved form.
    static std::string displayPath(std::string_view path, std::string_view homeDirectory,
                                   const Resolve& resolve);

    /// The resolver that follows no links.
    static std::string asGiven(std::string_view path);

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
