#include "Linux/ActivationFileLoginItems.h"
#include "Linux/FreedesktopTrash.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/LinuxPlaces.h"
#include "Linux/TerminalAlerts.h"
#include "Support/PrivateBus.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrio {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using ServiceStatus = HelperLoginItems::ServiceStatus;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

TEST(LinuxHelperSystem, BundleOfTheExecutable) {
    EXPECT_EQ(LinuxHelperSystem::bundleOf("/Applications/K.app/Contents/MacOS/KestrioHelper"),
              "/Applications/K.app");
    EXPECT_EQ(LinuxHelperSystem::bundleOf("/opt/k/bin/KestrioHelper"), "/opt/k/bin");
    EXPECT_EQ(LinuxHelperSystem::bundleOf("/a/Contents/MacOS/sub/KestrioHelper"),
              "/a/Contents/MacOS/sub");
}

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

TEST(LinuxHelperSystem, OnlyAStringShortVersionCounts) {
    TemporaryFolder folder;
    const auto path = folder.path() / "Info.plist";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {plist("<key>CFBundleShortVersionString</key><string>2.4.1</string>"), "2.4.1"},
        {plist("<key>CFBundleShortVersionString</key><integer>2</integer>"), std::nullopt},
        {plist("<key>CFBundleVersion</key><string>2.4.1</string>"), std::nullopt},
        {"not a property list", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write(path, text);
        EXPECT_EQ(LinuxHelperSystem::shortVersionOf(path), expected) << text;
    }
    EXPECT_EQ(LinuxHelperSystem::shortVersionOf((folder.path() / "missing").string()),
              std::nullopt);
}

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
    ActivationFileLoginItems items{[this] { return bundle.string(); }, dataHome.string()};
    fs::path activation = dataHome / "dbus-1/services/group.com.example.Kestrio.helper.service";
};

TEST_F(LoginItemsTest, RegisterWritesTheActivationFileAndUnregisterRemovesIt) {
    EXPECT_EQ(items.status(plistName), ServiceStatus::notRegistered);
    EXPECT_EQ(items.unregisterAgent(plistName), "No such file or directory");
    EXPECT_EQ(items.registerAgent(plistName), std::nullopt);
    EXPECT_EQ(items.status(plistName), ServiceStatus::enabled);
    EXPECT_EQ(read(activation), "[D-BUS Service]\nName=group.com.example.Kestrio.helper\n"
                                "Exec=\"" +
                                    bundle.string() +
                                    "/Contents/MacOS/KestrioHelperLauncher\" "
                                    "XPC_SERVICE_NAME=com.example.KestrioHelper \"" +
                                    bundle.string() + "/Contents/MacOS/KestrioHelper\"\n");
    // Registering again replaces the file whole; nothing else is left in the folder.
    EXPECT_EQ(items.registerAgent(plistName), std::nullopt);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(activation.parent_path()), fs::directory_iterator{}),
        1);
    EXPECT_EQ(items.unregisterAgent(plistName), std::nullopt);
    EXPECT_EQ(items.status(plistName), ServiceStatus::notRegistered);
}

TEST_F(LoginItemsTest, AMissingPropertyListOrAnUnfitPathIsRefused) {
    EXPECT_EQ(items.status("other.plist"), ServiceStatus::notFound);
    EXPECT_NE(items.registerAgent("other.plist"), std::nullopt);

    for (const std::string bad : {"A\"B.app", "A\\B.app", "A\nB.app",
                                  "A\x7f"
                                  "B.app",
                                  "A\xff.app"}) {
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

TEST_F(LoginItemsTest, APropertyListThatNamesAnotherAgentOrAProgramOutsideIsRefused) {
    const auto agentWith = [](const std::string& label, const std::string& program) {
        return plist("<key>Label</key><string>" + label +
                     "</string><key>BundleProgram</key><string>" + program +
                     "</string><key>MachServices</key><dict><key>group.com.example.Kestrio."
                     "helper</key><true/></dict>");
    };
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
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string reason = writer().value_or("none");
        (void)!::write(fds[1], reason.data(), reason.size());
        _exit(0);
    }
    close(fds[1]);
    std::string reason;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        reason.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return reason;
}

TEST_F(LoginItemsTest, AShortWriteReportsTheRealError) {
    EXPECT_EQ(reportedUnderAFileSizeLimit([this] { return items.registerAgent(plistName); }),
              "File too large");
    EXPECT_FALSE(fs::exists(activation));
    EXPECT_TRUE(fs::is_empty(activation.parent_path()));

    const auto item = folder.path() / "Applications/K.app";
    write(item / "x", "x");
    FreedesktopTrash trash(dataHome.string());
    EXPECT_EQ(reportedUnderAFileSizeLimit([&] { return trash.trashItem(item.string()); }),
              "File too large");
    EXPECT_TRUE(fs::exists(item));
    EXPECT_TRUE(fs::is_empty(dataHome / "Trash/info"));
}

TEST(FreedesktopTrash, MovesTheItemAfterClaimingItsInfoFile) {
    TemporaryFolder folder;
    const auto data = folder.path() / "data";
    FreedesktopTrash trash(data.string());
    const auto item = folder.path() / "Applications/Kestrio Helper.app";
    write(item / "Contents/Info.plist", "x");

    EXPECT_EQ(trash.trashItem(item.string()), std::nullopt);
    EXPECT_FALSE(fs::exists(item));
    EXPECT_TRUE(fs::exists(data / "Trash/files/Kestrio Helper.app/Contents/Info.plist"));
    const std::string info = read(data / "Trash/info/Kestrio Helper.app.trashinfo");
    EXPECT_TRUE(info.starts_with(
        "[Trash Info]\nPath=" + FreedesktopTrash::escapedPath(item.string()) + "\nDeletionDate="))
        << info;
    EXPECT_NE(info.find("Kestrio%20Helper.app"), std::string::npos);

    // A second item of the same name gets a name of its own.
    write(item / "Contents/Info.plist", "y");
    EXPECT_EQ(trash.trashItem(item.string()), std::nullopt);
    EXPECT_EQ(read(data / "Trash/files/Kestrio Helper.app.2/Contents/Info.plist"), "y");
    EXPECT_TRUE(fs::exists(data / "Trash/info/Kestrio Helper.app.2.trashinfo"));

    EXPECT_EQ(trash.trashItem(item.string()), "No such file or directory");
}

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

// What the terminal shows for an alert, and the response to `input`.
std::pair<long, std::string> onTerminal(const HelperAlert& alert, const std::string& input) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return {-1, ""};
    }
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    TerminalAlerts alerts(in[0], out[1]);
    const long response = alerts.runModal(alert);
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
    LinuxPlaces without([&home] { return home.string(); }, (folder.path() / "none").string());
    EXPECT_EQ(without.applicationsFolder(), (home / "Applications").string());
    EXPECT_TRUE(fs::is_directory(home / "Applications"));
    EXPECT_EQ(without.applicationsFolder(), (home / "Applications").string());

    fs::create_directories(folder.path() / "system");
    LinuxPlaces with([&home] { return home.string(); }, (folder.path() / "system").string());
    EXPECT_EQ(with.applicationsFolder(), (folder.path() / "system").string());
    EXPECT_EQ(with.permissionSettingsURL(), std::nullopt);
}

TEST(LinuxPlaces, PathsResolveThroughLinksAlsoWhereTheyEndInNothing) {
    TemporaryFolder folder;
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
    EXPECT_EQ(places.resolvedPath((real / "home/alice/Applications/missing/K.app").string()),
              (real / "var/home/alice/apps/missing/K.app").string());
    EXPECT_EQ(places.resolvedPath("/nonexistent-kestrio"), "/nonexistent-kestrio");
}

} // namespace
} // namespace kestrio
