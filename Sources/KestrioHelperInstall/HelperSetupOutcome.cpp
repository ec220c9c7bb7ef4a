/*
 * Implements HelperSetupOutcome's two queries: whether an outcome's dialog carries the removal
 * button, and a one-line text form naming the case and, where the case has data, its labelled
 * fields.
 */
#include "HelperSetupOutcome.h"

#include "HelperVisibleText.h"

namespace kestrio {

namespace {

// Puts double quotes around HelperVisibleText::quoted's result, which gives forms such as
// installed: "1.2.0".
void appendQuoted(std::string& out, const std::string& text) {
    out += '"';
    out += HelperVisibleText::quoted(text);
    out += '"';
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

// A permission case offers removal only when firstRun is false, meaning the helper was registered
// before this run. Running and NeedsApproval always offer it. Every other case, Installed and
// Removed among them, gives false.
bool HelperSetupOutcome::offersRemoval() const {
    if (const auto* needs = as<NeedsPermission>()) {
        return !needs->firstRun;
    }
    if (const auto* pending = as<PermissionPending>()) {
        return !pending->firstRun;
    }
    return is<Running>() || is<NeedsApproval>();
}

std::string HelperSetupOutcome::text() const {
    std::string out;
    if (const auto* o = as<NeedsPermission>()) {
        out = "needsPermission(firstRun: " + flag(o->firstRun) + ")";
    } else if (const auto* o = as<PermissionPending>()) {
        out = "permissionPending(firstRun: " + flag(o->firstRun) + ")";
    } else if (const auto* o = as<WrongLocation>()) {
        out = "wrongLocation(path: ";
        appendQuoted(out, o->path);
        out += ')';
    } else if (const auto* o = as<Failed>()) {
        out = "failed(reason: ";
        appendQuoted(out, o->reason);
        out += ')';
    } else if (const auto* o = as<RemovalFailed>()) {
        out = "removalFailed(reason: ";
        appendQuoted(out, o->reason);
        out += ')';
    } else if (const auto* o = as<UpdateAvailable>()) {
        out = "updateAvailable(installed: ";
        appendQuoted(out, o->installed);
        out += ", latest: ";
        appendQuoted(out, o->latest);
        out += ')';
    } else if (is<NeedsSetupConsent>()) {
        out = "needsSetupConsent";
    } else if (is<Installed>()) {
        out = "installed";
    } else if (is<Running>()) {
        out = "running";
    } else if (is<NeedsApproval>()) {
        out = "needsApproval";
    } else {
        // Removed is the only case left once the ten other alternatives have been tested.
        out = "removed";
    }
    return out;
}

} // namespace kestrio
