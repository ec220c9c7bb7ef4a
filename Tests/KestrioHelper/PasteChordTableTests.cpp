/*
 * Tests of the paste chord table. `parse` turns the user's "name = chord" lines into ordered
 * entries, a `*` default and a list of skipped lines. `choose` picks a chord for the focused
 * application. The cases show the order: the user's entries for any identifier first, then the
 * built-in ones, then the terminal role, then the user's default, and Control+V last. The same
 * order applies when focus is unknown, except that it starts at the default.
 */
#include "PasteChordTable.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

using C = PasteChord;
using Skipped = PasteChordTable::SkippedLine;

// Builds a focused application from its identifiers, given here as instance then class, and
// whether its role is a terminal.
FocusedApplication application(std::vector<std::string> identifiers, bool terminal = false) {
    return {std::move(identifiers), terminal};
}

TEST(PasteChordTableTests, ChoosesTheUsersEntryThenTheBuiltInOneThenTheDefault) {
    const auto user = PasteChordTable::parse("# mine\n"
                                             "xterm = ctrl+shift+v\n"
                                             "Konsole = shift+insert\n"
                                             "org.example.Editor = none\n"
                                             "firefox=ctrl+v\n");
    // The `*` line becomes the table's default rather than an entry.
    const auto withDefault = PasteChordTable::parse("* = shift+insert\nxterm = ctrl+v\n");
    // An empty table has no user entries and no default, so only the built-in entries and
    // Control+V remain.
    const PasteChordTable none;
    struct Case {
        const char* what;
        std::optional<FocusedApplication> focused;
        // This refers to the tables above, which outlive the case array.
        const PasteChordTable& table;
        PasteChord expected;
    };
    const Case cases[] = {
        {"focus unknown", std::nullopt, none, C::controlV},
        {"focus unknown, the user's default", std::nullopt, withDefault.table, C::shiftInsert},
        {"a toolkit field", application({"gedit", "Gedit"}), none, C::controlV},
        {"no identifier at all", application({}), none, C::controlV},
        {"a terminal by class", application({"xfce4-terminal", "Xfce4-terminal"}), none,
         C::controlShiftV},
        {"a terminal by app ID", application({"org.gnome.Ptyxis"}), none, C::controlShiftV},
        {"another case than the table's", application({"KITTY"}), none, C::controlShiftV},
        {"the class when the instance is unknown", application({"kitty-quick", "Alacritty"}), none,
         C::controlShiftV},
        {"Emacs", application({"emacs", "Emacs"}), none, C::shiftInsert},
        {"xterm has no chord", application({"xterm", "XTerm"}), none, C::none},
        {"urxvt has no chord", application({"urxvt", "URxvt"}), none, C::none},
        {"a terminal by its role only", application({}, true), none, C::controlShiftV},
        {"the role of a terminal the table knows otherwise", application({"xterm"}, true), none,
         C::none},
        {"the user's entry over the built-in one", application({"xterm", "XTerm"}), user.table,
         C::controlShiftV},
        {"the user's entry by the class", application({"konsole-x", "konsole"}), user.table,
         C::shiftInsert},
        {"the user's entry for any identifier before a built-in one",
         application({"kitty", "org.example.Editor"}), user.table, C::none},
        {"the user's Control+V", application({"Firefox"}), user.table, C::controlV},
        {"a built-in entry over the user's default", application({"emacs"}), withDefault.table,
         C::shiftInsert},
        {"the role over the user's default", application({}, true), withDefault.table,
         C::controlShiftV},
        {"the user's default for the rest", application({"gedit"}), withDefault.table,
         C::shiftInsert},
    };
    for (const auto& each : cases) {
        // Each case's description is streamed into the failure, so a failing row names itself.
        EXPECT_EQ(PasteChordTable::choose(each.focused, each.table), each.expected) << each.what;
    }
}

TEST(PasteChordTableTests, ReadsTheUsersLinesAndSkipsWhatItCannotRead) {
    // Surrounding blanks, a trailing CR, trailing `#` comments and the letter case of chord words
    // are ignored. Lines with an unknown chord, no name, no `=` or an empty chord are skipped.
    const auto parsed = PasteChordTable::parse("# terminals\n"
                                               "\n"
                                               "   \t\n"
                                               "  foo = CTRL + Shift + V\r\n"
                                               "bar=shift+insert # the primary there\n"
                                               "  # indented comment = none\n"
                                               "baz = ctrl+alt+v\n"
                                               "= none\n"
                                               "just words\r\n"
                                               "* = none\n"
                                               "foo = none\n"
                                               "qux = ");
    PasteChordTable expected;
    // Both `foo` lines stay as entries, in file order, rather than the second replacing the first.
    expected.entries = {{"foo", C::controlShiftV}, {"bar", C::shiftInsert}, {"foo", C::none}};
    expected.otherwise = C::none;
    EXPECT_EQ(parsed.table, expected);
    // Skipped lines are counted from 1 over every line, blank and comment lines included, and are
    // kept trimmed of the CR.
    EXPECT_EQ(parsed.skipped,
              (std::vector<Skipped>{
                  {7, "baz = ctrl+alt+v"}, {8, "= none"}, {9, "just words"}, {12, "qux = "}}));
    // The later line for an application wins.
    EXPECT_EQ(parsed.table.chordOf("FOO"), C::none);
    // A name with no entry gives no chord, so `choose` can fall through to the built-in entries.
    EXPECT_EQ(parsed.table.chordOf("nothing"), std::nullopt);
    // Empty text parses to an empty table with nothing skipped.
    EXPECT_EQ(PasteChordTable::parse(""), PasteChordTable::Parsed{});
}

} // namespace
} // namespace kestrio
