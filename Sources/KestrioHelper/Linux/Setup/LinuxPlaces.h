#pragma once

#include "HelperSetupServices.h"

#include <functional>
#include <string>

namespace kestrio {

/// Places on a Linux desktop. There is no settings page for the input permission that every
/// desktop has (where there is a way to grant it, the system's trust request shows the desktop's
/// own dialog), so none is opened. The Applications folder shown is the system-wide one where it
/// exists, else the user's own, made if missing: the folder a user can actually install into.
class LinuxPlaces final : public HelperPlaces {
public:
    /// `homeDirectory` is asked afresh each time; `systemApplications` is "/Applications" except
    /// in tests.
    LinuxPlaces(std::function<std::string()> homeDirectory,
                std::string systemApplications = "/Applications")
        : homeDirectory_(std::move(homeDirectory)),
          systemApplications_(std::move(systemApplications)) {}

    std::optional<std::string> permissionSettingsURL() override { return std::nullopt; }
    std::string applicationsFolder() override;
    std::string resolvedPath(const std::string& path) override;

private:
    std::function<std::string()> homeDirectory_;
    std::string systemApplications_;
};

} // namespace kestrio
