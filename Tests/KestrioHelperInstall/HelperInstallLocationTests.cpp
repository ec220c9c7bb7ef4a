#include "HelperInstallLocation.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

const std::string home = "/Users/alice";

TEST(HelperInstallLocation, ClassifiesOnlyTheTwoApplicationsFolders) {
    const struct {
        std::string bundle;
        std::string home;
        HelperInstallLocation expected;
    } cases[] = {
        {"/Applications/Example.app", home, HelperInstallLocation::applications},
        {"/Applications/Utilities/Example.app", home, HelperInstallLocation::applications},
        {"/Applications/Kestrio.app/Contents/Library/Helper.app", home,
         HelperInstallLocation::applications},
        {"/Applications", home, HelperInstallLocation::applications},
        {"/Applications/", home, HelperInstallLocation::applications},
        {"/Applications/Example.app/", home, HelperInstallLocation::applications},
        {"/Users/alice/Applications/Example.app", home, HelperInstallLocation::applications},
        {"/Users/alice/Applications/Example.app", home + "/", HelperInstallLocation::applications},
        {"/Users/bob/Applications/Example.app", home, HelperInstallLocation::elsewhere},
        {"/ApplicationsOld/Example.app", home, HelperInstallLocation::elsewhere},
        {"/applications/Example.app", home, HelperInstallLocation::elsewhere},
        {"/Users/alice/Downloads/../../../Applications/Example.app", home,
         HelperInstallLocation::applications},
        {"/Applications/../Users/alice/Downloads/Example.app", home,
         HelperInstallLocation::elsewhere},
        {"/Applications/./Example.app", home, HelperInstallLocation::applications},
        {"/Volumes/Disk/Applications/Example.app", home, HelperInstallLocation::elsewhere},
        {"/tmp/Example.app", home, HelperInstallLocation::elsewhere},
        // Canonically equivalent spellings: precomposed é against e + combining acute.
        {"/Users/Ren\u00e9/Applications/Example.app", "/Users/Rene\u0301",
         HelperInstallLocation::applications},
        {"/Users/Rene\u0301/Applications/Example.app", "/Users/Ren\u00e9",
         HelperInstallLocation::applications},
        {"/Users/Rene/Applications/Example.app", "/Users/Ren\u00e9",
         HelperInstallLocation::elsewhere},
    };
    for (const auto& c : cases) {
        const auto location = HelperInstallLocation::of(c.bundle, c.home);
        EXPECT_EQ(location, c.expected) << c.bundle << " with home " << c.home;
        EXPECT_EQ(location.isFitToRegister(), c.expected == HelperInstallLocation::applications);
    }
}

TEST(HelperInstallLocation, DisplayPathAbbreviatesTheHomeDirectory) {
    const struct {
        std::string path;
        std::string home;
        std::string expected;
    } cases[] = {
        {"/Users/alice/Downloads/Example.app", home, "~/Downloads/Example.app"},
        {"/Users/alice/Downloads/Example.app/", home + "/", "~/Downloads/Example.app"},
        {"/Users/alice", home, "~"},
        {"/Users/alice/", home, "~"},
        {"/Users/alicebob/Example.app", home, "/Users/alicebob/Example.app"},
        {"/Volumes/Disk/Example.app", home, "/Volumes/Disk/Example.app"},
        {"/Volumes/Disk/./Example.app/", home, "/Volumes/Disk/Example.app"},
        {"/Users/alice/a/../b//c", home, "~/b/c"},
        // The home prefix is dropped by user-perceived characters, whatever the spelling.
        {"/Users/Ren\u00e9/Downloads/Ex\u0301.app", "/Users/Rene\u0301",
         "~/Downloads/Ex\u0301.app"},
        {"/Users/Rene\u0301/Downloads/x.app", "/Users/Ren\u00e9", "~/Downloads/x.app"},
        {"/Users/\U0001F468\u200D\U0001F469/x.app", "/Users/\U0001F468\u200D\U0001F469", "~/x.app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperInstallLocation::displayPath(c.path, c.home), c.expected)
            << c.path << " with home " << c.home;
    }
}

TEST(HelperInstallLocation, StandardFormResolvesDotsOnTheText) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"},   {"//", "/"},     {"/a/./b/", "/a/b"},   {"/a/b/..", "/a"},
        {"/..", "/"}, {"/../a", "/a"}, {"/A/b/../C", "/A/C"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(HelperInstallLocation::standardized(input), expected) << input;
    }
}

} // namespace
} // namespace kestrio
