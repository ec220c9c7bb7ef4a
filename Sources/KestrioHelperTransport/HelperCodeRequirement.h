#pragma once

#include <string>
#include <string_view>

namespace kestrio {

/// The code-signing requirements each end of the link demands of the other. The texts are in
/// the platform's requirement language and are handed to the platform unchanged.
struct HelperCodeRequirement {
    HelperCodeRequirement() = delete;

    /// What the client demands of the helper: signed under the team identifier.
    static std::string helper(std::string_view teamIdentifier);

    /// What the helper demands of its peers: Kestrio, signed under the team identifier or
    /// carrying a signature issued to Apple Inc. under Kestrio's bundle identifier.
    static std::string app(std::string_view teamIdentifier, std::string_view bundleIdentifier);
};

} // namespace kestrio
