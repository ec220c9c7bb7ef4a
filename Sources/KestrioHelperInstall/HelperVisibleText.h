#pragma once

#include <string>
#include <string_view>

namespace kestrio {

/// Text from outside (folder names, system messages) made safe to print: control characters
/// (U+0000 to U+001F, U+007F to U+009F) are shown as "\u{HEX}" and bytes that are not UTF-8 as
/// "\x{HEX}", so what is printed is always UTF-8 and never moves a terminal's cursor, retitles
/// its window or clears it.
struct HelperVisibleText {
    HelperVisibleText() = delete;

    /// For a dialog on a terminal: line feeds are kept as line breaks; every other control
    /// character and every invalid byte is shown escaped.
    static std::string lines(std::string_view text);

    /// For a quoted field of a one-line text: as `lines`, and besides `"` and `\` are written
    /// "\"" and "\\", and line feed, carriage return, tab and NUL "\n", "\r", "\t" and "\0".
    static std::string quoted(std::string_view text);
};

} // namespace kestrio
