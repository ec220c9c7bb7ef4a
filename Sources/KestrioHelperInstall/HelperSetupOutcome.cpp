#include "HelperSetupOutcome.h"

#include <cstdio>

namespace kestrio {

namespace {

void appendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char escaped[16];
        switch (byte) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case 0:
            out += "\\0";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", byte);
            out += escaped;
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the second block of control characters.
            std::snprintf(escaped, sizeof escaped, "\\u{%X}",
                          static_cast<unsigned char>(text[i + 1]));
            out += escaped;
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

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
        out = "removed";
    }
    return out;
}

} // namespace kestrio
