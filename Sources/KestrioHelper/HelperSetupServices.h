#pragma once

#include "HelperSystem.h"
#include "HelperTextPlatform.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrio {

class HelperUpdateFeed;

/// One modal alert as the driver builds it.
struct HelperAlert {
    enum class Style { warning = 0, informational = 1 };

    /// The response of the first button; later buttons count up from it.
    static constexpr long firstButtonReturn = 1000;

    std::string title;
    std::string body;
    Style style = Style::informational;
    std::vector<std::string> buttons;
    /// The button that the Return key presses; the first one unless said otherwise.
    std::size_t returnButton = 0;

    friend bool operator==(const HelperAlert&, const HelperAlert&) = default;
};

/// Shows alerts modally.
class HelperAlerts {
public:
    virtual ~HelperAlerts() = default;
    /// Blocks until a button is pressed; `firstButtonReturn` + its index, or anything else when
    /// the alert was dismissed without a button.
    virtual long runModal(const HelperAlert& alert) = 0;
};

/// Opens addresses and folders for the user; failures are not reported.
class HelperWorkspace {
public:
    virtual ~HelperWorkspace() = default;
    virtual void openURL(const std::string& url) = 0;
    virtual void revealFolder(const std::string& path) = 0;
};

/// The places setup sends the user to, and where paths really lead.
class HelperPlaces {
public:
    virtual ~HelperPlaces() = default;
    /// The address of the system's settings where the user grants the input permission; none
    /// when the system has no such place to open.
    virtual std::optional<std::string> permissionSettingsURL() = 0;
    /// The Applications folder the user can install into, made if it has to be.
    virtual std::string applicationsFolder() = 0;
    /// An absolute path with its symbolic links followed; the path itself when it cannot be
    /// resolved.
    virtual std::string resolvedPath(const std::string& path) = 0;
};

/// The application object of setup mode.
class HelperApplication {
public:
    virtual ~HelperApplication() = default;
    /// No dock icon, no menu bar; the alerts come to the front.
    virtual void becomeAccessoryAndActivate() = 0;
};

/// The system's record of the helper's on-demand start, addressed by the launch agent's
/// property-list name, shaped like the platform's login-item service.
class HelperLoginItems {
public:
    enum class ServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    virtual ~HelperLoginItems() = default;
    virtual ServiceStatus status(const std::string& plistName) = 0;
    /// None on success, else the system's error text.
    virtual std::optional<std::string> registerAgent(const std::string& plistName) = 0;
    virtual std::optional<std::string> unregisterAgent(const std::string& plistName) = 0;
    virtual void openSystemSettingsLoginItems() = 0;
    /// The bundle of a helper started from another copy that the last registering or
    /// unregistering ended (as the helper's job ends with a registration made anew or gone), told
    /// once; none when it ended none.
    virtual std::optional<std::string> takeOtherCopyEnded() { return std::nullopt; }
};

/// Moves an item to the user's Trash; none on success, else the system's error text.
class HelperTrash {
public:
    virtual ~HelperTrash() = default;
    /// Whether the item could be moved to the Trash now, changing nothing: none when it could,
    /// else why not.
    virtual std::optional<std::string> checkItem(const std::string& path) = 0;
    virtual std::optional<std::string> trashItem(const std::string& path) = 0;
};

/// Where setup mode writes its diagnostic lines.
class HelperStandardError {
public:
    virtual ~HelperStandardError() = default;
    /// Writes `text` in one write.
    virtual void write(const std::string& text) = 0;
};

/// Starts one fetch of the update manifest.
class HelperFeeds {
public:
    virtual ~HelperFeeds() = default;
    virtual std::shared_ptr<HelperUpdateFeed> startFeed() = 0;
};

/// Everything setup mode asks of the platform.
struct HelperSetupServices {
    HelperSystem& system;
    HelperApplication& application;
    HelperAlerts& alerts;
    HelperWorkspace& workspace;
    HelperPlaces& places;
    HelperLoginItems& loginItems;
    HelperTrash& trash;
    HelperStandardError& standardError;
    HelperFeeds& feeds;
    std::string plistName;
    std::string downloadPageURL;
    /// The system the dialogs speak of, asked afresh for every dialog: on Linux, with what the
    /// session's way in is. macOS's own texts when not set.
    std::function<HelperTextPlatform()> textPlatform;
};

} // namespace kestrio
