#include "HelperVisibleText.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

TEST(HelperVisibleText, LinesKeepLineBreaksAndShowEveryOtherControlCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"Title\n\nBody é 日本語 \"q\" \\", "Title\n\nBody é 日本語 \"q\" \\"},
        {"x\x1b]0;TITLE\a\x1b[2J", "x\\u{1B}]0;TITLE\\u{7}\\u{1B}[2J"},
        {"a\tb\rc\x7f", "a\\u{9}b\\u{D}c\\u{7F}"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"\u0085\u009b\u00a0", "\\u{85}\\u{9B}\u00a0"},
        // The bidirectional controls: embeddings, overrides, isolates and marks.
        {"~/Apps/\u202Eppa.exe\u202C", "~/Apps/\\u{202E}ppa.exe\\u{202C}"},
        {"\u202A\u202B\u202D\u2066\u2067\u2068\u2069",
         "\\u{202A}\\u{202B}\\u{202D}\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"\u200E\u200F\u061C", "\\u{200E}\\u{200F}\\u{61C}"},
        // Their neighbours are text: zero-width joiner, Arabic letter.
        {"\u200D\u2065\u202F\u0627", "\u200D\u2065\u202F\u0627"},
        // Bytes that are not UTF-8, alone, cut short or overlong.
        {"\xff", "\\x{FF}"},
        {"\x9b[2J", "\\x{9B}[2J"},
        {"\xe6\x97", "\\x{E6}\\x{97}"},
        {"\xc0\xaf", "\\x{C0}\\x{AF}"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(HelperVisibleText::lines(text), expected) << text;
    }
}

} // namespace
} // namespace kestrio
