#pragma once

#include "HelperKeyEvents.h"

#include <optional>
#include <string>

namespace kestrio {

/// One way into the user's session for synthetic input: it posts key events and knows whether
/// it may post them right now. The process's trust state and its trust request are those of the
/// way in that the session uses.
class HelperInputWay : public HelperKeyEvents {
public:
    /// Whether events posted now would reach the application the user is typing in. Asked
    /// afresh at every call, from any thread, several at once; it never blocks past a short,
    /// fixed deadline.
    virtual bool isTrusted() = 0;

    /// Asks the user for the permission where the desktop has a dialog of its own for it; returns
    /// at once. Where there is nothing to ask, nothing happens.
    virtual void requestTrust() = 0;

    /// Why the way in is not trusted now, in a few words for a diagnostic line, when it knows
    /// something the user can act on (a grant the desktop did not keep, say); none otherwise.
    virtual std::optional<std::string> whyUntrusted() { return std::nullopt; }
};

} // namespace kestrio
