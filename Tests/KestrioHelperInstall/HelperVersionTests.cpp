/*
 * Tests HelperVersion parsing and ordering, HelperUpdateCheck's decision whether to offer an
 * update, and HelperUpdateManifest's decoding of a JSON document's version string.
 */
#include "HelperUpdateManifest.h"
#include "HelperVersion.h"

#include <gtest/gtest.h>
#include <string_view>

namespace kestrio {
namespace {

// Only three dot-separated groups of one to nine ASCII digits are accepted, and 999999999 is the
// largest group. Leading zeros are allowed and dropped, so "01.02.003" parses to 1.2.3 and prints
// as "1.2.3". Signs, a "v", suffixes, surrounding whitespace, non-ASCII digits and a trailing NUL
// all fail.
TEST(HelperVersion, ParsesOnlyThreeGroupsOfUpToNineAsciiDigits) {
    const struct {
        std::string text;
        std::optional<HelperVersion> expected;
    } cases[] = {
        {"1.2.3", HelperVersion{1, 2, 3}},
        {"0.0.0", HelperVersion{0, 0, 0}},
        {"999999999.0.1", HelperVersion{999999999, 0, 1}},
        {"01.02.003", HelperVersion{1, 2, 3}},
        {"1000000000.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {".1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.2.3\n", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"１.2.3", std::nullopt},               // full-width digit
        {"\u0661.\u0662.\u0663", std::nullopt}, // Arabic-Indic digits
        {std::string("1.2.3\0", 6), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperVersion::parse(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(HelperVersion::parse("01.02.003")->text(), "1.2.3");
    EXPECT_EQ(HelperVersion::parse("999999999.0.1")->text(), "999999999.0.1");
}

// Components compare as numbers, left to right. 1.10.0 is above 1.9.9 because 10 > 9, and leading
// zeros have no effect on equality.
TEST(HelperVersion, OrdersComponentsAsNumbers) {
    const auto v = [](std::string_view text) { return *HelperVersion::parse(text); };
    EXPECT_GT(v("1.10.0"), v("1.9.9"));
    EXPECT_GT(v("2.0.0"), v("1.99.99"));
    EXPECT_EQ(v("1.2.3"), v("01.2.3"));
    EXPECT_LT(v("1.2.3"), v("1.2.4"));
    EXPECT_LE(v("1.2.3"), v("1.2.3"));
}

// The first argument is the candidate and the second is the installed version. An update is
// offered only when both parse and the candidate is strictly greater. "01.3.0" equals "1.3.0", so
// it is not offered, and an unparsable value on either side gives false.
TEST(HelperUpdateCheck, OffersOnlyAStrictlyNewerParsableVersion) {
    EXPECT_TRUE(HelperUpdateCheck::isWorthOffering("1.3.0", "1.2.9"));
    EXPECT_TRUE(HelperUpdateCheck::isWorthOffering("1.10.0", "1.9.9"));
    EXPECT_FALSE(HelperUpdateCheck::isWorthOffering("1.2.9", "1.3.0"));
    EXPECT_FALSE(HelperUpdateCheck::isWorthOffering("1.3.0", "1.3.0"));
    EXPECT_FALSE(HelperUpdateCheck::isWorthOffering("1.3.0", "01.3.0"));
    EXPECT_FALSE(HelperUpdateCheck::isWorthOffering("1.3", "1.2.9"));
    EXPECT_FALSE(HelperUpdateCheck::isWorthOffering("1.3.0", "0"));
}

// The document must be exactly one JSON object, optionally surrounded by whitespace, and other
// members are ignored. "version" must be a string that HelperVersion accepts, and it is kept as
// written ("01.4.0" stays "01.4.0"). Arrays, bare strings, trailing text, truncation, empty input
// and bytes that are not UTF-8 are rejected.
TEST(HelperUpdateManifest, DecodesAnObjectWithAVersionString) {
    const struct {
        std::string document;
        std::optional<HelperUpdateManifest> expected;
    } cases[] = {
        {R"({"version":"1.4.0"})", HelperUpdateManifest{"1.4.0"}},
        {R"({"version":"01.4.0"})", HelperUpdateManifest{"01.4.0"}},
        {R"( {"notes":"x","version":"1.4.0","urls":[1,{"a":null}]} )",
         HelperUpdateManifest{"1.4.0"}},
        {R"({"version":1.4})", std::nullopt},
        {R"({"version":"1.4"})", std::nullopt},
        {R"({"version":"v1.4.0"})", std::nullopt},
        {R"({"version":null})", std::nullopt},
        {R"({"version":["1.4.0"]})", std::nullopt},
        {R"({"latest":"1.4.0"})", std::nullopt},
        {R"(["1.4.0"])", std::nullopt},
        {R"("1.4.0")", std::nullopt},
        {R"({"version":"1.4.0"} trailing)", std::nullopt},
        {R"({"version":"1.4.0")", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe", std::nullopt},
        // A NUL byte is not the end of the document: what follows it makes it unreadable.
        {std::string(R"({"version":"1.4.0"})") + '\0' + "trailing", std::nullopt},
        {std::string(R"({"version":"1.4.0"})") + '\0', std::nullopt},
        {std::string(R"({"version":"1.4.0")") + '\0' + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        // The span covers the string's full size, so NUL bytes and whatever follows them reach
        // decode.
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(c.document.data()), c.document.size());
        EXPECT_EQ(HelperUpdateManifest::decode(bytes), c.expected) << c.document;
    }
}

} // namespace
} // namespace kestrio
