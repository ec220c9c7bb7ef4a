#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrio {

/// The questions the application asks the system about the running process. Every answer is
/// asked afresh at every call; nothing is cached.
class HelperSystem {
public:
    virtual ~HelperSystem() = default;

    /// The full process environment.
    virtual std::map<std::string, std::string> environment() = 0;

    /// The bundle's "CFBundleShortVersionString" when it is a string; none otherwise.
    virtual std::optional<std::string> bundleShortVersion() = 0;

    /// The absolute path of the running application bundle.
    virtual std::string bundlePath() = 0;

    /// The user's home directory as an absolute path.
    virtual std::string homeDirectory() = 0;

    /// The user's language tags, most preferred first, possibly none.
    virtual std::vector<std::string> preferredLanguages() = 0;

    /// Whether the process may post input events right now.
    virtual bool isTrusted() = 0;

    /// Asks the system to let the user grant input permission; the answer is not used.
    virtual void requestTrust() = 0;

    /// Why the process is not trusted, when the system can say something the user can act on;
    /// it adds to the diagnostic line of the permission dialogs.
    virtual std::optional<std::string> whyUntrusted() { return std::nullopt; }

    /// Forgets the permission where it is the helper's own record rather than the system's (a
    /// desktop's grant the helper keeps); done once the helper is removed.
    virtual void forgetTrust() {}
};

} // namespace kestrio
