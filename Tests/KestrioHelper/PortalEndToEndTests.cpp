// The helper on a Wayland session whose compositor has no virtual keyboard (weston): the
// RemoteDesktop portal is the way in, granted once in setup and used by the helper the bus starts.
#include "ActivatedHelper.h"
#include "Linux/Portal/PortalGrantStore.h"
#include "PortalChord.h"
#include "Support/Child.h"
#include "Support/FileLines.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HeadlessCompositor;
using testing::PrivateBus;
using testing::TemporaryFolder;
namespace fs = std::filesystem;

class PortalEndToEnd : public ::testing::Test {
protected:
    // The session as the bus hands it to the helper it starts (the bus passes on the environment
    // it was started in): the compositor named as a desktop names it, by its socket in the
    // runtime folder, a temporary home and its state folder, and no X display to fall back on.
    void SetUp() override {
        saved_.emplace(std::initializer_list<const char*>{"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                                                          "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                                                          "DISPLAY"});
        fs::create_directories(home());
        setenv("HOME", home().c_str(), 1);
        setenv("XDG_STATE_HOME", (home() / ".local/state").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("DISPLAY");
        compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::weston);
        const fs::path socket = compositor_->socket();
        setenv("XDG_RUNTIME_DIR", socket.parent_path().c_str(), 1);
        setenv("WAYLAND_DISPLAY", socket.filename().c_str(), 1);
        // The bus starts what registration writes into the home.
        bus_ = std::make_unique<PrivateBus>(folder_.path(), false,
                                            home() / ".local/share/dbus-1/services");
        portal_ = std::make_unique<Child>(
            std::vector<std::string>{SCRIPTED_PORTAL, "--log", logPath().string(), "--tokens",
                                     (folder_.path() / "portal-tokens").string()});
        ASSERT_EQ(portal_->line(5s), "ready");
    }
    void TearDown() override {
        portal_.reset();
        bus_.reset(); // the helper leaves with its bus
        compositor_.reset();
        saved_.reset(); // last: what the parts above needed stays until they are gone
    }

    fs::path home() const { return folder_.path() / "home"; }
    fs::path logPath() const { return folder_.path() / "portal.log"; }
    fs::path tokenFolder() const { return home() / ".local/state/kestrio-helper"; }

    std::vector<std::string> log() const { return testing::fileLines(logPath()); }
    std::vector<std::string> keys() const {
        auto lines = log();
        std::erase_if(lines,
                      [](const auto& line) { return !line.starts_with("NotifyKeyboardKeysym"); });
        return lines;
    }
    // The keys the portal was asked for, once as many as `count` have come or a bound passed.
    std::vector<std::string> keysOnceThere(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (keys().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return keys();
    }

    // The built bundle registered as setup registers it.
    void registerBuiltBundle() {
        bus_->activate(testing::helperBusName, testing::activationExec());
    }

    // Setup's Allow…, then Check Permission until trusted, in a process of its own.
    std::vector<std::string> grant() {
        Child child({PORTAL_WAY_PROBE, "grant", "5000"});
        std::vector<std::string> lines;
        while (auto line = child.line(10s)) {
            lines.push_back(*line);
        }
        return lines;
    }

    // The pipe that answers setup's terminal dialogs one step at a time.
    fs::path answers() const { return folder_.path() / "answers"; }

    // Setup mode of a bundle in ~/Applications, its dialogs on the terminal (no toolkit
    // plugin), answered through `answers()`; its diagnostic lines go to `err`. Open the pipe for
    // reading too, so that opening it never waits for the reader.
    Child startSetup(const fs::path& err) {
        fs::create_directories(home() / "Applications");
        const fs::path bundle = home() / "Applications/KestrioHelper.app";
        fs::copy(KESTRIO_BUNDLE, bundle, fs::copy_options::recursive);
        fs::remove(bundle / "Contents/Frameworks/libKestrioHelperQtAlerts.so");
        if (mkfifo(answers().c_str(), 0600) != 0) {
            throw std::runtime_error("no pipe for setup's answers");
        }
        return Child({"sh", "-c",
                      "env LANG=C.UTF-8 '" + (bundle / "Contents/MacOS/KestrioHelper").string() +
                          "' <'" + answers().string() + "' >/dev/null 2>'" + err.string() +
                          "'; echo status $?"});
    }

    TemporaryFolder folder_;
    std::optional<testing::SavedEnvironment> saved_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> portal_;
};

TEST_F(PortalEndToEnd, WithoutAGrantNothingIsAuthorizedNorAsked) {
    registerBuiltBundle();
    EXPECT_EQ(testing::hello().output, testing::unauthorizedHello);
    const auto result = testing::paste();
    EXPECT_EQ(result.output, "false\n");
    EXPECT_EQ(result.status, 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log(), std::vector<std::string>{}) << "nothing asked of the portal";
    EXPECT_EQ(PortalGrantStore(tokenFolder().string()).load(), std::nullopt);
}

TEST_F(PortalEndToEnd, TheGrantFromSetupAuthorizesTheHelperAndThePasteReachesThePortal) {
    registerBuiltBundle();
    // The helper already runs, untrusted, when setup grants.
    EXPECT_EQ(testing::hello().output, testing::unauthorizedHello);
    ASSERT_EQ(grant(), (std::vector<std::string>{"trusted 0", "trusted 1"}));
    ASSERT_TRUE(PortalGrantStore(tokenFolder().string()).load())
        << "the grant is kept in the home's state folder";

    EXPECT_EQ(testing::hello().output, testing::authorizedHello);
    const auto first = testing::paste();
    EXPECT_EQ(first.output, "true\n");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(keysOnceThere(portalChord.size()), portalChord);

    // The next paste goes over the restored session, with no dialog.
    EXPECT_EQ(testing::paste().output, "true\n");
    std::vector<std::string> twice = portalChord;
    twice.insert(twice.end(), portalChord.begin(), portalChord.end());
    EXPECT_EQ(keysOnceThere(twice.size()), twice);
    const auto lines = log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.starts_with("Dialog"); }),
              1)
        << ::testing::PrintToString(lines);
}

TEST_F(PortalEndToEnd, FirstSetupGrantsThroughThePortalAndTheRegisteredHelperPastes) {
    const fs::path err = folder_.path() / "setup-err";
    Child setup = startSetup(err);
    std::fstream answer(answers(), std::ios::in | std::ios::out);
    answer << "1\n1\n" << std::flush; // Set Up, then Allow…
    EXPECT_NE(testing::awaitText(err, "permissionPending").find("permissionPending"),
              std::string::npos);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!PortalGrantStore(tokenFolder().string()).load() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    answer << "1\n" << std::flush; // Check Permission
    EXPECT_EQ(testing::awaitText(err, "installed"),
              "helper setup: needsSetupConsent\n"
              "helper setup: needsPermission(firstRun: true)\n"
              "helper setup: permissionPending(firstRun: true)\n"
              "helper setup: installed\n");
    answer << "1\n" << std::flush; // Done
    answer.close();
    EXPECT_EQ(setup.line(10s), "status 0");

    // The helper the bus starts from that registration is authorized and pastes.
    EXPECT_EQ(testing::hello().output, testing::authorizedHello);
    EXPECT_EQ(testing::paste().output, "true\n");
    EXPECT_EQ(keysOnceThere(portalChord.size()), portalChord);
    const auto lines = log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.starts_with("Dialog"); }),
              1)
        << ::testing::PrintToString(lines);
}

TEST_F(PortalEndToEnd, SetupDoesNotEndReadyOnAGrantTheDesktopDoesNotKeep) {
    // The user leaves "remember" unticked: the desktop grants, but hands out no restore token.
    portal_ = std::make_unique<Child>(
        std::vector<std::string>{SCRIPTED_PORTAL, "--log", logPath().string(), "--tokens",
                                 (folder_.path() / "portal-tokens").string(), "--token", "none",
                                 "--dialog-delay-ms", "300"});
    ASSERT_EQ(portal_->line(5s), "ready");
    const fs::path err = folder_.path() / "setup-err";
    Child setup = startSetup(err);
    std::fstream answer(answers(), std::ios::in | std::ios::out);
    answer << "1\n1\n" << std::flush; // Set Up, then Allow…
    EXPECT_NE(testing::awaitText(err, "permissionPending").find("permissionPending"),
              std::string::npos);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const auto answered = [&] {
        const auto lines = log();
        return std::any_of(lines.begin(), lines.end(),
                           [](const auto& line) { return line.starts_with("Close "); });
    };
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    answer << "1\n" << std::flush; // Check Permission
    const std::string why = "helper setup: permissionPending(firstRun: true): the desktop granted "
                            "remote interaction without keeping it (no restore token); allow "
                            "again with \"Remember This Selection\" ticked\n";
    EXPECT_EQ(testing::awaitText(err, why), "helper setup: needsSetupConsent\n"
                                            "helper setup: needsPermission(firstRun: true)\n"
                                            "helper setup: permissionPending(firstRun: true)\n" +
                                                why);
    answer << "2\n" << std::flush; // not now
    answer.close();
    EXPECT_EQ(setup.line(10s), "status 0");
    EXPECT_EQ(PortalGrantStore(tokenFolder().string()).load(), std::nullopt);
    EXPECT_EQ(testing::hello().output, testing::unauthorizedHello);
}

} // namespace
} // namespace kestrio
