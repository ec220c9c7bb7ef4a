/*
 * Fixes HelperWireFormat's text form of HelperMessage: one JSON object with its members in a set
 * order, followed by a single newline terminator. Byte-exact examples pin down the encoding, and a
 * round-trip list checks that decode reads every message shape back with or without the newline. A
 * decode table maps hand-written texts to the message expected or to nullopt. Malformed JSON,
 * invalid UTF-8, a missing or unknown kind, and a missing capability reject the whole text.
 * Unknown members and wrongly typed optional members are dropped instead of rejected. Version text
 * is filtered by character category and cut to sixteen scalars, and huge or deeply nested input
 * must be rejected or skipped without crashing.
 */
#include "HelperMessage.h"
#include "Support/ContractPrinters.h"

#include <gtest/gtest.h>
#include <string>

namespace kestrio {
namespace {

using Set = HelperCapabilitySet;
constexpr auto paste = HelperCapability::paste;

// The bytes are copied into a std::string so failures print as text; the result keeps the trailing
// terminator.
std::string text(const HelperMessage& message) {
    const auto bytes = HelperWireFormat::encode(message);
    return {bytes.begin(), bytes.end()};
}

// Builds an announce message from its four fields, moving the version and both sets into the
// announcement.
HelperMessage announce(std::int64_t contract, std::string version, Set capabilities,
                       Set authorized) {
    return HelperMessage::announce(
        {contract, std::move(version), std::move(capabilities), std::move(authorized)});
}

TEST(HelperWireFormat, WorkedExamplesByteForByte) {
    // Members are written in a fixed order: kind first, then capability and accepted, or contract,
    // version, capabilities and authorized. Empty sets are still written as []. The lowest int64
    // is spelled -9223372036854775807 - 1 because 9223372036854775808 does not fit a signed 64-bit
    // literal, and it must encode in full.
    const std::pair<HelperMessage, std::string> examples[] = {
        {HelperMessage::hello(), R"({"kind":"hello"})"},
        {HelperMessage::request(paste), R"({"kind":"request","capability":"paste"})"},
        {HelperMessage::response(paste, true),
         R"({"kind":"response","capability":"paste","accepted":true})"},
        {HelperMessage::response(paste, false),
         R"({"kind":"response","capability":"paste","accepted":false})"},
        {announce(1, "1.2.3", {paste}, {paste}),
         R"({"kind":"announce","contract":1,"version":"1.2.3","capabilities":["paste"],"authorized":["paste"]})"},
        {announce(1, "1.2.3", {paste}, {}),
         R"({"kind":"announce","contract":1,"version":"1.2.3","capabilities":["paste"],"authorized":[]})"},
        {announce(-9223372036854775807 - 1, "", {}, {}),
         R"({"kind":"announce","contract":-9223372036854775808,"version":"","capabilities":[],"authorized":[]})"},
    };
    for (const auto& [message, expected] : examples) {
        // Each encoding ends with exactly one newline. The hello object is 16 characters and the
        // terminator adds one, giving the 17 bytes checked below; terminator is byte 10, the
        // newline.
        EXPECT_EQ(text(message), expected + "\n");
    }
    EXPECT_EQ(text(HelperMessage::hello()).size(), 17u);
    EXPECT_EQ(HelperWireFormat::terminator, 10);
}

TEST(HelperWireFormat, ReadsBackWhatItWrites) {
    // The last version holds non-ASCII numbers and letters, so these must survive both the encoder
    // and the version filter unchanged.
    const HelperMessage messages[] = {
        HelperMessage::hello(),
        HelperMessage::request(paste),
        HelperMessage::response(paste, true),
        HelperMessage::response(paste, false),
        announce(1, "1.2.3", {paste}, {paste}),
        announce(0, "", {}, {}),
        announce(-3, "1.0-rc.2", {}, {paste}),
        announce(INT64_MAX, "１２.ß.é-ü", {paste}, {}),
    };
    for (const HelperMessage& message : messages) {
        std::string wire = text(message);
        ASSERT_EQ(wire.back(), '\n');
        EXPECT_EQ(HelperWireFormat::decode(wire), message) << wire;
        // Decoding the same text without its newline must give the same message, so the terminator
        // is optional when reading.
        wire.pop_back();
        EXPECT_EQ(HelperWireFormat::decode(wire), message) << wire;
    }
}

TEST(HelperWireFormat, VersionsThatNeedEscapingStayOneReadableLine) {
    // The version is split into two literals because "\x015" would read 5 as a further hex digit.
    // This way the string holds a quote, a backslash, a newline, byte 0x01 and then 5.
    const std::string version = "1\"2\\3\n4\x01"
                                "5";
    const std::string wire = text(announce(1, version, {}, {}));
    EXPECT_EQ(wire.find('\n'), wire.size() - 1);
    EXPECT_NE(wire.find(R"("version":"1\"2\\3\n4\u00015")"), std::string::npos) << wire;
    // A reader keeps only the version's letters, marks, numbers, dots and hyphens.
    EXPECT_EQ(HelperWireFormat::decode(wire), announce(1, "12345", {}, {}));
}

// One decode row: the input text, and the message decode must return, or nullopt when it must
// reject the text.
struct DecodeCase {
    std::string text;
    std::optional<HelperMessage> expected;
};

// Puts the announce kind and a comma in front of members, so members must be non-empty for the
// result to be valid JSON.
std::string announceWith(const std::string& members) {
    return R"({"kind":"announce",)" + members + "}";
}

TEST(HelperWireFormat, DecodeTable) {
    const auto none = std::nullopt;
    // The text must be exactly one JSON object; whitespace is allowed around it and inside it, but
    // nothing else after it. Kind is matched case-sensitively and only as a top-level key. For
    // requests an unknown or non-string capability rejects the message. For responses a missing
    // capability also rejects, while an accepted that is missing or not a JSON boolean reads as
    // false.
    const DecodeCase cases[] = {
        // Shape of the text.
        {"", none},
        {"\n", none},
        {"{}", none},
        {"[]", none},
        {R"("hello")", none},
        {"null", none},
        {"true", none},
        {"1", none},
        {R"({"kind":"hello"} {"kind":"hello"})", none},
        {R"({"kind":"hello"}{"kind":"hello"})", none},
        {R"({"kind":"hello"}x)", none},
        {R"({"kind":"hello",})", none},
        {R"({"kind":"hello")", none},
        {"{\"kind\":\"hel\xFFlo\"}", none},
        {"{\"kind\":\"hello\",\"x\":\"\xC3\"}", none},
        {" \t\r\n{ \"kind\" : \"hello\" }\n\n", HelperMessage::hello()},
        // A NUL byte is not the end of the text: what follows it makes the text unreadable.
        {std::string(R"({"kind":"hello"})") + '\0' + "anything", none},
        {std::string(R"({"kind":"hello"})") + '\0', none},
        {std::string(R"({"kind":"hello"})") + "\n" + '\0', none},
        {std::string(R"({"kind":"hello")") + '\0' + "}", none},
        // The kind.
        {R"({"kind":"hello","extra":[1,2]})", HelperMessage::hello()},
        {R"({"kind":"hello","capability":7,"accepted":"x"})", HelperMessage::hello()},
        {R"({"kind":"Hello"})", none},
        {R"({"kind":"bye"})", none},
        {R"({"kind":1})", none},
        {R"({"kind":null})", none},
        {R"({"Kind":"hello"})", none},
        {R"({"nested":{"kind":"hello"}})", none},
        // Requests and responses.
        {R"({"kind":"request"})", none},
        {R"({"kind":"request","capability":"Paste"})", none},
        {R"({"kind":"request","capability":["paste"]})", none},
        {R"({"kind":"request","capability":"paste","accepted":true})",
         HelperMessage::request(paste)},
        {R"({"kind":"response","capability":"paste"})", HelperMessage::response(paste, false)},
        {R"({"kind":"response","capability":"paste","accepted":"true"})",
         HelperMessage::response(paste, false)},
        {R"({"kind":"response","capability":"paste","accepted":1})",
         HelperMessage::response(paste, false)},
        {R"({"kind":"response","capability":"paste","accepted":null})",
         HelperMessage::response(paste, false)},
        {R"({"kind":"response","capability":"paste","accepted":[true]})",
         HelperMessage::response(paste, false)},
        {R"({"accepted":true,"capability":"paste","kind":"response"})",
         HelperMessage::response(paste, true)},
        {R"({"kind":"response","accepted":true})", none},
        // Announcements.
        {announceWith(R"("contract":1)"), none},
        {announceWith(R"("capabilities":null)"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":{"a":["paste"]})"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":["paste",1])"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":["paste",["paste"]])"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":["copy","paste","paste"])"), announce(0, "", {paste}, {})},
        {announceWith(R"("capabilities":[],"authorized":"paste")"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":[],"authorized":["Paste","paste"])"),
         announce(0, "", {}, {paste})},
        {announceWith(R"("capabilities":[],"contract":"1")"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":[],"contract":-3)"), announce(-3, "", {}, {})},
        {announceWith(R"("capabilities":[],"contract":1.5)"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":[],"contract":1e2)"), announce(0, "", {}, {})},
        {announceWith(R"("capabilities":[],"contract":9223372036854775807)"),
         announce(INT64_MAX, "", {}, {})},
        {announceWith(R"("capabilities":[],"contract":9223372036854775808)"),
         announce(0, "", {}, {})},
        {announceWith(R"("capabilities":[],"contract":-9223372036854775809)"),
         announce(0, "", {}, {})},
        {announceWith(R"("capabilities":[],"version":1.2)"), announce(0, "", {}, {})},
        {announceWith(R"j("capabilities":[],"version":" 1.2.3 (beta)")j"),
         announce(0, "1.2.3beta", {}, {})},
        {announceWith(R"("capabilities":[],"version":"1.2.3-rc.1+build.77")"),
         announce(0, "1.2.3-rc.1build.", {}, {})},
        {announceWith(R"("capabilities":[],"version":"a_b/c\u0000d\u00e9\u0301\u0663")"),
         announce(0, "abcdé\u0301\u0663", {}, {})},
        {announceWith(R"("capabilities":[],"version":"\ud83d\ude00 1")"), announce(0, "1", {}, {})},
        // One scalar of each kept category the rows above leave out (Lu Lt Lm Lo Mc Me Nl No),
        // then one of categories that are dropped (Pc Sm Zs Cf Co Sk).
        {announceWith(
             "\"capabilities\":[],\"version\":\"A\u01C5\u02B0\u05D0\u0903\u20DD\u2160\u00B2"
             "_+ \u200B\uE000^\""),
         announce(0, "A\u01C5\u02B0\u05D0\u0903\u20DD\u2160\u00B2", {}, {})},
        // A repeated key: the last one counts.
        {announceWith(R"("capabilities":["paste"],"capabilities":null)"), announce(0, "", {}, {})},
        {R"({"kind":"bye","kind":"hello"})", HelperMessage::hello()},
    };
    // Announcements need a capabilities key, though null is enough. A wrongly typed field reads as
    // 0, empty text or an empty set. A contract that is a fraction, uses an exponent or lies
    // outside the int64 range also reads as 0. An array holding any non-string element gives an
    // empty set, while unknown names are dropped and duplicates fold into one. A repeated key
    // keeps its last value, which lets a later kind override an unknown one.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(HelperWireFormat::decode(input), expected) << input;
    }
}

TEST(HelperWireFormat, VersionLimitCountsScalarsNotBytes) {
    // Sixteen two-byte letters and then more: the first sixteen are kept whole.
    std::string many;
    for (int i = 0; i < 20; ++i) {
        many += "é";
    }
    std::string sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen += "é";
    }
    // Twenty two-byte letters make 40 bytes. The cut falls after sixteen scalars, so decode keeps
    // 32 bytes and never splits a letter.
    const auto decoded =
        HelperWireFormat::decode(announceWith(R"("capabilities":[],"version":")" + many + "\""));
    EXPECT_EQ(decoded, announce(0, sixteen, {}, {}));
}

TEST(HelperWireFormat, HugeAndDeeplyNestedInputsNeverCrash) {
    const std::string deep(200000, '[');
    // 200,000 unclosed brackets must give nullopt, both as the whole text and as a member value,
    // instead of exhausting the stack.
    EXPECT_EQ(HelperWireFormat::decode(deep), std::nullopt);
    EXPECT_EQ(HelperWireFormat::decode(R"({"kind":"hello","x":)" + deep), std::nullopt);

    // Unread members may be large and deep; the message still reads.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    // 100,000 balanced levels inside a member that is never read must still let hello decode.
    EXPECT_EQ(HelperWireFormat::decode(R"({"kind":"hello","x":)" + nested + "}"),
              HelperMessage::hello());
    // 8 << 20 is 8,388,608 bytes, which is 8 MiB. The string sits before kind, so the reader has
    // to skip past it to find the kind.
    const std::string big(8 << 20, 'a');
    EXPECT_EQ(HelperWireFormat::decode(R"({"x":")" + big + R"(","kind":"hello"})"),
              HelperMessage::hello());
}

} // namespace
} // namespace kestrio
