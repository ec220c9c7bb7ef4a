#pragma once

#include "PasteChord.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrio {

/// Which chord pastes in which application: entries by application identifier (an X11 WM_CLASS
/// instance or class, a Wayland app ID), matched without regard to case, and a default for
/// every other application.
struct PasteChordTable {
    struct Entry {
        std::string application;
        PasteChord chord = PasteChord::controlV;

        bool operator==(const Entry&) const = default;
    };
    /// A line of the user's text that says nothing the table can take, as written (without its
    /// line end), with its number counted from 1.
    struct SkippedLine {
        int number = 0;
        std::string text;

        bool operator==(const SkippedLine&) const = default;
    };
    /// A table read from the user's text, and the lines it skipped.
    struct Parsed;

    /// Later entries for the same application win over earlier ones.
    std::vector<Entry> entries;
    /// The chord of the applications without an entry (`*`); none when the table does not say.
    std::optional<PasteChord> otherwise;

    bool operator==(const PasteChordTable&) const = default;

    /// The chord of the application named `identifier`, when the table has one.
    std::optional<PasteChord> chordOf(std::string_view identifier) const;

    /// The table the helper knows without being told: terminal emulators paste with
    /// Control+Shift+V, Emacs with Shift+Insert; in xterm and its kin no chord pastes the
    /// clipboard. It has no default of its own.
    static const PasteChordTable& builtIn();

    /// The user's text: one `APPLICATION = CHORD` a line (`*` as the application for the
    /// default; chords as `pasteChordNamed` reads them); a comment runs from `#` to the line's
    /// end, and blank lines say nothing. Any other line is skipped.
    static Parsed parse(std::string_view text);

    /// The chord for the focused application: the user's entry for one of its identifiers (the
    /// most specific first), else the built-in one, else Control+Shift+V for a widget that says
    /// it is a terminal; else the user's default, else Control+V. An application that cannot be
    /// told is given the default.
    static PasteChord choose(const std::optional<FocusedApplication>& focused,
                             const PasteChordTable& user);
};

struct PasteChordTable::Parsed {
    PasteChordTable table;
    std::vector<SkippedLine> skipped;

    bool operator==(const Parsed&) const = default;
};

} // namespace kestrio
