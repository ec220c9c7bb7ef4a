#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrio {

/// The state of setup that one dialog shows.
struct HelperSetupOutcome {
    /// Registered, but without the input permission. `firstRun`: registered in this run.
    struct NeedsPermission {
        bool firstRun = false;
        friend bool operator==(const NeedsPermission&, const NeedsPermission&) = default;
    };
    /// The permission has been asked for; waiting for the user to grant it.
    struct PermissionPending {
        bool firstRun = false;
        friend bool operator==(const PermissionPending&, const PermissionPending&) = default;
    };
    /// Not inside an Applications folder; `path` is the display path.
    struct WrongLocation {
        std::string path;
        friend bool operator==(const WrongLocation&, const WrongLocation&) = default;
    };
    /// Registering failed; `reason` is the system's error text, possibly empty.
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    /// Removing the helper failed; `reason` is the error text.
    struct RemovalFailed {
        std::string reason;
        friend bool operator==(const RemovalFailed&, const RemovalFailed&) = default;
    };
    /// A newer version is advertised; both versions exactly as they were read.
    struct UpdateAvailable {
        std::string installed;
        std::string latest;
        friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
    };
    /// First start without a registration record: the user has not agreed to set up yet.
    struct NeedsSetupConsent {
        friend bool operator==(const NeedsSetupConsent&, const NeedsSetupConsent&) = default;
    };
    /// Registered in this run and allowed: setup is complete.
    struct Installed {
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    /// Registered before this run and allowed: everything works.
    struct Running {
        friend bool operator==(const Running&, const Running&) = default;
    };
    /// Registered, but switched off by the user and waiting for approval.
    struct NeedsApproval {
        friend bool operator==(const NeedsApproval&, const NeedsApproval&) = default;
    };
    /// Unregistered and moved to the Trash.
    struct Removed {
        friend bool operator==(const Removed&, const Removed&) = default;
    };

    using Case = std::variant<NeedsPermission, PermissionPending, WrongLocation, Failed,
                              RemovalFailed, UpdateAvailable, NeedsSetupConsent, Installed, Running,
                              NeedsApproval, Removed>;
    Case value;

    static HelperSetupOutcome needsPermission(bool firstRun) { return {NeedsPermission{firstRun}}; }
    static HelperSetupOutcome permissionPending(bool firstRun) {
        return {PermissionPending{firstRun}};
    }
    static HelperSetupOutcome wrongLocation(std::string path) {
        return {WrongLocation{std::move(path)}};
    }
    static HelperSetupOutcome failed(std::string reason) { return {Failed{std::move(reason)}}; }
    static HelperSetupOutcome removalFailed(std::string reason) {
        return {RemovalFailed{std::move(reason)}};
    }
    static HelperSetupOutcome updateAvailable(std::string installed, std::string latest) {
        return {UpdateAvailable{std::move(installed), std::move(latest)}};
    }
    static HelperSetupOutcome needsSetupConsent() { return {NeedsSetupConsent{}}; }
    static HelperSetupOutcome installed() { return {Installed{}}; }
    static HelperSetupOutcome running() { return {Running{}}; }
    static HelperSetupOutcome needsApproval() { return {NeedsApproval{}}; }
    static HelperSetupOutcome removed() { return {Removed{}}; }

    template <class T> const T* as() const { return std::get_if<T>(&value); }
    template <class T> bool is() const { return std::holds_alternative<T>(value); }

    /// Whether this outcome's dialog carries the removal button.
    bool offersRemoval() const;

    /// The text form: the case name, then for a case with a payload its labelled fields in
    /// parentheses, e.g. `updateAvailable(installed: "1.2.0", latest: "1.3.0")`.
    std::string text() const;

    friend bool operator==(const HelperSetupOutcome&, const HelperSetupOutcome&) = default;
};

/// The texts of one dialog.
struct HelperDialogContent {
    std::string title;
    std::string body;
    std::string primaryButton;
    std::optional<std::string> secondaryButton;
    std::optional<std::string> removalButton;

    friend bool operator==(const HelperDialogContent&, const HelperDialogContent&) = default;
};

/// The button the user pressed.
enum class HelperChoice : std::uint8_t { primary, secondary, removal };

/// A side effect that the setup logic asks the driver to carry out.
enum class HelperEffect : std::uint8_t {
    registerHelper,
    requestPasteAuthorization,
    openAccessibilitySettings,
    openLoginItems,
    revealApplicationsFolder,
    openDownloadPage,
    confirmAndRemove,
};

/// One transition: the outcome to show next (none: nothing further by itself) and the effects.
struct HelperStep {
    std::optional<HelperSetupOutcome> next;
    std::vector<HelperEffect> effects;

    friend bool operator==(const HelperStep&, const HelperStep&) = default;
};

/// How setup begins.
struct HelperEntry {
    /// Show this outcome first.
    struct Screen {
        HelperSetupOutcome outcome;
        friend bool operator==(const Screen&, const Screen&) = default;
    };
    /// Register with the system first, then show what that gave.
    struct RegisterThenReport {
        friend bool operator==(const RegisterThenReport&, const RegisterThenReport&) = default;
    };

    std::variant<Screen, RegisterThenReport> value;

    static HelperEntry screen(HelperSetupOutcome outcome) { return {Screen{std::move(outcome)}}; }
    static HelperEntry registerThenReport() { return {RegisterThenReport{}}; }

    template <class T> const T* as() const { return std::get_if<T>(&value); }

    friend bool operator==(const HelperEntry&, const HelperEntry&) = default;
};

/// What registering the helper with the system gave.
struct HelperRegistrationResult {
    struct Registered {
        bool wasAlreadyRegistered = false;
        friend bool operator==(const Registered&, const Registered&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct RequiresApproval {
        friend bool operator==(const RequiresApproval&, const RequiresApproval&) = default;
    };

    std::variant<Registered, Failed, RequiresApproval> value;

    static HelperRegistrationResult registered(bool wasAlreadyRegistered) {
        return {Registered{wasAlreadyRegistered}};
    }
    static HelperRegistrationResult failed(std::string reason) {
        return {Failed{std::move(reason)}};
    }
    static HelperRegistrationResult requiresApproval() { return {RequiresApproval{}}; }

    template <class T> const T* as() const { return std::get_if<T>(&value); }

    friend bool operator==(const HelperRegistrationResult&,
                           const HelperRegistrationResult&) = default;
};

/// What the driver reads afresh before each transition.
struct HelperFlowFacts {
    bool isPasteAuthorized = false;
    std::string installedVersion;
    std::optional<std::string> advertisedVersion;

    friend bool operator==(const HelperFlowFacts&, const HelperFlowFacts&) = default;
};

} // namespace kestrio
