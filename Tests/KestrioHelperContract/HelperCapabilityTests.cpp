/*
 * Tests that a capability parses only from its exact raw spelling and writes back the same text,
 * and that allCases lists exactly one case. They also check that an announcement treats a
 * capability as usable only when it is in the authorized set, whatever the capabilities set holds.
 * Announcement equality compares both sets as sets, so repeated inserts change nothing.
 */
#include "HelperCapability.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

TEST(HelperCapability, RawValuesMatchWholeAndCaseSensitive) {
    EXPECT_EQ(HelperCapability::fromRawValue("paste"), HelperCapability::paste);
    // Each rejected input differs from "paste" only by case, surrounding whitespace, a trailing
    // newline or being another word, so parsing must match the whole string byte for byte.
    for (const char* other : {"Paste", "", "copy", " paste", "paste\n", "PASTE"}) {
        EXPECT_EQ(HelperCapability::fromRawValue(other), std::nullopt) << other;
    }
    EXPECT_EQ(HelperCapability(HelperCapability::paste).rawValue(), "paste");
    ASSERT_EQ(HelperCapability::allCases.size(), 1u);
    EXPECT_EQ(HelperCapability::allCases[0], HelperCapability::paste);
}

TEST(HelperAnnouncement, UsableOnlyWhenAuthorized) {
    const HelperAnnouncement ableNotAllowed{1, "1.0.0", {HelperCapability::paste}, {}};
    const HelperAnnouncement allowedOnly{1, "1.0.0", {}, {HelperCapability::paste}};
    EXPECT_FALSE(ableNotAllowed.isUsable(HelperCapability::paste));
    EXPECT_TRUE(allowedOnly.isUsable(HelperCapability::paste));
    EXPECT_EQ(HelperAnnouncement::currentContract, 1);
}

TEST(HelperAnnouncement, EqualityComparesSetsAsSets) {
    HelperCapabilitySet filledOneWay;
    filledOneWay.insert(HelperCapability::paste);
    // The second insert of paste adds nothing, so filledOneWay ends up equal to the one-element
    // braced set used in b.
    filledOneWay.insert(HelperCapability::paste);
    const HelperAnnouncement a{1, "1.2.3", filledOneWay, {HelperCapability::paste}};
    const HelperAnnouncement b{1, "1.2.3", {HelperCapability::paste}, filledOneWay};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, (HelperAnnouncement{1, "1.2.3", {HelperCapability::paste}, {}}));
    EXPECT_NE(a, (HelperAnnouncement{2, "1.2.3", {HelperCapability::paste}, filledOneWay}));
}

} // namespace
} // namespace kestrio
