#pragma once

#include "HelperKeyEvents.h"
#include "PasteChord.h"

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

    /// The application that has the keyboard focus now, as far as this way in can tell without
    /// waiting on the session (what it follows as the focus moves, or a question within a small
    /// bound); none when it cannot tell.
    virtual std::optional<FocusedApplication> focusedApplication() { return std::nullopt; }

    /// The keys the paste keystroke of `source` (the V key with the Command flag) goes out as,
    /// told right after the source is made and before its events are; Control+V until told.
    /// Never `none`: where no chord pastes, no keystroke is made.
    virtual void usePasteChord(const Source& source, PasteChord chord) {
        (void)source;
        (void)chord;
    }
};

} // namespace kestrio
