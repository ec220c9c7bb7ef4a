/*
 * Checks how the helper's XPC names and code requirements are built. The service name is the app
 * group with ".helper" appended. Reachability from the sandbox is a case-sensitive test that the
 * service starts with the group followed by a period. Requirement texts are fixed strings with
 * identifiers inserted exactly as given.
 */
#include "HelperCodeRequirement.h"
#include "HelperXPCName.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

TEST(HelperXPCName, ServiceIsTheAppGroupWithHelperSuffix) {
    EXPECT_EQ(HelperXPCName::service("group.com.example.Kestrio"),
              "group.com.example.Kestrio.helper");
    // Nothing is trimmed or validated: an empty group still gains the suffix, and spaces stay.
    EXPECT_EQ(HelperXPCName::service(""), ".helper");
    EXPECT_EQ(HelperXPCName::service(" Odd Group "), " Odd Group .helper");
}

TEST(HelperXPCName, ReachabilityIsAPrefixFollowedByAPeriod) {
    const std::string group = "group.com.example.Kestrio";
    const struct {
        std::string service, group;
        bool reachable;
    } cases[] = {
        {HelperXPCName::service(group), group, true},
        {group + ".", group, true},
        {group, group, false},
        {group + "x.helper", group, false},
        {group + "-helper", group, false},
        {"group.com.example.kestrio.helper", group, false},
        {"com.example.Kestrio.helper", group, false},
        {".helper", "", true},
        {"helper", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperXPCName::isReachableFromSandbox(c.service, c.group), c.reachable)
            << c.service << " in " << c.group;
    }
}

TEST(HelperCodeRequirement, FixedTextsAroundVerbatimIdentifiers) {
    const std::string helper = HelperCodeRequirement::helper("ABCDE12345");
    EXPECT_EQ(helper, "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
    // 57 fixed characters, the 10-character team identifier and a closing quote make 68.
    EXPECT_EQ(helper.size(), 68u);

    const std::string app = HelperCodeRequirement::app("ABCDE12345", "com.example.Kestrio");
    EXPECT_EQ(app, "anchor apple generic and (certificate leaf[subject.OU] = \"ABCDE12345\" or "
                   "(certificate leaf[subject.O] = \"Apple Inc.\" and identifier "
                   "\"com.example.Kestrio\"))");
    // The 136 covers the fixed text plus the 10-character team identifier, so only the bundle
    // identifier's length varies.
    EXPECT_EQ(app.size(), 136u + std::string("com.example.Kestrio").size());

    // Quotes and parentheses in either identifier are inserted unescaped.
    EXPECT_EQ(HelperCodeRequirement::app("A\"(B)", "x\"y"),
              "anchor apple generic and (certificate leaf[subject.OU] = \"A\"(B)\" or "
              "(certificate leaf[subject.O] = \"Apple Inc.\" and identifier \"x\"y\"))");
}

} // namespace
} // namespace kestrio
