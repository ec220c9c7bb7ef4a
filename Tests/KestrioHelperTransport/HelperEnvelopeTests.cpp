/*
 * Checks that HelperEnvelope::text passes well-formed UTF-8 through and turns each ill-formed byte
 * into the replacement character. Also checks that every kind of message written with put into an
 * XPCDictionary reads back equal through message, even when a payload carries a stray byte.
 */
#include "HelperEnvelope.h"

#include <gtest/gtest.h>

using namespace kestrio;

namespace {

const std::string replacement = "\xEF\xBF\xBD";

struct TextCase {
    std::string bytes;
    std::string text;
};

} // namespace

TEST(HelperEnvelope, TextKeepsWellFormedUTF8AndReplacesEachIllFormedByte) {
    // A rejected sequence gives one replacement per byte, not one per sequence. The overlong pair
    // gives two, the surrogate three and the too-high sequence four. A truncated lead byte gives
    // one, and an embedded NUL survives because the input is a sized std::string.
    const TextCase cases[] = {
        {"", ""},
        {"{\"kind\":\"hello\"}\n", "{\"kind\":\"hello\"}\n"},
        {"gr\xC3\xBC\xC3\x9F"
         "e \xE3\x81\x82 \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F"
         "e \xE3\x81\x82 \xF0\x9F\x98\x80"},
        {"\xFF", replacement},
        {"abc\x80", "abc" + replacement},
        {"a\xC3", "a" + replacement},                                                // cut short
        {"\xC0\xAF", replacement + replacement},                                     // overlong
        {"x\xED\xA0\x80y", "x" + replacement + replacement + replacement + "y"},     // surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement}, // too high
        {"\xC3\xA9\xFE\xC3\xA9", "\xC3\xA9" + replacement + "\xC3\xA9"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [bytes, text] : cases) {
        // PrintToString shows the raw input bytes when a case fails.
        EXPECT_EQ(HelperEnvelope::text(bytes), text) << testing::PrintToString(bytes);
    }
}

TEST(HelperEnvelope, AMessagePutIsTheMessageRead) {
    const HelperMessage messages[] = {
        HelperMessage::hello(),
        HelperMessage::request(HelperCapability::paste),
        HelperMessage::response(HelperCapability::paste, true),
    };
    for (const auto& message : messages) {
        // A fresh dictionary for each message, so nothing left over from the previous one can make
        // it read back.
        XPCDictionary dictionary;
        HelperEnvelope::put(message, dictionary);
        EXPECT_EQ(HelperEnvelope::message(dictionary), message);
    }
    // A byte that is not UTF-8 is read as U+FFFD, which a version does not keep: the message
    // still reads, rather than the whole text being refused.
    XPCDictionary broken;
    broken.setString(HelperEnvelope::payloadKey,
                     "{\"kind\":\"announce\",\"contract\":1,\"version\":\"1.\xFF"
                     "0\",\"capabilities\":[\"paste\"],\"authorized\":[]}\n");
    // Only the bad byte in the version is lost, so the expected version is "1.0" while every other
    // field decodes as written.
    HelperAnnouncement announcement;
    announcement.contract = 1;
    announcement.version = "1.0";
    announcement.capabilities = {HelperCapability::paste};
    EXPECT_EQ(HelperEnvelope::message(broken), HelperMessage::announce(announcement));
}
