#pragma once

#include "HelperSetupServices.h"

#include <functional>
#include <string>

namespace kestrio {

/// The helper's on-demand start on Linux: a D-Bus activation file,
/// $XDG_DATA_HOME/dbus-1/services/<bus name>.service, generated from the launch-agent property
/// list inside the bundle (Contents/Library/LaunchAgents/<plist name>).
class ActivationFileLoginItems final : public HelperLoginItems {
public:
    /// `bundlePath` is asked afresh for every operation.
    ActivationFileLoginItems(std::function<std::string()> bundlePath, std::string dataHome);

    ServiceStatus status(const std::string& plistName) override;
    std::optional<std::string> registerAgent(const std::string& plistName) override;
    std::optional<std::string> unregisterAgent(const std::string& plistName) override;
    void openSystemSettingsLoginItems() override {}
    std::optional<std::string> takeOtherCopyEnded() override;

    /// What the property list declares, when it is readable and complete.
    struct Agent {
        std::string label;
        std::string program; // relative to the bundle
        std::string busName;
    };
    static std::optional<Agent> readAgent(const std::string& plistPath);

    /// The activation file's text, or the reason why the bundle path cannot be carried.
    static std::string activationFile(const Agent& agent, const std::string& bundlePath);
    static std::optional<std::string> unfitPath(const std::string& bundlePath);

    /// The user's data folder: $XDG_DATA_HOME, else ~/.local/share.
    static std::string defaultDataHome(const std::string& homeDirectory);

    std::string activationPath(const Agent& agent) const;

private:
    /// Ends the helper that owns the bus name now (only when it is another copy's, with
    /// `anotherCopyOnly`), and notes when it was another copy's.
    void endRunning(const Agent& agent, const std::string& bundle, bool anotherCopyOnly);

    std::function<std::string()> bundlePath_;
    std::string dataHome_;
    std::optional<std::string> otherCopyEnded_;
};

} // namespace kestrio
