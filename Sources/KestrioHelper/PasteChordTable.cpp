/*
 * Reads the user's chord table from text, holds the built-in table of terminals and editors, and
 * picks a chord for a focused application. It looks in the user's table first, then the built-in
 * one, then at the terminal flag, then at the default. Names compare without regard to ASCII case.
 */
#include "PasteChordTable.h"

#include <algorithm>
#include <cctype>

namespace kestrio {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // The four-iterator equal is false when the lengths differ, so "kitty" never matches "kitty2";
    // only case is ignored.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trimmed(std::string_view text) {
    // A carriage return counts as space, so text with CRLF line ends parses like text with LF
    // ends.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

PasteChordTable makeBuiltIn() {
    PasteChordTable table;
    // Terminal emulators by their X11 classes (and instances) and Wayland app IDs: Control+V is
    // the byte ^V for the program in them.
    for (const char* terminal : {
             "gnome-terminal",
             "gnome-terminal-server",
             "org.gnome.Terminal",
             "kgx",
             "org.gnome.Console",
             "ptyxis",
             "org.gnome.Ptyxis",
             "org.gnome.Ptyxis.Devel",
             "konsole",
             "org.kde.konsole",
             "yakuake",
             "org.kde.yakuake",
             "kitty",
             "Alacritty",
             "foot",
             "footclient",
             "xfce4-terminal",
             "org.xfce.terminal",
             "tilix",
             "com.gexperts.Tilix",
             "terminator",
             "wezterm",
             "org.wezfurlong.wezterm",
             "qterminal",
             "lxterminal",
             "mate-terminal",
             "sakura",
             "guake",
             "tilda",
             "terminology",
             "roxterm",
             "io.elementary.terminal",
             "pantheon-terminal",
             "deepin-terminal",
             "com.raggesilver.BlackBox",
             "contour",
             "cool-retro-term",
             "ghostty",
             "com.mitchellh.ghostty",
             "rio",
             "termite",
             "tabby",
             "hyper",
         }) {
        table.entries.push_back({terminal, PasteChord::controlShiftV});
    }
    // Emacs: Control+V scrolls; Shift+Insert yanks the clipboard.
    table.entries.push_back({"emacs", PasteChord::shiftInsert});
    // No chord pastes the clipboard here by default (Shift+Insert is the primary selection).
    for (const char* none : {"xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "rxvt-unicode",
                             "st", "st-256color"}) {
        table.entries.push_back({none, PasteChord::none});
    }
    return table;
}

} // namespace

std::optional<PasteChord> PasteChordTable::chordOf(std::string_view identifier) const {
    // Searching from the back finds the last matching entry, which is how a later line for the
    // same name overrides an earlier one.
    const auto found = std::find_if(entries.rbegin(), entries.rend(), [&](const Entry& entry) {
        return sameName(entry.application, identifier);
    });
    if (found == entries.rend()) {
        return std::nullopt;
    }
    return found->chord;
}

const PasteChordTable& PasteChordTable::builtIn() {
    // Built once, on the first call, and shared by every later choose.
    static const PasteChordTable table = makeBuiltIn();
    return table;
}

PasteChordTable::Parsed PasteChordTable::parse(std::string_view text) {
    Parsed parsed;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a newline, end is npos, so the whole rest is taken and removed,
        // which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Every line is counted, blank and comment lines too, so a skipped line's number matches
        // its place in the user's text.
        ++number;
        // A comment runs from "#" to the line's end: no name or chord has one.
        const auto content = trimmed(line.substr(0, line.find('#')));
        if (content.empty()) {
            continue;
        }
        const auto equals = content.find('=');
        // A line without "=" gets an empty application and no chord, and so is skipped; for
        // example "kitty ctrl+shift+v".
        const auto application = equals == std::string_view::npos
                                     ? std::string_view{}
                                     : trimmed(content.substr(0, equals));
        const auto chord = equals == std::string_view::npos
                               ? std::nullopt
                               : pasteChordNamed(trimmed(content.substr(equals + 1)));
        if (application.empty() || !chord) {
            // The skipped text is the whole line, comment included, with only a CRLF's "\r"
            // removed.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            parsed.skipped.push_back({number, std::string(line)});
        } else if (application == "*") {
            parsed.table.otherwise = *chord;
        } else {
            parsed.table.entries.push_back({std::string(application), *chord});
        }
    }
    return parsed;
}

PasteChord PasteChordTable::choose(const std::optional<FocusedApplication>& focused,
                                   const PasteChordTable& user) {
    const auto otherwise = user.otherwise.value_or(PasteChord::controlV);
    // An application that cannot be told skips both tables and the terminal check.
    if (!focused) {
        return otherwise;
    }
    // Each table is tried with all identifiers, most specific first, before the next table, so a
    // user entry for the class beats a built-in one for the instance.
    for (const auto* table : {&user, &builtIn()}) {
        for (const auto& identifier : focused->identifiers) {
            if (const auto chord = table->chordOf(identifier)) {
                return *chord;
            }
        }
    }
    // Reached only when no table names the application; for example an unlisted terminal widget
    // gets Control+Shift+V even when the user's default is "none".
    return focused->terminal ? PasteChord::controlShiftV : otherwise;
}

} // namespace kestrio
