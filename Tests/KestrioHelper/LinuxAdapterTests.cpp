#include "Linux/ActivationFileLoginItems.h"
#include "Linux/FreedesktopTrash.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/SetupAdapters.h"
#include "Support/PrivateBus.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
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
                                "Exec=/usr/bin/env XPC_SERVICE_NAME=com.example.KestrioHelper \"" +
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

TEST(TerminalAlerts, NumbersPickButtonsAndTheEndOfInputDismisses) {
    const struct {
        std::string input;
        long expected;
    } cases[] = {
        {"1\n", 1000}, {"2\n", 1001}, {"3\n1\n", 1000}, {"x\n\n0\n2\r\n", 1001},
        {"", 0},       {"9\n", 0},    {"2", 1001},
    };
    for (const auto& c : cases) {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        close(in[1]);
        TerminalAlerts alerts(in[0], out[1]);
        const long response =
            alerts.runModal({"Title", "Body", HelperAlert::Style::warning, {"One", "Two"}, 0});
        close(out[1]);
        std::string shown;
        char buffer[1024];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        close(in[0]);
        close(out[0]);
        EXPECT_EQ(response, c.expected) << c.input;
        EXPECT_TRUE(shown.starts_with("\nTitle\n\nBody\n\n  1. One\n  2. Two\nChoose 1-2: "))
            << shown;
    }
}

} // namespace
} // namespace kestrio
