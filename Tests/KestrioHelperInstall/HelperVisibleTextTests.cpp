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
