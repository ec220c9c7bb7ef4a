/*
 * Checks how HelperInstallLocation classifies a helper bundle path against a home directory, and
 * how it shortens a path for display. Each table row goes through HelperInstallLocation::of or
 * displayPath, and some rows add a resolver that maps paths through a fixed set of symbolic links.
 * standardized is tested on its own for its purely textual handling of dots and slashes. The
 * expected results say which folders count as Applications folders: paths are compared by whole
 * components after dots are resolved, letter case matters, canonically equivalent Unicode
 * spellings are equal, and components that are not UTF-8 are compared byte for byte.
 */
#include "HelperInstallLocation.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

// Default home for most rows. Rows that pass home + "/" check that a trailing slash on the home
// changes nothing.
const std::string home = "/Users/alice";

// Every row expects elsewhere unless the bundle is under /Applications or under the home's own
// Applications folder. /ApplicationsOld is rejected, so the match is by component rather than by
// string prefix. /applications is rejected, so case matters. Dots are resolved before matching: in
// the Downloads/../../.. row, each ".." removes one of Downloads, the home's last component and
// Users, which leaves /Applications/Example.app. In the last two rows, \xff followed by e + U+0301
// does not equal \xff followed by U+00E9, because a component with \xff is compared byte for byte.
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
        // A component that is not UTF-8 is compared byte for byte; the others still count
        // canonically equivalent spellings as equal.
        {"/Users/\xff/Applications/Example.app", "/Users/\xff",
         HelperInstallLocation::applications},
        {"/Users/Ren\u00e9/Applications/\xff.app", "/Users/Rene\u0301",
         HelperInstallLocation::applications},
        {"/Users/Rene\u0301/Applications/\xff.app", "/Users/Ren\u00e9",
         HelperInstallLocation::applications},
        {"/Users/\xff"
         "e\u0301/Applications/x.app",
         "/Users/\xff\u00e9", HelperInstallLocation::elsewhere},
        {"/Users/Ren\u00e9/Applications/\xff.app", "/Users/Ren\u00e9",
         HelperInstallLocation::applications},
        {"/Users/\xfe/Applications/Example.app", "/Users/\xff", HelperInstallLocation::elsewhere},
    };
    for (const auto& c : cases) {
        const auto location = HelperInstallLocation::of(c.bundle, c.home);
        // The message names both bundle and home, so a failing row can be told apart from the
        // others.
        EXPECT_EQ(location, c.expected) << c.bundle << " with home " << c.home;
        // isFitToRegister must agree with the classification on every row: it is true exactly when
        // the location is applications.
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
        // The home prefix is dropped by path components, whatever the spelling.
        {"/Users/Ren\u00e9/Downloads/Ex\u0301.app", "/Users/Rene\u0301",
         "~/Downloads/Ex\u0301.app"},
        {"/Users/Rene\u0301/Downloads/x.app", "/Users/Ren\u00e9", "~/Downloads/x.app"},
        {"/Users/\U0001F468\u200D\U0001F469/x.app", "/Users/\U0001F468\u200D\U0001F469", "~/x.app"},
        // The home ends at a component boundary even where its last character would join the
        // "/" that follows into one user-perceived character (U+0600 is a prepended mark).
        {"/Users/h\u0600/x", "/Users/h\u0600", "~/x"},
        {"/Users/h\u0600/Downloads/x.app/", "/Users/h\u0600/", "~/Downloads/x.app"},
        {"/Users/h\u0600", "/Users/h\u0600", "~"},
        {"/Users/h\u0600\xff/x", "/Users/h\u0600\xff", "~/x"},
        // A component that is not UTF-8 leaves the others compared up to canonical equivalence.
        {"/Users/Ren\u00e9/\xff.app", "/Users/Rene\u0301", "~/\xff.app"},
        {"/Users/Rene\u0301/\xff"
         "e\u0301",
         "/Users/Ren\u00e9",
         "~/\xff"
         "e\u0301"},
        {"/Users/Ren\u00e9/\xff.app", "/Users/Ren\u00e9", "~/\xff.app"},
        {"/Users/\xff\xfe/x.app", "/Users/\xff\xfe", "~/x.app"},
        {"/Users/\xff\xfe", "/Users/\xff\xfe/", "~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperInstallLocation::displayPath(c.path, c.home), c.expected)
            << c.path << " with home " << c.home;
    }
}

// A file system of symbolic links: /home is /var/home, Alice's Applications folder is /data/apps,
// Bob's home is /data/bob.
std::string resolved(std::string_view path) {
    // Links are applied in table order, each at most once, and each one sees the result of the
    // previous one. A path under /home/<user>/Applications is therefore rewritten to /var/home
    // first, and can then match the second link and become /data/apps.
    const std::pair<std::string, std::string> links[] = {
        {"/home", "/var/home"},
        {"/var/home/alice/Applications", "/data/apps"},
        {"/var/home/bob", "/data/bob"},
    };
    std::string result(path);
    for (const auto& [link, target] : links) {
        // The path must equal the link or continue with "/" after it, so only whole components
        // match; a path like "/homework" is left alone.
        if (result == link || result.starts_with(link + "/")) {
            // substr keeps everything after the link, including its leading "/", so the target is
            // joined to the rest without a doubled or missing separator.
            result = target + result.substr(link.size());
        }
    }
    return result;
}

// Bundle paths may arrive already resolved while the home is given as typed, so of and displayPath
// compare through the resolver. "/data/apps/K.app" counts as applications for the home whose
// Applications folder links there, but it is displayed in full because it is not under the
// resolved home. In the last row, the home "/var/home/alice/Downloads/.." standardizes to
// /var/home/alice. The bundle resolves to /var/home/alice/Downloads/K.app, which is outside the
// resolved Applications folder (/data/apps), yet it is displayed as "~/Downloads/K.app".
TEST(HelperInstallLocation, AHomeOrApplicationsFolderReachedThroughALink) {
    const struct {
        std::string bundle;
        std::string home;
        HelperInstallLocation expected;
        std::string display;
    } cases[] = {
        // The bundle path comes resolved while the home is given as the user reaches it.
        {"/var/home/carol/Applications/K.app", "/home/carol", HelperInstallLocation::applications,
         "~/Applications/K.app"},
        {"/home/carol/Applications/K.app", "/home/carol", HelperInstallLocation::applications,
         "~/Applications/K.app"},
        {"/data/apps/K.app", "/home/alice", HelperInstallLocation::applications,
         "/data/apps/K.app"},
        {"/home/alice/Applications/K.app", "/home/alice", HelperInstallLocation::applications,
         "~/Applications/K.app"},
        {"/data/bob/Applications/K.app", "/home/bob", HelperInstallLocation::applications,
         "~/Applications/K.app"},
        {"/var/home/carol/Downloads/K.app", "/home/carol", HelperInstallLocation::elsewhere,
         "~/Downloads/K.app"},
        // Another user's folders, reached or resolved, still do not count.
        {"/data/apps/K.app", "/home/carol", HelperInstallLocation::elsewhere, "/data/apps/K.app"},
        {"/var/home/alice/Applications/K.app", "/home/carol", HelperInstallLocation::elsewhere,
         "/var/home/alice/Applications/K.app"},
        // The resolved bundle must lie under the resolved root, not under the root as given.
        {"/home/alice/Downloads/K.app", "/var/home/alice/Downloads/..",
         HelperInstallLocation::elsewhere, "~/Downloads/K.app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperInstallLocation::of(c.bundle, c.home, resolved), c.expected)
            << c.bundle << " with home " << c.home;
        EXPECT_EQ(HelperInstallLocation::displayPath(c.bundle, c.home, resolved), c.display)
            << c.bundle << " with home " << c.home;
    }
    // Without links followed, a resolved bundle path is elsewhere.
    EXPECT_EQ(HelperInstallLocation::of("/var/home/carol/Applications/K.app", "/home/carol"),
              HelperInstallLocation::elsewhere);
}

// Only the text is used here, with no file system lookup. "." and empty components are dropped,
// and ".." removes the previous component but cannot climb above "/" ("/.." gives "/"). A trailing
// slash is removed and letter case is kept, so "/A/b/../C" gives "/A/C".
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
