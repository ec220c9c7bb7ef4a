/*
 * Turns each paste chord into the name the user writes, and a written name back into its chord,
 * both by scanning one four-entry table.
 */
#include "PasteChord.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kestrio {

namespace {

constexpr std::array<std::pair<PasteChord, std::string_view>, 4> names{{
    {PasteChord::controlV, "ctrl+v"},
    {PasteChord::controlShiftV, "ctrl+shift+v"},
    {PasteChord::shiftInsert, "shift+insert"},
    {PasteChord::none, "none"},
}};

} // namespace

std::string_view pasteChordName(PasteChord chord) {
    for (const auto& [each, name] : names) {
        if (each == chord) {
            return name;
        }
    }
    // Reached only for a value outside the enumerators; such a value gets Control+V's name.
    return "ctrl+v";
}

std::optional<PasteChord> pasteChordNamed(std::string_view name) {
    std::string folded;
    for (const char c : name) {
        // Spaces and tabs are dropped anywhere in the name, so "Ctrl + Shift + V" folds to
        // "ctrl+shift+v" before the exact match.
        if (c != ' ' && c != '\t') {
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    const auto found = std::find_if(names.begin(), names.end(),
                                    [&](const auto& entry) { return entry.second == folded; });
    if (found == names.end()) {
        return std::nullopt;
    }
    return found->first;
}

} // namespace kestrio
