/*
 * Checks the Linux adapters of the helper against real files, pipes, processes and a private bus.
 * Most tests build their state in a TemporaryFolder and hand it in through constructors, lambdas
 * or setenv, so no real home, trash or session bus is touched. Where a kernel limit or another
 * user is needed, the test forks a child that applies it, runs the adapter and sends back the
 * outcome as text through a pipe, which the parent reads to end of file before reaping the child.
 * The tmpfs fixtures mount a file system of their own and skip their tests where none can be
 * mounted.
 */
#include "HelperRegistration.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Portal/PortalGrantStore.h"
#include "Linux/Setup/ActivationFileLoginItems.h"
#include "Linux/Setup/FreedesktopTrash.h"
#include "Linux/Setup/LinuxPlaces.h"
#include "Linux/Setup/QtAlerts.h"
#include "Linux/Setup/RunningAgent.h"
#include "Linux/Setup/SessionAccess.h"
#include "Linux/Setup/TerminalAlerts.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"
#include "Support/Tmpfs.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrio {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using ServiceStatus = HelperLoginItems::ServiceStatus;

// Reads a whole file into a string; a path that cannot be opened yields an empty string rather
// than an error.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are made first, so a test can write deep into a fresh temporary folder; an
// existing file is truncated and replaced.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Wraps the given key and value entries in a minimal XML property list with one top-level dict,
// the form the adapters parse for Info.plist and launch agent lists.
std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

// When the executable sits directly in Contents/MacOS, the bundle is the folder above Contents;
// otherwise it is the executable's own folder, even when a Contents/MacOS lies further up, as the
// third case shows.
TEST(LinuxHelperSystem, BundleOfTheExecutable) {
    EXPECT_EQ(LinuxHelperSystem::bundleOf("/Applications/K.app/Contents/MacOS/KestrioHelper"),
              "/Applications/K.app");
    EXPECT_EQ(LinuxHelperSystem::bundleOf("/opt/k/bin/KestrioHelper"), "/opt/k/bin");
    EXPECT_EQ(LinuxHelperSystem::bundleOf("/a/Contents/MacOS/sub/KestrioHelper"),
              "/a/Contents/MacOS/sub");
}

// Only the form KestrioHelper --job-label=VALUE counts: exactly one argument after the program
// name, with the value joined by '='. An empty value gives an empty label, not nullopt; a separate
// value, an extra argument, a single dash, or the flag standing as argv[0] all give nullopt.
TEST(LinuxHelperSystem, TheJobLabelIsTheOneArgumentTheActivationLineGives) {
    const struct {
        std::vector<const char*> argv;
        std::optional<std::string> expected;
    } cases[] = {
        {{"KestrioHelper", "--job-label=org.k.Helper"}, "org.k.Helper"},
        {{"KestrioHelper", "--job-label="}, ""},
        {{"KestrioHelper"}, std::nullopt},
        {{"KestrioHelper", "--job-label", "org.k.Helper"}, std::nullopt},
        {{"KestrioHelper", "--job-label=org.k.Helper", "more"}, std::nullopt},
        {{"KestrioHelper", "-job-label=org.k.Helper"}, std::nullopt},
        {{"--job-label=org.k.Helper"}, std::nullopt},
    };
    // The last argument is printed with a failure so the failing case can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxHelperSystem::jobLabelOf(static_cast<int>(c.argv.size()), c.argv.data()),
                  c.expected)
            << c.argv.back();
    }
    // Reported as the job's variable, over one the environment may hold.
    setenv("XPC_SERVICE_NAME", "inherited", 1);
    EXPECT_EQ(LinuxHelperSystem(nullptr, "org.k.Helper").environment().at("XPC_SERVICE_NAME"),
              "org.k.Helper");
    // Built without a label, the environment passes the inherited value through unchanged; the
    // variable is unset afterwards so later tests start without it.
    EXPECT_EQ(LinuxHelperSystem().environment().at("XPC_SERVICE_NAME"), "inherited");
    unsetenv("XPC_SERVICE_NAME");
}

// LANGUAGE's colon-separated entries come first, then the locale variables. Codeset and @modifier
// are dropped and '_' becomes '-', so LANGUAGE=ja:en_GB with LANG=de_DE.UTF-8 gives ja, en-GB,
// de-DE. An empty variable counts as unset, a tag appears once (fr_FR@euro and fr_FR.UTF-8 give
// one fr-FR), and the first non-empty of LC_ALL, LC_MESSAGES and LANG being C or POSIX empties the
// list.
TEST(LinuxHelperSystem, LocaleVariablesBecomeLanguageTags) {
    using Env = std::map<std::string, std::string>;
    const struct {
        Env environment;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {}},
        {{{"LANG", "ja_JP.UTF-8"}}, {"ja-JP"}},
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANG", "POSIX"}, {"LC_ALL", "C"}}, {}},
        {{{"LANGUAGE", "ja:en_GB"}, {"LANG", "de_DE.UTF-8"}}, {"ja", "en-GB", "de-DE"}},
        {{{"LANGUAGE", ""}, {"LC_MESSAGES", "fr_FR@euro"}, {"LANG", "fr_FR.UTF-8"}}, {"fr-FR"}},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, {"en-US", "ja-JP"}},
        // Messages in the C locale are untranslated, whatever LANGUAGE asks for.
        {{{"LANGUAGE", "ja"}, {"LC_ALL", "C"}}, {}},
        {{{"LANGUAGE", "ja"}, {"LC_ALL", "POSIX"}, {"LANG", "ja_JP.UTF-8"}}, {}},
        {{{"LANGUAGE", "ja"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, {}},
        {{{"LANGUAGE", "ja"}, {"LANG", "C"}}, {}},
        {{{"LANGUAGE", "ja"}, {"LC_ALL", ""}, {"LC_MESSAGES", "C"}}, {}},
        {{{"LANGUAGE", "ja"}, {"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "C"}}, {"ja", "ja-JP"}},
        {{{"LANGUAGE", "ja"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "C"}}, {"ja", "de-DE"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxHelperSystem::languagesFrom(c.environment), c.expected);
    }
}

// Only a CFBundleShortVersionString whose value is a <string> is returned. An integer value,
// another key, text that is no property list and a missing file each give nullopt.
TEST(LinuxHelperSystem, OnlyAStringShortVersionCounts) {
    TemporaryFolder folder;
    const auto path = folder.path() / "Info.plist";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {plist("<key>CFBundleShortVersionString</key><string>2.4.1</string>"), "2.4.1"},
        {plist("<key>CFBundleShortVersionString</key><integer>2</integer>"), std::nullopt},
        {plist("<key>CFBundleVersion</key><string>2.4.1</string>"), std::nullopt},
        {"not a property list", std::nullopt},
    };
    // A list is read up to 64 KiB, and refused past that.
    const auto padded = [](std::size_t size) {
        // Builds a list of exactly `size` bytes: `bare` measures the list with an empty Pad
        // string, and Pad is then filled with the difference in 'x's, so size must be at least
        // bare.size().
        const std::string entry = "<key>CFBundleShortVersionString</key><string>2.4.1</string>";
        const std::string bare = plist(entry + "<key>Pad</key><string></string>");
        return plist(entry + "<key>Pad</key><string>" + std::string(size - bare.size(), 'x') +
                     "</string>");
    };
    // Confirms the padding arithmetic hit 65536 bytes, so the two boundary cases below sit exactly
    // on and one past the limit.
    ASSERT_EQ(padded(64 * 1024).size(), 64u * 1024);
    // Exactly 64 KiB still yields the version; one byte more yields nullopt, even though the entry
    // itself is intact.
    for (const auto& [text, expected] :
         {std::pair<std::string, std::optional<std::string>>{padded(64 * 1024), "2.4.1"},
          {padded(64 * 1024 + 1), std::nullopt}}) {
        write(path, text);
        EXPECT_EQ(LinuxHelperSystem::shortVersionOf(path), expected) << text.size();
    }
    for (const auto& [text, expected] : cases) {
        write(path, text);
        EXPECT_EQ(LinuxHelperSystem::shortVersionOf(path), expected) << text;
    }
    EXPECT_EQ(LinuxHelperSystem::shortVersionOf((folder.path() / "missing").string()),
              std::nullopt);
}

// Opening a FIFO for reading blocks until a writer opens it, so the reader runs on its own thread
// and is given ten seconds to return nullopt without waiting.
TEST(LinuxHelperSystem, AFifoAsTheInfoListIsNotWaitedOn) {
    TemporaryFolder folder;
    const auto path = folder.path() / "Info.plist";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    auto version =
        std::async(std::launch::async, [&path] { return LinuxHelperSystem::shortVersionOf(path); });
    // If the reader is still blocked, opening the FIFO for writing releases it, so version.get()
    // returns and the test fails rather than hanging.
    if (version.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waits for a writer of the FIFO";
        close(open(path.c_str(), O_WRONLY)); // lets it go
    }
    EXPECT_EQ(version.get(), std::nullopt);
}

// forgetTrust finds the grant folder through XDG_STATE_HOME, which the test points at its
// temporary folder. The store is opened at that same path, so its saved token is the one
// forgetTrust must delete.
TEST(LinuxHelperSystem, ForgettingTheTrustDeletesTheKeptGrantAndItsFolder) {
    testing::SavedEnvironment saved{"XDG_STATE_HOME"};
    TemporaryFolder folder;
    setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
    const PortalGrantStore store(folder.path() / "kestrio-helper");
    ASSERT_TRUE(store.save("token-1"));
    LinuxHelperSystem().forgetTrust();
    EXPECT_FALSE(fs::exists(folder.path() / "kestrio-helper"));
    // Nothing kept: nothing to do, and nothing of anyone else's in the folder goes.
    write(folder.path() / "kestrio-helper/other", "x");
    // With no grant saved, a second forgetTrust must leave an unrelated file in that folder as it
    // is.
    LinuxHelperSystem().forgetTrust();
    EXPECT_EQ(read(folder.path() / "kestrio-helper/other"), "x");
}

// One bundle holding a launch agent list whose Label, BundleProgram and MachServices key the
// registration tests rely on. Members are initialised in declaration order, so folder comes before
// the paths built from it, and dataHome before items, which uses it.
class LoginItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        write(
            bundle / "Contents/Library/LaunchAgents" / plistName,
            plist("<key>Label</key><string>com.example.KestrioHelper</string>"
                  "<key>BundleProgram</key><string>Contents/MacOS/KestrioHelper</string>"
                  "<key>MachServices</key><dict><key>group.com.example.Kestrio.helper</key><true/>"
                  "</dict>"));
    }

    TemporaryFolder folder;
    fs::path bundle = folder.path() / "Applications/Kestrio Helper.app";
    const std::string plistName = "com.example.KestrioHelper.plist";
    fs::path dataHome = folder.path() / "data";
    // The bundle path is fetched through the lambda on each call, so a test that reassigns
    // `bundle` is seen by items without rebuilding it.
    ActivationFileLoginItems items{[this] { return bundle.string(); }, dataHome.string()};
    // The activation file is named after the list's MachServices key, under
    // dataHome/dbus-1/services.
    fs::path activation = dataHome / "dbus-1/services/group.com.example.Kestrio.helper.service";
};

TEST_F(LoginItemsTest, RegisterWritesTheActivationFileAndUnregisterRemovesIt) {
    // Unregistering what was never registered reports the system's text for the missing file
    // instead of succeeding.
    EXPECT_EQ(items.status(plistName), ServiceStatus::notRegistered);
    EXPECT_EQ(items.unregisterAgent(plistName), "No such file or directory");
    EXPECT_EQ(items.registerAgent(plistName), std::nullopt);
    EXPECT_EQ(items.status(plistName), ServiceStatus::enabled);
    // The folders made for it are the user's alone.
    for (const auto& made : {dataHome, dataHome / "dbus-1", dataHome / "dbus-1/services"}) {
        // Every folder the registration creates, dataHome included, gets mode 0700.
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    }
    // The Exec line quotes the bundle path, which here contains a space, appends BundleProgram and
    // passes the list's Label as --job-label.
    EXPECT_EQ(read(activation), "[D-BUS Service]\nName=group.com.example.Kestrio.helper\n"
                                "Exec=\"" +
                                    bundle.string() +
                                    "/Contents/MacOS/KestrioHelper\" "
                                    "--job-label=com.example.KestrioHelper\n");
    // Registering again replaces the file whole; nothing else is left in the folder.
    EXPECT_EQ(items.registerAgent(plistName), std::nullopt);
    // A single entry after the second registration shows that no temporary file is left beside the
    // activation file.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(activation.parent_path()), fs::directory_iterator{}),
        1);
    EXPECT_EQ(items.unregisterAgent(plistName), std::nullopt);
    EXPECT_EQ(items.status(plistName), ServiceStatus::notRegistered);
}

TEST_F(LoginItemsTest, AMissingPropertyListOrAnUnfitPathIsRefused) {
    // A list name with no file under LaunchAgents reports notFound, and registering it returns a
    // reason.
    EXPECT_EQ(items.status("other.plist"), ServiceStatus::notFound);
    EXPECT_NE(items.registerAgent("other.plist"), std::nullopt);

    // Bundle paths with a double quote, backslash, newline, DEL or a byte that is not valid UTF-8
    // must each be refused with a reason containing "cannot be registered", and no activation file
    // written.
    for (const std::string bad : {"A\"B.app", "A\\B.app", "A\nB.app",
                                  "A\x7f"
                                  "B.app",
                                  "A\xff.app"}) {
        // The bundle is moved to the odd name with its Contents copied, so the list is found
        // there, and restored after each case.
        const fs::path original = bundle;
        bundle = folder.path() / bad;
        fs::create_directories(bundle);
        fs::copy(original / "Contents", bundle / "Contents", fs::copy_options::recursive);
        const auto reason = items.registerAgent(plistName);
        ASSERT_NE(reason, std::nullopt);
        EXPECT_NE(reason->find("cannot be registered"), std::string::npos);
        EXPECT_FALSE(fs::exists(activation));
        bundle = original;
    }
}

// Builds a list with the MachServices key unchanged but a chosen Label and BundleProgram.
TEST_F(LoginItemsTest, APropertyListThatNamesAnotherAgentOrAProgramOutsideIsRefused) {
    const auto agentWith = [](const std::string& label, const std::string& program) {
        return plist("<key>Label</key><string>" + label +
                     "</string><key>BundleProgram</key><string>" + program +
                     "</string><key>MachServices</key><dict><key>group.com.example.Kestrio."
                     "helper</key><true/></dict>");
    };
    // Refused: a label other than the list's own name, one with extra text, an absolute program, a
    // program that climbs out through '..', one with an empty path component, and an empty
    // program. status reports each as notFound.
    const std::pair<std::string, std::string> refused[] = {
        {"com.example.Other", "Contents/MacOS/KestrioHelper"},
        {"com.example.KestrioHelper x=1", "Contents/MacOS/KestrioHelper"},
        {"com.example.KestrioHelper", "/usr/bin/xterm"},
        {"com.example.KestrioHelper", "../../../usr/bin/xterm"},
        {"com.example.KestrioHelper", "Contents/../../x"},
        {"com.example.KestrioHelper", "Contents//MacOS/KestrioHelper"},
        {"com.example.KestrioHelper", ""},
    };
    const fs::path list = bundle / "Contents/Library/LaunchAgents" / plistName;
    for (const auto& [label, program] : refused) {
        write(list, agentWith(label, program));
        EXPECT_EQ(items.status(plistName), ServiceStatus::notFound) << label << " " << program;
        EXPECT_NE(items.registerAgent(plistName), std::nullopt) << label << " " << program;
        EXPECT_FALSE(fs::exists(activation)) << label << " " << program;
    }
    // A program inside Contents that is not named KestrioHelper and holds a space is accepted.
    write(list, agentWith("com.example.KestrioHelper", "Contents/MacOS/Other Name"));
    EXPECT_EQ(items.registerAgent(plistName), std::nullopt);
}

// Runs `writer` in a child whose files may hold at most 40 bytes, so the writer's write is cut
// short and the next one refused; what the writer reported.
std::string reportedUnderAFileSizeLimit(const std::function<std::optional<std::string>()>& writer) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child, so the writer gets to report the error.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        // A writer returning nullopt is reported as "none", which no expected error text equals.
        const std::string reason = writer().value_or("none");
        (void)!::write(fds[1], reason.data(), reason.size());
        // _exit ends the forked child without running exit handlers or flushing stdio buffers it
        // shares with the test runner.
        _exit(0);
    }
    // The parent closes its copy of the write end; otherwise the read loop would never see end of
    // file once the child exits.
    close(fds[1]);
    std::string reason;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        reason.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Reaps the child after its pipe is drained.
    waitpid(child, nullptr, 0);
    return reason;
}

// "File too large" is the system's text for EFBIG: the registration must report the short write's
// own error, and leave neither the activation file nor a partial file in its folder.
TEST_F(LoginItemsTest, AShortWriteReportsTheRealError) {
    EXPECT_EQ(reportedUnderAFileSizeLimit([this] { return items.registerAgent(plistName); }),
              "File too large");
    EXPECT_FALSE(fs::exists(activation));
    EXPECT_TRUE(fs::is_empty(activation.parent_path()));

    // The trash under the same limit must also report EFBIG, keep the item in place and leave no
    // info file behind.
    const auto item = folder.path() / "Applications/K.app";
    write(item / "x", "x");
    FreedesktopTrash trash(dataHome.string());
    EXPECT_EQ(reportedUnderAFileSizeLimit([&] { return trash.trashItem(item.string()); }),
              "File too large");
    EXPECT_TRUE(fs::exists(item));
    EXPECT_TRUE(fs::is_empty(dataHome / "Trash/info"));
}

// Windows count as seen when a display variable is set and no listed platform draws nowhere. An
// entry named offscreen or minimal, in any case, with ":options" or after ';', makes the answer
// false. "offscreenish" is another name, and empty strings count as unset.
TEST(QtAlerts, WindowsAreShownOnlyWhereTheyWouldBeSeen) {
    const struct {
        const char* platform;
        const char* wayland;
        const char* display;
        bool expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"", "", "", false},
        {nullptr, nullptr, ":0", true},
        {nullptr, "wayland-0", nullptr, true},
        {"xcb", nullptr, nullptr, true},
        {"wayland;xcb", "wayland-0", ":0", true},
        // Platforms that draw nowhere, also with options or after another one in the list.
        {"offscreen", nullptr, ":0", false},
        {"minimal", "wayland-0", nullptr, false},
        {"minimal:enable_fonts", nullptr, ":0", false},
        {"xcb;offscreen", nullptr, ":0", false},
        {"offscreenish", nullptr, ":0", true},
        // The toolkit matches names without case.
        {"OFFSCREEN", nullptr, ":0", false},
        {"Offscreen", "wayland-0", nullptr, false},
        {"xcb;MINIMAL:enable_fonts", nullptr, ":0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QtAlerts::windowsWouldBeSeen(c.platform, c.wayland, c.display), c.expected)
            << (c.platform ? c.platform : "(unset)") << " " << (c.display ? c.display : "");
    }
}

// arguments and environment are NUL-separated as read from a process. The label must come as a
// --job-label argument after the program name or as XPC_SERVICE_NAME. The executable must lie in
// some bundle's Contents/MacOS, under any file name, and a trailing " (deleted)" is dropped before
// the bundle is taken.
TEST(RunningAgent, TheJobIsKnownByItsLabelFromAnyCopyAlsoAfterItsExecutableWasReplaced) {
    using namespace std::string_literals;
    const std::string bundle = "/home/u/Applications/K.app";
    const std::string exe = bundle + "/Contents/MacOS/KestrioHelper";
    // The "s" literals keep their embedded NULs; a plain string literal would stop at the first
    // one.
    const std::string byArgument = exe + "\0--job-label=org.k.Helper"s;
    const std::string byEnvironment = "HOME=/home/u\0XPC_SERVICE_NAME=org.k.Helper\0"s;
    const std::optional<std::string> none;
    const struct {
        std::string executable, arguments, environment;
        std::optional<std::string> expected;
    } cases[] = {
        {exe, byArgument, "", bundle},
        {exe + " (deleted)", byArgument, "", bundle},
        {bundle + "/Contents/MacOS/Old (deleted)", byArgument, "", bundle},
        {exe, exe + "\0"s, byEnvironment, bundle},
        // Another copy is the helper all the same, and says which copy it is.
        {"/opt/K.app/Contents/MacOS/KestrioHelper", byArgument, byEnvironment, "/opt/K.app"},
        {bundle + "2/Contents/MacOS/KestrioHelper", byArgument, "", bundle + "2"},
        // Not an executable of a bundle.
        {bundle + " (deleted)", byArgument, "", none},
        {"/usr/bin/KestrioHelper", byArgument, "", none},
        {bundle + "/Contents/MacOS/", byArgument, "", none},
        // Without the label, with another one, or with it only as the program's own name.
        {exe, exe + "\0"s, "HOME=/home/u", none},
        {exe, exe + "\0--job-label=org.k.Helper2"s, "XPC_SERVICE_NAME=org.k", none},
        {exe, "--job-label=org.k.Helper"s, "", none},
        {"", byArgument, "", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            RunningAgent::bundleOfJob(c.executable, c.arguments, c.environment, "org.k.Helper"),
            c.expected)
            << c.executable << " | " << c.arguments << " | " << c.environment;
    }
}

TEST(SessionAccess, WhatSetupSaysFollowsTheWayInTheHelperChose) {
    using Choice = SessionInput::Choice;
    using Access = HelperSessionAccess;
    int asked = 0;
    // Each call builds a portal query that returns the given version and counts how often it is
    // asked, so each case can check the portal is only consulted for Choice::portal.
    const auto portal = [&asked](std::optional<std::uint32_t> version) {
        return [&asked, version] {
            ++asked;
            return version;
        };
    };
    const struct {
        Choice choice;
        std::optional<std::uint32_t> portalVersion;
        Access expected;
        // Cases that name no display keep ":0"; nullptr or "" stand for a session without one.
        const char* display = ":0";
    } cases[] = {
        {Choice::virtualKeyboard, 2, Access::virtualKeyboard},
        {Choice::xtest, 2, Access::x11},
        {Choice::xtest, 2, Access::none, nullptr},
        {Choice::xtest, 2, Access::none, ""},
        {Choice::none, 2, Access::none},
        // Left open: a display or compositor that did not answer yet, or neither variable.
        {Choice::undecided, 2, Access::unknown},
        {Choice::undecided, 2, Access::none, nullptr},
        // The portal way in: what the portal that answers can keep, or no way in without one.
        {Choice::portal, 2, Access::desktopGrant},
        {Choice::portal, 5, Access::desktopGrant},
        {Choice::portal, 1, Access::grantNotKept},
        {Choice::portal, std::nullopt, Access::none},
    };
    for (const auto& c : cases) {
        asked = 0;
        EXPECT_EQ(SessionAccess::of(c.choice, portal(c.portalVersion), c.display), c.expected)
            << static_cast<int>(c.choice);
        EXPECT_EQ(asked, c.choice == Choice::portal ? 1 : 0); // the portal only where it counts
    }
}

TEST(SessionAccess, ThePortalIsAskedOnceEvenWhenItDoesNotAnswer) {
    // Every dialog asks what to say; a portal that did not answer within its bound is not
    // waited for again at each one.
    struct QuietWay final : HelperInputWay {
        // An input way that creates nothing, posts nothing and never reports trust, so the
        // portal's silence alone decides the access.
        Source createSource(int) override { return nullptr; }
        Event createKeyboardEvent(const Source&, std::uint16_t, bool) override { return nullptr; }
        void setFlags(const Event&, std::uint64_t) override {}
        void post(int, const Event&) override {}
        bool isTrusted() override { return false; }
        void requestTrust() override {}
    };
    SessionInput input({[] { return CompositorProbe{compositor::Answering{}}; },
                        [](std::shared_ptr<const PasteKeySource>) {
                            return std::unique_ptr<HelperInputWay>(new QuietWay);
                        },
                        {}});
    int asked = 0;
    // The portal never answers; two calls to now() must still ask it only once.
    SessionAccess access(input, [&asked]() -> std::optional<std::uint32_t> {
        ++asked;
        return std::nullopt;
    });
    EXPECT_EQ(access.now(), HelperSessionAccess::none);
    EXPECT_EQ(access.now(), HelperSessionAccess::none);
    EXPECT_EQ(asked, 1);
}

TEST(SessionAccess, APortalTheBusIsStillStartingIsWaitedFor) {
    // Right after login the bus may take some seconds to start the portal; this one takes 3 s
    // to take its name. Until it answers, setup would tell a desktop that asks for permission
    // that there is no way in.
    TemporaryFolder folder;
    testing::PrivateBus bus(folder.path());
    // The bus starts the scripted portal through a shell that sleeps three seconds before exec, so
    // it takes its name only after that delay.
    bus.activate("org.freedesktop.portal.Desktop",
                 "/bin/sh -c 'sleep 3; exec " + std::string(SCRIPTED_PORTAL) + " --log " +
                     (folder.path() / "portal.log").string() + " --tokens " +
                     (folder.path() / "portal-tokens").string() + "'");
    // Expects the version the scripted portal answers, which askingTheBus can only return if it
    // waited out the delay.
    EXPECT_EQ(SessionAccess::askingTheBus(SessionAccess::portalReach)(), 2u);
}

TEST(FreedesktopTrash, MovesTheItemAfterClaimingItsInfoFile) {
    TemporaryFolder folder;
    const auto data = folder.path() / "data";
    FreedesktopTrash trash(data.string());
    const auto item = folder.path() / "Applications/Kestrio Helper.app";
    write(item / "Contents/Info.plist", "x");

    // The item moves to Trash/files under its own name, and its info file records the escaped
    // original path and a deletion date.
    EXPECT_EQ(trash.trashItem(item.string()), std::nullopt);
    EXPECT_FALSE(fs::exists(item));
    EXPECT_TRUE(fs::exists(data / "Trash/files/Kestrio Helper.app/Contents/Info.plist"));
    const std::string info = read(data / "Trash/info/Kestrio Helper.app.trashinfo");
    EXPECT_TRUE(info.starts_with(
        "[Trash Info]\nPath=" + FreedesktopTrash::escapedPath(item.string()) + "\nDeletionDate="))
        << info;
    // The space in the path is written as %20 in Path.
    EXPECT_NE(info.find("Kestrio%20Helper.app"), std::string::npos);

    // A second item of the same name gets a name of its own.
    write(item / "Contents/Info.plist", "y");
    EXPECT_EQ(trash.trashItem(item.string()), std::nullopt);
    // A second item of the same name gets the suffix ".2" on both its files entry and its info
    // file.
    EXPECT_EQ(read(data / "Trash/files/Kestrio Helper.app.2/Contents/Info.plist"), "y");
    EXPECT_TRUE(fs::exists(data / "Trash/info/Kestrio Helper.app.2.trashinfo"));

    // With the item already gone, the system's text for a missing file is returned.
    EXPECT_EQ(trash.trashItem(item.string()), "No such file or directory");
}

// Trash/info is a link to another folder; the move is refused, the item stays, and nothing lands
// in the link's target.
TEST(FreedesktopTrash, RefusesALinkSwappedInForItsFolders) {
    TemporaryFolder folder;
    const auto data = folder.path() / "data";
    const auto elsewhere = folder.path() / "elsewhere";
    fs::create_directories(data / "Trash/files");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, data / "Trash/info");
    const auto item = folder.path() / "K.app";
    write(item / "x", "x");
    FreedesktopTrash trash(data.string());
    EXPECT_NE(trash.trashItem(item.string()), std::nullopt);
    EXPECT_TRUE(fs::exists(item));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// An item on a file system of its own (a tmpfs), with the home trash elsewhere.
class TrashOnAnotherFileSystem : public ::testing::Test {
protected:
    // Tests skip where no tmpfs could be mounted; otherwise the item is written onto it.
    void SetUp() override {
        if (!tmpfs_.error().empty()) {
            GTEST_SKIP() << "no tmpfs: " << tmpfs_.error();
        }
        write(item_ / "Contents/Info.plist", "x");
    }

    // Name of the per-user trash folder at the top of the mounted file system, made from the
    // effective user id.
    std::string own() const { return ".Trash-" + std::to_string(geteuid()); }

    // Declaration order matters: the folder exists before the tmpfs is mounted at top_, and the
    // item's path lies inside that mount. The home trash is under data, on another file system.
    TemporaryFolder folder_;
    fs::path top_ = folder_.path() / "volume";
    testing::Tmpfs tmpfs_{top_};
    fs::path item_ = top_ / "Apps/K.app";
    FreedesktopTrash trash_{(folder_.path() / "data").string()};
};

TEST_F(TrashOnAnotherFileSystem, GoesToTheFileSystemsOwnTrashWithAPathFromItsTop) {
    // checkItem only examines: it reports nothing against and creates no trash folder.
    EXPECT_EQ(trash_.checkItem(item_.string()), std::nullopt);
    EXPECT_FALSE(fs::exists(top_ / own())); // checking makes nothing
    EXPECT_EQ(trash_.trashItem(item_.string()), std::nullopt);
    EXPECT_FALSE(fs::exists(item_));
    EXPECT_EQ(read(top_ / own() / "files/K.app/Contents/Info.plist"), "x");
    // The per-user trash is made with mode 0700, and Path is relative to the file system's top.
    EXPECT_EQ(fs::status(top_ / own()).permissions(), fs::perms::owner_all);
    const std::string info = read(top_ / own() / "info/K.app.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=Apps/K.app\nDeletionDate=")) << info;
    EXPECT_FALSE(fs::exists(folder_.path() / "data/Trash/files/K.app"));
}

// A shared .Trash with the sticky bit is used through its subfolder named after the user id.
TEST_F(TrashOnAnotherFileSystem, AnAdministratorsSharedTrashIsUsedOnlyWithItsStickyBit) {
    fs::create_directories(top_ / ".Trash");
    fs::permissions(top_ / ".Trash", fs::perms::all | fs::perms::sticky_bit,
                    fs::perm_options::replace);
    EXPECT_EQ(trash_.trashItem(item_.string()), std::nullopt);
    const fs::path shared = top_ / ".Trash" / std::to_string(geteuid());
    EXPECT_TRUE(fs::exists(shared / "files/K.app/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(shared / "info/K.app.trashinfo"));

    // Without the sticky bit, or as a link, it is passed over for the user's own trash folder.
    write(item_ / "Contents/Info.plist", "y");
    // Without the sticky bit the shared folder is skipped for the user's own .Trash-<uid>.
    fs::permissions(top_ / ".Trash", fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(trash_.trashItem(item_.string()), std::nullopt);
    EXPECT_EQ(read(top_ / own() / "files/K.app/Contents/Info.plist"), "y");
    write(item_ / "Contents/Info.plist", "z");
    fs::remove_all(top_ / ".Trash");
    fs::create_directories(top_ / "sticky");
    fs::permissions(top_ / "sticky", fs::perms::all | fs::perms::sticky_bit,
                    fs::perm_options::replace);
    fs::create_directory_symlink(top_ / "sticky", top_ / ".Trash");
    EXPECT_EQ(trash_.trashItem(item_.string()), std::nullopt);
    // The name gets ".2" because the previous step already left a K.app in the user's own trash;
    // the sticky folder reached only through a link stays empty.
    EXPECT_EQ(read(top_ / own() / "files/K.app.2/Contents/Info.plist"), "z");
    EXPECT_TRUE(fs::is_empty(top_ / "sticky"));
}

TEST_F(TrashOnAnotherFileSystem, ATrashFolderThatIsNotTheUsersOwnRefusesAndChangesNothing) {
    // Empties the user's own trash slot, lets `make` put something unfit there, and expects
    // checkItem to refuse, trashItem to refuse with the same reason, and the item to stay. The
    // reason is returned for further checks.
    const auto refusedBy = [&](const std::function<void()>& make) {
        fs::remove_all(top_ / own());
        make();
        const auto checked = trash_.checkItem(item_.string());
        EXPECT_NE(checked, std::nullopt);
        EXPECT_EQ(trash_.trashItem(item_.string()), checked);
        EXPECT_TRUE(fs::exists(item_ / "Contents/Info.plist"));
        return checked.value_or("");
    };
    // A file, a link to a folder, a folder of another user.
    EXPECT_NE(refusedBy([&] { write(top_ / own(), "x"); }).find("is not a folder of yours"),
              std::string::npos);
    fs::create_directories(folder_.path() / "elsewhere");
    // A link to a folder elsewhere is refused, and nothing is written through it.
    refusedBy([&] { fs::create_directory_symlink(folder_.path() / "elsewhere", top_ / own()); });
    EXPECT_TRUE(fs::is_empty(folder_.path() / "elsewhere"));
    refusedBy([&] {
        fs::create_directories(top_ / own());
        // A real folder owned by another user id is refused as well.
        ASSERT_EQ(chown((top_ / own()).c_str(), geteuid() + 1, getegid()), 0);
    });
}

// Removal as a user meets it: the real activation file and trash, run by a user to whom file
// modes apply (root's would not: under root the process becomes `nobody`), with a trash in a
// state that the move cannot use. Whatever the state, the removal changes nothing.
class RemovalWithAnUnusableTrash : public ::testing::Test {
protected:
    // Opens the temporary folder to all, so the `nobody` account used under root can reach the
    // files below it.
    void SetUp() override {
        fs::permissions(folder_.path(), fs::perms::all, fs::perm_options::replace);
        write(bundle_ / "Contents/Library/LaunchAgents" / plistName_,
              plist("<key>Label</key><string>com.example.KestrioHelper</string>"
                    "<key>BundleProgram</key><string>Contents/MacOS/KestrioHelper</string>"
                    "<key>MachServices</key><dict><key>group.com.example.Kestrio.helper</key>"
                    "<true/></dict>"));
        write(bundle_ / "Contents/MacOS/KestrioHelper", "x");
        write(activation_, "registered");
        // Under root the child later switches to `nobody`, for whom file modes apply; any other
        // user removes as themself.
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            user_ = nobody->pw_uid;
            group_ = nobody->pw_gid;
        }
    }

    // The outcome of removing the bundle, with the trash as `make` leaves it; the files are
    // then given to the user who removes.
    std::string removeAfter(const std::function<void()>& make) {
        // After `make`, everything under home is handed to the removing user under root. lchown
        // changes links themselves rather than their targets.
        make();
        if (geteuid() == 0) {
            for (const auto& entry : fs::recursive_directory_iterator(home_)) {
                lchown(entry.path().c_str(), user_, group_);
            }
            lchown(home_.c_str(), user_, group_);
        }
        int result[2];
        if (pipe(result) != 0) {
            ADD_FAILURE() << "pipe";
            return "";
        }
        const pid_t child = fork();
        // The group list and gid are dropped before the uid, as the process could no longer change
        // them once its uid is no longer root. Failing to switch ends the child with status 2.
        if (child == 0) {
            close(result[0]);
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(group_, group_, group_) != 0 ||
                 setresuid(user_, user_, user_) != 0)) {
                _exit(2);
            }
            // No session bus: nothing to tell and no helper to end.
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            // Real adapters on the fixture's folders: the removal goes through the same activation
            // file and trash a user would have.
            ActivationFileLoginItems items([this] { return bundle_.string(); }, data_.string());
            FreedesktopTrash trash(data_.string());
            const std::string text =
                HelperRegistration::remove(items, trash, plistName_, bundle_.string()).text();
            (void)!::write(result[1], text.data(), text.size());
            _exit(0);
        }
        close(result[1]);
        std::string text;
        char buffer[1024];
        for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(result[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // Status 0 means the child ran the removal; 2 means it could not switch user.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return text;
    }

    // Nothing was changed: the registration and the bundle are where they were.
    void expectUnchanged(const std::string& outcome) {
        // The outcome must be a failure, the activation file must still read "registered", and the
        // executable must still be in the bundle.
        EXPECT_TRUE(outcome.starts_with("removalFailed(reason: \"")) << outcome;
        EXPECT_EQ(read(activation_), "registered") << outcome;
        EXPECT_TRUE(fs::exists(bundle_ / "Contents/MacOS/KestrioHelper")) << outcome;
    }

    TemporaryFolder folder_;
    fs::path home_ = folder_.path() / "home";
    fs::path data_ = home_ / ".local/share";
    fs::path trash_ = data_ / "Trash";
    fs::path bundle_ = home_ / "Applications/KestrioHelper.app";
    fs::path activation_ = data_ / "dbus-1/services/group.com.example.Kestrio.helper.service";
    const std::string plistName_ = "com.example.KestrioHelper.plist";
    uid_t user_ = geteuid();
    gid_t group_ = getegid();
};

// A read-only info folder leaves no way to record the item, and the reason names that folder.
TEST_F(RemovalWithAnUnusableTrash, InfoNotWritable) {
    const auto outcome = removeAfter([&] {
        fs::create_directories(trash_ / "info");
        fs::create_directories(trash_ / "files");
        fs::permissions(trash_ / "info", fs::perms(0555), fs::perm_options::replace);
    });
    expectUnchanged(outcome);
    EXPECT_NE(outcome.find((trash_ / "info").string()), std::string::npos) << outcome;
}

TEST_F(RemovalWithAnUnusableTrash, TrashAPlainFile) {
    // Trash is a plain file, which must keep its content.
    expectUnchanged(removeAfter([&] { write(trash_, "not a folder"); }));
    EXPECT_EQ(read(trash_), "not a folder");
}

// Trash/files is a link elsewhere: nothing may be moved through it, and no info file may be left.
TEST_F(RemovalWithAnUnusableTrash, FilesALink) {
    const fs::path elsewhere = home_ / "elsewhere";
    expectUnchanged(removeAfter([&] {
        fs::create_directories(trash_ / "info");
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, trash_ / "files");
    }));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_empty(trash_ / "info"));
}

// The tmpfs is mounted over Applications, so the item's trash is the file system's own
// .Trash-<uid>, made here without write permission. The reason names it, and it stays empty.
TEST_F(RemovalWithAnUnusableTrash, TheFileSystemsOwnTrashNotWritable) {
    testing::Tmpfs tmpfs(home_ / "Applications");
    if (!tmpfs.error().empty()) {
        GTEST_SKIP() << "no tmpfs: " << tmpfs.error();
    }
    SetUp(); // the bundle again, now on a file system of its own
    const fs::path own = home_ / "Applications" / (".Trash-" + std::to_string(user_));
    const auto outcome = removeAfter([&] {
        fs::create_directories(own);
        fs::permissions(own, fs::perms(0500), fs::perm_options::replace);
    });
    expectUnchanged(outcome);
    EXPECT_NE(outcome.find(own.string()), std::string::npos) << outcome;
    EXPECT_TRUE(fs::is_empty(own));
}

// What the terminal shows for an alert, and the response to `input`.
std::pair<long, std::string> onTerminal(const HelperAlert& alert, const std::string& input) {
    // The whole input goes into a pipe and its write end is closed before the alert runs, so the
    // reader sees the input and then end of file.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return {-1, ""};
    }
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    TerminalAlerts alerts(in[0], out[1]);
    const long response = alerts.runModal(alert);
    // The write end of the output is closed once the alert returns, so the read loop below ends at
    // what was shown.
    close(out[1]);
    std::string shown;
    char buffer[1024];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    close(in[0]);
    close(out[0]);
    return {response, shown};
}

// A response is 1000 plus the chosen button's index. Out-of-range or unreadable lines ask again,
// "\r\n" counts as a line end, and a last line without one still counts. An empty line picks
// returnButton, and end of input without a choice gives 0.
TEST(TerminalAlerts, NumbersPickButtonsReturnPicksTheDefaultAndTheEndOfInputDismisses) {
    const struct {
        std::string input;
        std::size_t returnButton;
        long expected;
    } cases[] = {
        {"1\n", 0, 1000},  {"2\n", 0, 1001},   {"3\n1\n", 0, 1000}, {"x\n0\n2\r\n", 0, 1001},
        {"", 0, 0},        {"9\n", 0, 0},      {"2", 0, 1001},      {"\n", 0, 1000},
        {"\r\n", 0, 1000}, {"x\n\n", 0, 1000}, {"\n", 1, 1001},     {"1\n", 1, 1000},
    };
    for (const auto& c : cases) {
        const auto [response, shown] = onTerminal(
            {"Title", "Body", HelperAlert::Style::warning, {"One", "Two"}, c.returnButton},
            c.input);
        EXPECT_EQ(response, c.expected) << c.input;
        // The prompt shows returnButton one-based as its default, so returnButton 1 reads "[2]".
        const std::string prompt = "Choose 1-2 [" + std::to_string(c.returnButton + 1) + "]: ";
        EXPECT_TRUE(shown.starts_with("\nTitle\n\nBody\n\n  1. One\n  2. Two\n" + prompt)) << shown;
    }
}

TEST(TerminalAlerts, ControlCharactersAreShownNeverSent) {
    // A folder named to retitle and clear the terminal, and one that is not UTF-8.
    const auto [response, shown] =
        onTerminal({"Move \x1b]0;TITLE\a",
                    "From /tmp/x\x1b[2J\u009b1m\xff.app\nto Applications.",
                    HelperAlert::Style::warning,
                    {"Show\x1b[5m", "Quit"},
                    0},
                   "2\n");
    EXPECT_EQ(response, 1001);
    EXPECT_EQ(shown, "\nMove \\u{1B}]0;TITLE\\u{7}\n\nFrom /tmp/x\\u{1B}[2J\\u{9B}1m\\x{FF}.app\n"
                     "to Applications.\n\n  1. Show\\u{1B}[5m\n  2. Quit\nChoose 1-2 [1]: ");
}

TEST(LinuxPlaces, TheSystemApplicationsFolderWhereItExistsElseTheUsersOwn) {
    TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    fs::create_directories(home);
    // With no system applications folder, the user's home/Applications is returned and created;
    // asking again returns the same path.
    LinuxPlaces without([&home] { return home.string(); }, (folder.path() / "none").string());
    EXPECT_EQ(without.applicationsFolder(), (home / "Applications").string());
    EXPECT_TRUE(fs::is_directory(home / "Applications"));
    EXPECT_EQ(without.applicationsFolder(), (home / "Applications").string());

    fs::create_directories(folder.path() / "system");
    LinuxPlaces with([&home] { return home.string(); }, (folder.path() / "system").string());
    // Where the system folder exists it wins, and no permission settings URL is given.
    EXPECT_EQ(with.applicationsFolder(), (folder.path() / "system").string());
    EXPECT_EQ(with.permissionSettingsURL(), std::nullopt);
}

TEST(LinuxPlaces, PathsResolveThroughLinksAlsoWhereTheyEndInNothing) {
    TemporaryFolder folder;
    // The temporary folder is resolved first, so links in its own path do not differ from the
    // resolved results expected below.
    const fs::path real = fs::canonical(folder.path());
    fs::create_directories(real / "var/home/alice/apps");
    fs::create_directory_symlink(real / "var/home", real / "home");
    fs::create_directory_symlink(real / "var/home/alice/apps",
                                 real / "var/home/alice/Applications");
    LinuxPlaces places([] { return std::string("/"); });
    EXPECT_EQ(places.resolvedPath((real / "home/alice").string()),
              (real / "var/home/alice").string());
    EXPECT_EQ(places.resolvedPath((real / "home/alice/Applications").string()),
              (real / "var/home/alice/apps").string());
    // Links are followed along the part of the path that exists, and the missing rest is appended
    // unchanged.
    EXPECT_EQ(places.resolvedPath((real / "home/alice/Applications/missing/K.app").string()),
              (real / "var/home/alice/apps/missing/K.app").string());
    // A path with no existing part comes back as given.
    EXPECT_EQ(places.resolvedPath("/nonexistent-kestrio"), "/nonexistent-kestrio");
}

} // namespace
} // namespace kestrio
