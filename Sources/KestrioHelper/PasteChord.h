#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio {

/// The keys that paste the clipboard in an application. Linux has no single one: most toolkits
/// take Control+V, terminals Control+Shift+V (their Control+V is the byte ^V for the program in
/// them), Emacs Shift+Insert, and in some (xterm) no chord pastes the clipboard at all.
enum class PasteChord { controlV, controlShiftV, shiftInsert, none };

/// The chord's name as the user writes it in the table of chords: "ctrl+v", "ctrl+shift+v",
/// "shift+insert", "none".
std::string_view pasteChordName(PasteChord chord);
/// The chord a name stands for (the names above, in any case, with spaces around "+" allowed);
/// none for any other text.
std::optional<PasteChord> pasteChordNamed(std::string_view name);

/// What a way in can tell of the application that has the keyboard focus.
struct FocusedApplication {
    /// Its names, most specific first: on X11 the WM_CLASS instance then class, on Wayland the
    /// toplevel's app ID. May be empty when only `terminal` is known.
    std::vector<std::string> identifiers;
    /// The focused widget says it is a terminal (its accessible role).
    bool terminal = false;

    bool operator==(const FocusedApplication&) const = default;
};

} // namespace kestrio
