#include "BusNames.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"
#include "Linux/Setup/ActivationFileLoginItems.h"
#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"
#include "Support/LocalHttpsServer.h"
#include "Support/PrivateBus.h"
#include "Support/Tmpfs.h"
#include "Support/VirtualDisplay.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace kestrio {
namespace {

namespace fs = std::filesystem;
using testing::PrivateBus;
using testing::TemporaryFolder;
using testing::VirtualDisplay;

const std::string busName = BusNames::busName(HelperXPCName::service(settings::appGroup));

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The processes whose executable lies in `folder`.
std::vector<std::string> processesIn(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().starts_with(folder.string() + "/")) {
            found.push_back(entry.path().filename().string() + " " + exe.string());
        }
    }
    return found;
}

std::string lines(std::initializer_list<const char*> outcomes) {
    std::string text;
    for (const char* outcome : outcomes) {
        text += std::string("helper setup: ") + outcome + "\n";
    }
    return text;
}

// The setup mode of the real executable, in a home folder of its own, with the bundle under
// ~/Applications, on a private bus, answered through the terminal dialog.
class SetupEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_ / "Applications");
        bundle_ = install(home_ / "Applications");
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LANGUAGE");
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
    }
    void TearDown() override {
        bus_.reset();
        display_.reset();
        unsetenv("DISPLAY");
    }

    // A copy of the built bundle in `folder`. Without the toolkit plugin, setup falls back to the
    // terminal dialog even when a display is there.
    // A second copy of the bundle, of version 1.0.1, in ~/Applications/New.
    fs::path installNewerCopy();

    fs::path install(const fs::path& folder, bool withDialogs = false) {
        const fs::path copy = folder / "KestrioHelper.app";
        fs::copy(KESTRIO_BUNDLE, copy, fs::copy_options::recursive);
        if (!withDialogs) {
            fs::remove(copy / "Contents/Frameworks/libKestrioHelperQtAlerts.so");
        }
        return copy;
    }

    void start(bool withDisplay) {
        if (withDisplay) {
            display_ = std::make_unique<VirtualDisplay>();
            setenv("DISPLAY", display_->name().c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        bus_ = std::make_unique<PrivateBus>(folder_.path(), false, services_);
    }

    struct Result {
        std::string out, err;
        int status;
    };
    Result setup(const fs::path& bundle, const std::string& answers, const std::string& env = "") {
        std::ofstream(folder_.path() / "in") << answers;
        const auto status = testing::run(
            env + " \"" + (bundle / "Contents/MacOS/KestrioHelper").string() + "\" < " +
            (folder_.path() / "in").string() + " > " + (folder_.path() / "out").string() + " 2> " +
            (folder_.path() / "err").string());
        return {read(folder_.path() / "out"), read(folder_.path() / "err"), status.status};
    }

    TemporaryFolder folder_;
    fs::path home_ = folder_.path() / "home";
    fs::path services_ = home_ / ".local/share/dbus-1/services";
    fs::path activation_ = services_ / (busName + ".service");
    fs::path bundle_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(SetupEndToEnd, FirstSetupWithADisplayRegistersAndIsInstalled) {
    start(true);
    const auto run = setup(bundle_, "1\n1\n");
    EXPECT_EQ(run.err, lines({"needsSetupConsent", "installed"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Set up Kestrio Helper"), std::string::npos);
    EXPECT_NE(run.out.find("  1. Set Up\n  2. Quit\n"), std::string::npos);
    // Said as this session has it: X11, where there is nothing to allow.
    EXPECT_NE(run.out.find("registered with the session bus"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("There is no permission to give: on X11"), std::string::npos);
    EXPECT_EQ(run.out.find("macOS"), std::string::npos);
    EXPECT_EQ(read(activation_), "[D-BUS Service]\nName=" + busName + "\nExec=\"" +
                                     bundle_.string() +
                                     "/Contents/MacOS/KestrioHelper\" --job-label=" +
                                     settings::helperBundleIdentifier + "\n");
    // The registration works: the bus starts the helper for a caller.
    const auto hello = testing::run(std::string(KESTRIO_CLIENT) + " hello");
    EXPECT_EQ(hello.status, 0);
    EXPECT_NE(hello.output.find(R"("authorized":["paste"])"), std::string::npos) << hello.output;
}

TEST_F(SetupEndToEnd, ABundleInAFolderWhoseNameHoldsAnEqualsSignStarts) {
    start(true);
    fs::remove_all(bundle_);
    fs::create_directories(home_ / "Applications/a=b c");
    bundle_ = install(home_ / "Applications/a=b c");
    ASSERT_EQ(setup(bundle_, "1\n1\n").err, lines({"needsSetupConsent", "installed"}));
    const auto hello = testing::run(std::string(KESTRIO_CLIENT) + " hello");
    EXPECT_EQ(hello.status, 0);
    EXPECT_NE(hello.output.find(R"("authorized":["paste"])"), std::string::npos) << hello.output;
    EXPECT_EQ(processesIn(bundle_).size(), 1u);
}

TEST_F(SetupEndToEnd, FirstSetupWithoutADisplayAsksForThePermission) {
    start(false);
    const auto run = setup(bundle_, "1\n1\n2\n");
    EXPECT_EQ(run.err, lines({"needsSetupConsent", "needsPermission(firstRun: true)",
                              "permissionPending(firstRun: true)"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::exists(activation_));
    // No display and no compositor: no way in, said plainly, with the chord to paste with.
    EXPECT_NE(run.out.find("Kestrio Helper cannot paste here"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Control+V (Control+Shift+V in terminals)"), std::string::npos);
    EXPECT_EQ(run.out.find("Accessibility"), std::string::npos);
}

TEST_F(SetupEndToEnd, OpenedAgainItIsRunningAndOffersANewerVersion) {
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);

    auto again = setup(bundle_, "1\n");
    EXPECT_EQ(again.err, lines({"running"}));
    EXPECT_EQ(again.status, 0);

    testing::LocalHttpsServer server(folder_.path());
    fs::copy_file(KESTRIO_TEST_SETUP_MODULE,
                  bundle_ / "Contents/Frameworks/libKestrioHelperSetup.so",
                  fs::copy_options::overwrite_existing);
    const std::string env = "KESTRIO_TEST_MANIFEST_URL=" + server.url("/latest.json") +
                            " KESTRIO_TEST_CA_FILE=" + server.certificate();
    again = setup(bundle_, "1\n1\n", env);
    EXPECT_EQ(again.err,
              lines({"running", R"(updateAvailable(installed: "1.0.0", latest: "9.9.9"))"}));
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("Installed: 1.0.0\nAvailable: 9.9.9"), std::string::npos);
}

TEST_F(SetupEndToEnd, TheTestBuildOfSetupWithoutItsServerSaysSo) {
    start(false);
    fs::copy_file(KESTRIO_TEST_SETUP_MODULE,
                  bundle_ / "Contents/Frameworks/libKestrioHelperSetup.so",
                  fs::copy_options::overwrite_existing);
    const auto run =
        setup(bundle_, "2\n", "env -u KESTRIO_TEST_MANIFEST_URL -u KESTRIO_TEST_CA_FILE");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "KestrioHelper: this test build of setup needs KESTRIO_TEST_MANIFEST_URL "
                       "and KESTRIO_TEST_CA_FILE\n");
    EXPECT_EQ(run.out, "");
}

TEST_F(SetupEndToEnd, OpenedFromElsewhereItAsksToBeMoved) {
    start(false);
    fs::create_directories(folder_.path() / "Downloads");
    const fs::path elsewhere = install(folder_.path() / "Downloads");
    const auto run = setup(elsewhere, "2\n");
    EXPECT_EQ(run.err, lines({("wrongLocation(path: \"" + elsewhere.string() + "\")").c_str()}));
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(activation_));
}

TEST_F(SetupEndToEnd, RemovalCanBeDeclinedThenMovesTheBundleToTheTrash) {
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    // Remove Helper…, Cancel, Remove Helper…, Remove, Done.
    const auto run = setup(bundle_, "2\n2\n2\n1\n2\n");
    EXPECT_EQ(run.err, lines({"running", "running", "removed"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(fs::exists(bundle_));
    EXPECT_FALSE(fs::exists(activation_));
    const fs::path trash = home_ / ".local/share/Trash";
    EXPECT_TRUE(fs::exists(trash / "files/KestrioHelper.app/Contents/Info.plist"));
    const std::string info = read(trash / "info/KestrioHelper.app.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + bundle_.string() + "\nDeletionDate="))
        << info;
}

TEST_F(SetupEndToEnd, AHomeReachedThroughALinkIsAnApplicationsFolder) {
    start(true);
    // HOME names a link to the real home, as on systems where /home leads to /var/home.
    const fs::path link = folder_.path() / "linked-home";
    fs::create_directory_symlink(home_, link);
    const auto run = setup(bundle_, "1\n1\n", "HOME=" + link.string());
    EXPECT_EQ(run.err, lines({"needsSetupConsent", "installed"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::exists(activation_));
}

TEST_F(SetupEndToEnd, AnApplicationsFolderThatIsALinkCounts) {
    start(false);
    const fs::path apps = folder_.path() / "apps";
    fs::create_directories(apps);
    fs::remove_all(home_ / "Applications");
    fs::create_directory_symlink(apps, home_ / "Applications");
    const fs::path bundle = install(apps);
    const auto run = setup(bundle, "2\n");
    EXPECT_EQ(run.err, lines({"needsSetupConsent"}));
    EXPECT_EQ(run.status, 0);

    // Elsewhere, with HOME naming a link to the home, the path shown still abbreviates it.
    const fs::path link = folder_.path() / "linked-home";
    fs::create_directory_symlink(home_, link);
    fs::create_directories(home_ / "Downloads");
    const fs::path downloaded = install(home_ / "Downloads");
    EXPECT_EQ(setup(downloaded, "2\n", "HOME=" + link.string()).err,
              lines({R"(wrongLocation(path: "~/Downloads/KestrioHelper.app"))"}));
}

TEST_F(SetupEndToEnd, WhereTheToolkitCannotStartTheDialogsAreOnTheTerminal) {
    start(false);
    fs::remove_all(bundle_);
    bundle_ = install(home_ / "Applications", true);
    const fs::path runtime = folder_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(folder_.path() / "no-plugins");
    const std::string noCompositor =
        "XDG_RUNTIME_DIR=" + runtime.string() + " WAYLAND_DISPLAY=wayland-none ";
    const std::string cases[] = {
        // Wayland asked for, and no compositor answers.
        noCompositor + "QT_QPA_PLATFORM=wayland",
        // A Wayland session whose compositor is gone, and no X display.
        noCompositor + "XDG_SESSION_TYPE=wayland",
        // Wayland asked for, and its plugin is not there.
        noCompositor + "QT_QPA_PLATFORM=wayland QT_QPA_PLATFORM_PLUGIN_PATH=" +
            (folder_.path() / "no-plugins").string(),
        // An X display that does not answer.
        "DISPLAY=:97 QT_QPA_PLATFORM=xcb",
        // Platforms that would draw the dialogs nowhere.
        "QT_QPA_PLATFORM=offscreen",
        "DISPLAY=:97 QT_QPA_PLATFORM=minimal",
    };
    for (const std::string& env : cases) {
        const auto run = setup(bundle_, "2\n", env);
        EXPECT_EQ(run.err, lines({"needsSetupConsent"})) << env;
        EXPECT_EQ(run.status, 0) << env;
        EXPECT_NE(run.out.find("Set up Kestrio Helper"), std::string::npos) << env;
    }
}

TEST_F(SetupEndToEnd, APlatformThatDrawsNowhereIsKnownInAnyCaseAlsoWithADisplay) {
    start(true);
    fs::remove_all(bundle_);
    bundle_ = install(home_ / "Applications", true);
    for (const char* platform : {"OFFSCREEN", "Offscreen", "MINIMAL"}) {
        // Bounded, so that a dialog drawn where no one sees it fails the test instead of
        // holding it.
        const auto run =
            setup(bundle_, "2\n", std::string("timeout 20 env QT_QPA_PLATFORM=") + platform);
        EXPECT_EQ(run.err, lines({"needsSetupConsent"})) << platform;
        EXPECT_EQ(run.status, 0) << platform;
        EXPECT_NE(run.out.find("Set up Kestrio Helper"), std::string::npos) << platform;
    }
}

// Waits until `path` holds at least `count` lines; its text then.
std::string awaitLines(const fs::path& path, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = read(path);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

TEST_F(SetupEndToEnd, OnAWaylandCompositorTheDialogsAreWindowsThatTakeKeys) {
#if defined(__SANITIZE_THREAD__)
    // The toolkit's Wayland platform runs threads of its own inside Qt, libdbus and GLib, none of
    // them built with ThreadSanitizer: their synchronization is invisible to it, so it reports
    // races there and the setup process ends with its status 66 whatever this code does. The
    // dialogs' own logic is covered by the X11 dialog tests in this build.
    GTEST_SKIP() << "Qt's Wayland platform is not instrumented for ThreadSanitizer";
#endif
    start(false);
    testing::HeadlessCompositor sway(testing::HeadlessCompositor::Kind::sway);
    fs::remove_all(bundle_);
    bundle_ = install(home_ / "Applications", true);
    const std::string wayland = "XDG_RUNTIME_DIR=" + (folder_.path() / "runtime").string() +
                                " WAYLAND_DISPLAY=" + sway.socket();
    fs::create_directories(folder_.path() / "runtime");
    fs::permissions(folder_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path err = folder_.path() / "wayland-err";
    // In sanitizer builds the leak checker's thread tracer crashes on the toolkit's Wayland
    // threads at exit; leaks of the dialogs are checked by the dialog tests instead.
    testing::Child setup({"sh", "-c",
                          "env " + wayland +
                              " LSAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=wayland '" +
                              (bundle_ / "Contents/MacOS/KestrioHelper").string() + "' 2>'" +
                              err.string() + "' </dev/null; echo status $?"});
    const auto press = [&](const char* key) {
        // The window has mapped and has the keyboard once the compositor's seat has one.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(testing::run("env " + wayland + " wtype -s 700 -k " + key).status, 0);
    };
    EXPECT_EQ(awaitLines(err, 1), lines({"needsSetupConsent"}));
    press("Return"); // Set Up, the default button
    const std::string shown = awaitLines(err, 2);
    EXPECT_TRUE(shown == lines({"needsSetupConsent", "installed"}) ||
                shown == lines({"needsSetupConsent", "needsPermission(firstRun: true)"}))
        << shown;
    EXPECT_TRUE(fs::exists(activation_));
    press("Escape"); // closes the dialog: its secondary button, Quit or nothing more to do
    // Nothing went to the terminal: the dialogs were the toolkit's.
    EXPECT_EQ(setup.line(std::chrono::seconds(10)), "status 0") << read(err);
}

TEST_F(SetupEndToEnd, RemovalEndsTheRunningHelper) {
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    ASSERT_EQ(testing::run(std::string(KESTRIO_CLIENT) + " hello").status, 0);
    ASSERT_EQ(processesIn(bundle_).size(), 1u); // the helper the bus started

    // Remove Helper…, Remove, Done.
    const auto run = setup(bundle_, "2\n1\n2\n");
    EXPECT_EQ(run.err, lines({"running", "removed"}));
    const auto hello = testing::run(std::string(KESTRIO_CLIENT) + " hello");
    EXPECT_EQ(hello.status, 1) << hello.output;
    EXPECT_EQ(hello.output, "");
    EXPECT_EQ(processesIn(home_ / ".local/share/Trash"), std::vector<std::string>{});
    EXPECT_EQ(processesIn(bundle_), std::vector<std::string>{});
}

// An update in place as an installer or a user makes it: the executable removed and a new one
// copied in (the running helper's executable link then reads "... (deleted)"), and the bundle's
// version raised to 1.0.1.
void updateInPlace(const fs::path& bundle) {
    const fs::path executable = bundle / "Contents/MacOS/KestrioHelper";
    fs::remove(executable);
    fs::copy_file(fs::path(KESTRIO_BUNDLE) / "Contents/MacOS/KestrioHelper", executable);
    const fs::path info = bundle / "Contents/Info.plist";
    std::string text = read(info);
    const std::string key = "<key>CFBundleShortVersionString</key>";
    const auto value = text.find("<string>1.0.0</string>", text.find(key));
    ASSERT_NE(value, std::string::npos);
    text.replace(value, std::string("<string>1.0.0</string>").size(), "<string>1.0.1</string>");
    std::ofstream(info) << text;
}

TEST_F(SetupEndToEnd, AfterAnUpdateInPlaceSetupEndsTheOldHelperAndTheNewOneAnswers) {
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    auto hello = testing::run(std::string(KESTRIO_CLIENT) + " hello");
    ASSERT_NE(hello.output.find(R"("version":"1.0.0")"), std::string::npos) << hello.output;
    const auto before = processesIn(bundle_);
    ASSERT_EQ(before.size(), 1u);

    updateInPlace(bundle_);
    ASSERT_EQ(processesIn(bundle_), std::vector<std::string>{before[0] + " (deleted)"});
    EXPECT_EQ(setup(bundle_, "1\n").err, lines({"running"})); // registered again, then Done
    hello = testing::run(std::string(KESTRIO_CLIENT) + " hello");
    EXPECT_NE(hello.output.find(R"("version":"1.0.1")"), std::string::npos) << hello.output;
    const auto after = processesIn(bundle_);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0] + " (deleted)");
}

TEST_F(SetupEndToEnd, AfterAnUpdateInPlaceRemovalLeavesNoHelperRunning) {
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    ASSERT_EQ(testing::run(std::string(KESTRIO_CLIENT) + " hello").status, 0);
    ASSERT_EQ(processesIn(bundle_).size(), 1u);

    updateInPlace(bundle_);
    // Remove Helper…, Remove, Done.
    EXPECT_EQ(setup(bundle_, "2\n1\n2\n").err, lines({"running", "removed"}));
    EXPECT_EQ(processesIn(bundle_), std::vector<std::string>{});
    EXPECT_EQ(processesIn(home_ / ".local/share/Trash"), std::vector<std::string>{});
    const auto hello = testing::run(std::string(KESTRIO_CLIENT) + " hello");
    EXPECT_EQ(hello.status, 1) << hello.output;
}

TEST_F(SetupEndToEnd, OnAnotherFileSystemRemovalUsesItsTrashOrChangesNothing) {
    const fs::path applications = home_ / "Applications";
    testing::Tmpfs tmpfs(applications);
    if (!tmpfs.error().empty()) {
        GTEST_SKIP() << "no tmpfs: " << tmpfs.error();
    }
    bundle_ = install(applications);
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    ASSERT_EQ(testing::run(std::string(KESTRIO_CLIENT) + " hello").status, 0);
    const fs::path own = applications / (".Trash-" + std::to_string(geteuid()));

    // The file system's trash folder is not usable: the registration and the bundle stay.
    std::ofstream(own) << "not a folder";
    auto run = setup(bundle_, "2\n1\n2\n");
    ASSERT_EQ(run.err.substr(0, run.err.find('(')),
              "helper setup: running\nhelper setup: removalFailed");
    EXPECT_NE(run.err.find("is not a folder of yours"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(fs::exists(activation_));
    EXPECT_TRUE(fs::exists(bundle_ / "Contents/MacOS/KestrioHelper"));
    EXPECT_EQ(testing::run(std::string(KESTRIO_CLIENT) + " hello").status, 0);
    EXPECT_EQ(processesIn(bundle_).size(), 1u);

    // Usable: the bundle goes to that file system's own trash.
    fs::remove(own);
    run = setup(bundle_, "2\n1\n2\n");
    EXPECT_EQ(run.err, lines({"running", "removed"}));
    EXPECT_FALSE(fs::exists(activation_));
    EXPECT_FALSE(fs::exists(bundle_));
    EXPECT_TRUE(fs::exists(own / "files/KestrioHelper.app/Contents/Info.plist"));
    EXPECT_TRUE(read(own / "info/KestrioHelper.app.trashinfo")
                    .starts_with("[Trash Info]\nPath=KestrioHelper.app\nDeletionDate="));
    EXPECT_EQ(processesIn(own), std::vector<std::string>{});
}

// The bus daemon started for this test, found by its configuration file.
pid_t busDaemonIn(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = read(entry.path() / "cmdline");
        if (cmdline.starts_with(std::string("dbus-daemon") + '\0') &&
            cmdline.find((folder / "bus.conf").string()) != std::string::npos) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

TEST_F(SetupEndToEnd, ABusThatDoesNotAnswerDelaysRemovalOnlyBoundedly) {
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    const pid_t daemon = busDaemonIn(folder_.path());
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGSTOP);
    const auto began = std::chrono::steady_clock::now();
    const auto run = setup(bundle_, "2\n1\n2\n");
    const auto took = std::chrono::steady_clock::now() - began;
    kill(daemon, SIGCONT);
    EXPECT_EQ(run.err, lines({"running", "removed"}));
    EXPECT_FALSE(fs::exists(activation_));
    EXPECT_FALSE(fs::exists(bundle_));
    EXPECT_LT(took, std::chrono::seconds(20));
}

// The version a bundle's Info.plist gives, raised or lowered to `version`.
void setVersion(const fs::path& bundle, const std::string& version) {
    const fs::path info = bundle / "Contents/Info.plist";
    std::string text = read(info);
    const auto key = text.find("<key>CFBundleShortVersionString</key>");
    const auto open = text.find("<string>", key) + std::string("<string>").size();
    text.replace(open, text.find("</string>", open) - open, version);
    std::ofstream(info) << text;
}

fs::path SetupEndToEnd::installNewerCopy() {
    fs::create_directories(home_ / "Applications/New");
    const fs::path newer = install(home_ / "Applications/New");
    setVersion(newer, "1.0.1");
    return newer;
}

TEST_F(SetupEndToEnd, WithTwoCopiesTheRunningHelperIsTheOneTheRegistrationNames) {
    start(true);
    const fs::path newer = installNewerCopy();
    const std::string client = KESTRIO_CLIENT;

    // The old copy is registered and running.
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    ASSERT_NE(testing::run(client + " hello").output.find(R"("version":"1.0.0")"),
              std::string::npos);
    ASSERT_EQ(processesIn(bundle_).size(), 1u);

    // The new copy's setup registers it, ends the old copy's helper and says so.
    const auto update = setup(newer, "1\n");
    EXPECT_EQ(update.err, "helper setup: running: ended the helper of another copy, \"" +
                              bundle_.string() + "\"\n");
    EXPECT_NE(update.out.find("The helper that was running from another copy, "
                              "~/Applications/KestrioHelper.app, has been ended."),
              std::string::npos)
        << update.out;
    EXPECT_EQ(processesIn(bundle_), std::vector<std::string>{});
    EXPECT_NE(testing::run(client + " hello").output.find(R"("version":"1.0.1")"),
              std::string::npos);

    // The old copy registered again and running; removing the new copy ends it all the same.
    ASSERT_EQ(setup(bundle_, "1\n").status, 0);
    ASSERT_NE(testing::run(client + " hello").output.find(R"("version":"1.0.0")"),
              std::string::npos);
    // Opening it registers it anew, which already ends the old copy's helper.
    const auto removal = setup(newer, "2\n1\n1\n"); // Remove Helper…, Remove, Done
    EXPECT_EQ(
        removal.err,
        lines({("running: ended the helper of another copy, \"" + bundle_.string() + "\"").c_str(),
               "removed"}));
    EXPECT_FALSE(fs::exists(activation_));
    EXPECT_EQ(processesIn(bundle_), std::vector<std::string>{});
    const auto hello = testing::run(client + " hello");
    EXPECT_EQ(hello.status, 1) << hello.output;
    EXPECT_EQ(testing::run(client + " paste").output, "false\n");
}

TEST_F(SetupEndToEnd, AHelperOfAnotherCopyThatDoesNotEndWhenAskedIsMadeTo) {
    start(true);
    const fs::path newer = installNewerCopy();
    const std::string client = KESTRIO_CLIENT;
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    ASSERT_EQ(testing::run(client + " hello").status, 0);
    const auto old = processesIn(bundle_);
    ASSERT_EQ(old.size(), 1u);
    // The old copy's helper is stopped: asked to end, it cannot.
    const pid_t pid = std::stoi(old[0]);
    kill(pid, SIGSTOP);
    const auto update = setup(newer, "1\n");
    EXPECT_EQ(update.err, "helper setup: running: ended the helper of another copy, \"" +
                              bundle_.string() + "\"\n");
    EXPECT_EQ(processesIn(bundle_), std::vector<std::string>{});
    EXPECT_NE(testing::run(client + " hello").output.find(R"("version":"1.0.1")"),
              std::string::npos);
    kill(pid, SIGCONT);
}

TEST_F(SetupEndToEnd, WritingTheRegistrationLeavesTheHelperItNamesRunning) {
    start(true);
    ASSERT_EQ(setup(bundle_, "1\n1\n").status, 0);
    // A call started this copy's helper just as its registration was being written anew (as
    // setup does when opened): that helper is the one the registration names, and may be
    // typing; it is left running.
    ASSERT_EQ(testing::run(std::string(KESTRIO_CLIENT) + " hello").status, 0);
    const auto running = processesIn(bundle_);
    ASSERT_EQ(running.size(), 1u);
    ActivationFileLoginItems items([this] { return bundle_.string(); },
                                   (home_ / ".local/share").string());
    EXPECT_EQ(items.registerAgent(settings::launchAgentPlistName), std::nullopt);
    EXPECT_EQ(processesIn(bundle_), running);
    EXPECT_EQ(items.takeOtherCopyEnded(), std::nullopt);
}

TEST_F(SetupEndToEnd, AHelperStartedFromAnotherBundleWithTheLabelIsEnded) {
    start(true);
    // Another copy running under the helper's label in its environment, as launchd's job would
    // have it; this copy registers over it, then removes itself.
    fs::create_directories(folder_.path() / "other");
    const fs::path other = install(folder_.path() / "other");
    bus_->activate(
        busName, "/usr/bin/env XPC_SERVICE_NAME=" + std::string(settings::helperBundleIdentifier) +
                     " " + (other / "Contents/MacOS/KestrioHelper").string());
    ASSERT_EQ(testing::run(std::string(KESTRIO_CLIENT) + " hello").status, 0);
    ASSERT_EQ(processesIn(other).size(), 1u);
    EXPECT_EQ(
        setup(bundle_, "2\n1\n2\n").err,
        lines({("running: ended the helper of another copy, \"" + other.string() + "\"").c_str(),
               "removed"}));
    EXPECT_EQ(processesIn(other), std::vector<std::string>{});
}

} // namespace
} // namespace kestrio
